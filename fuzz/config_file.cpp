// Whatever config.json text the reader accepts, saved and read again, is the same
// configuration: decode, encode, decode, encode gives two equal encodings and equal records.
// Bytes that are not UTF-8 are the one exception the file format makes: they are saved as
// U+FFFD, so such a text reaches its fixed point with the first save, and the saved forms
// before and after it differ only in how that character is spelt.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "server/config/config.h"
#include "server/config/configjson.h"

namespace {

bool sameBoards(const configMain& a, const configMain& b) {
  if (a.Boards.size() != b.Boards.size()) return false;
  for (auto i = a.Boards.begin(), j = b.Boards.begin(); i != a.Boards.end(); ++i, ++j) {
    if (i->first != j->first || !i->second != !j->second) return false;
    if (i->second && !(*i->second == *j->second)) return false;
  }
  return true;
}

bool sameConfig(const configMain& a, const configMain& b) {
  return a.Admins == b.Admins && sameBoards(a, b) && a.Secret == b.Secret && a.Influx == b.Influx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  configMain first;
  if (decodeConfig(first, text)) return 0;
  const std::string saved = encodeConfig(first);

  configMain second;
  if (auto err = decodeConfig(second, saved)) {
    std::fprintf(stderr, "saved file does not read back: %s\n%s\n", err->c_str(), saved.c_str());
    std::abort();
  }
  const std::string again = encodeConfig(second);
  const bool normalised = saved.find("\\ufffd") != std::string::npos;
  if (saved != again && (!normalised || boost::json::parse(saved) != boost::json::parse(again))) {
    std::fprintf(stderr, "encodings differ\n%s\n%s\n", saved.c_str(), again.c_str());
    std::abort();
  }
  if (!normalised && !sameConfig(first, second)) {
    std::fprintf(stderr, "records differ after a save\n%s\n", saved.c_str());
    std::abort();
  }

  configMain third;
  if (decodeConfig(third, again) || encodeConfig(third) != again || !sameConfig(second, third)) {
    std::fprintf(stderr, "a saved file is not a fixed point\n%s\n", again.c_str());
    std::abort();
  }
  return 0;
}
