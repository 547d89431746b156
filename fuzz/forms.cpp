// Form parsing: percent-decoding inverts percent-encoding, url-encoded pairs parse the same
// whole or in two pieces joined by "&", and multipart fields are pieces of the body.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/escape.h"
#include "server/interface/forms.h"

namespace {

void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

void checkUrlEncoded(std::string_view text) {
  formFields whole;
  parseUrlEncoded(text, whole);
  formFields twice = whole;
  parseUrlEncoded(text, twice);
  if (twice != whole) fail("parsing again changed the fields", text);

  auto amp = text.find('&');
  if (amp != std::string_view::npos) {
    formFields pieces;
    parseUrlEncoded(text.substr(0, amp), pieces);
    parseUrlEncoded(text.substr(amp + 1), pieces);
    if (pieces != whole) fail("pieces parse differently", text);
  }

  for (bool plus : {false, true}) {
    auto decoded = percentDecode(text, plus);
    if (decoded && decoded->size() > text.size()) fail("decoding grew the text", text);
    auto back = percentDecode(percentEncodeAll(text), plus);
    if (!back || *back != text) fail("encoded text does not decode back", text);
  }
}

void checkMultipart(std::string_view contentType, std::string_view body) {
  auto boundary = multipartBoundary(contentType);
  if (!boundary) return;
  if (boundary->empty() || boundary->size() > 70) fail("boundary out of range", contentType);
  formFields fields;
  parseMultipart(body, *boundary, fields);
  for (const auto& [name, value] : fields)
    if (body.find(value) == std::string_view::npos) fail("value not taken from the body", body);

  formFields kept{{"kept", "old"}};
  parseMultipart(body, *boundary, kept);
  if (kept.at("kept") != "old") fail("an existing field was replaced", body);
}

// A copy in a buffer of exactly its size: a read past the end of a piece is then a sanitizer
// report, not a look at the next piece.
struct exactCopy {
  std::unique_ptr<char[]> bytes;
  std::string_view view;
  explicit exactCopy(std::string_view text) : bytes(new char[text.size() + !text.size()]) {
    std::memcpy(bytes.get(), text.data(), text.size());
    view = std::string_view(bytes.get(), text.size());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // One line of Content-Type, then the body.
  auto eol = input.find('\n');
  if (eol == std::string_view::npos) {
    checkUrlEncoded(input);
    return 0;
  }
  exactCopy contentType(input.substr(0, eol)), body(input.substr(eol + 1));
  checkUrlEncoded(body.view);
  checkMultipart(contentType.view, body.view);
  mediaTypeIs(contentType.view, "application/x-www-form-urlencoded");
  return 0;
}
