// Reading the database's answer (or whatever listens at its address) off a connection: the bytes
// handed over whole, in pieces of any size, or after an interim answer give the same answer or
// the same failure; the answer ends at the same byte, and what the client keeps of it is bounded,
// free of control characters and a final status.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "server/server/httpanswer.h"

namespace http = boost::beast::http;

namespace {

// Small enough for the fuzzer's inputs to go past it; the client's own limit is 256 KiB.
constexpr std::uint32_t smallHeaderLimit = 700;
constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\nX-Progress: 1\r\n\r\n";

struct outcome {
  bool Done = false;
  bool Failed = false;
  std::size_t Taken = 0;  // bytes of the input the answer took, up to its end
  answerFacts Facts;
};

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

// The bytes not yet taken, in a buffer of exactly their size: a read past them is then a
// sanitizer report.
std::unique_ptr<char[]> exactCopy(std::string_view bytes) {
  auto copy = std::make_unique<char[]>(bytes.size() + !bytes.size());
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  return copy;
}

// As the client reads: whatever has arrived and was not taken is offered, the rest waits for the
// next piece, and the end of the input is the end of the connection.
outcome read(std::string_view input, std::size_t piece, std::uint32_t headerLimit) {
  answerReader reader(headerLimit);
  outcome out;
  std::size_t arrived = 0;
  boost::system::error_code ec;
  for (;;) {
    const std::string_view pending = input.substr(out.Taken, arrived - out.Taken);
    std::size_t used = 0;
    if (!pending.empty()) {
      auto copy = exactCopy(pending);
      used = reader.put(boost::asio::const_buffer(copy.get(), pending.size()), ec);
      if (used > pending.size()) fail("took more bytes than it was given", input);
      out.Taken += used;
      if (ec && ec != http::error::need_more) break;
      // The client keeps the bytes not taken: a peer must not make it keep ever more.
      if (ec == http::error::need_more && arrived - out.Taken >= headerLimit)
        fail("keeps more bytes than the header limit", input);
    }
    if (reader.done()) break;
    if (!ec && used > 0 && out.Taken < arrived) continue;
    if (arrived == input.size()) {
      reader.putEof(ec);
      break;
    }
    arrived = std::min(input.size(), arrived + piece);
  }
  out.Failed = static_cast<bool>(ec) && ec != http::error::need_more;
  out.Done = !out.Failed && reader.done();
  if (out.Done) out.Facts = reader.take();
  if (out.Done == out.Failed) fail("neither read nor failed", input);
  return out;
}

bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

void checkRead(const outcome& r, std::string_view input, std::uint32_t headerLimit) {
  if (r.Taken > input.size()) fail("took more than the input", input);
  if (!r.Done) return;
  const answerFacts& f = r.Facts;
  if (f.status < 100 || f.status > 599) fail("status out of range", input);
  // An interim answer is never the final one; after 101 the connection speaks something else.
  if (f.status < 200) fail("interim status kept as the answer", input);
  // What the client keeps all came from the header, which stays within the limit.
  std::size_t kept = f.location.size();
  for (const std::string& cookie : f.cookies) kept += cookie.size();
  if (kept > headerLimit) fail("kept more than the header limit", input);
  // A line break in a Location would end up in the request that follows the redirect.
  if (hasControl(f.location)) fail("control character in Location", input);
  for (const std::string& cookie : f.cookies)
    if (hasControl(cookie)) fail("control character in Set-Cookie", input);
}

void checkSame(const outcome& a, const outcome& b, std::size_t offset, std::string_view input,
               const char* what) {
  if (a.Done != b.Done || a.Failed != b.Failed) fail(what, input);
  if (!a.Done) return;
  if (a.Taken + offset != b.Taken || a.Facts.status != b.Facts.status ||
      a.Facts.location != b.Facts.location || a.Facts.cookies != b.Facts.cookies ||
      a.Facts.keepAlive != b.Facts.keepAlive)
    fail(what, input);
}

}  // namespace

// The first byte chooses the size of the pieces (1 to 64 bytes) and, by its top bit, the small
// header limit; the rest is what the connection delivers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + (data[0] & 63);
  const std::uint32_t limit = (data[0] & 128) != 0 ? smallHeaderLimit : answerHeaderLimit;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  const outcome whole = read(input, std::max<std::size_t>(input.size(), 1), limit);
  const outcome pieces = read(input, piece, limit);
  checkRead(whole, input, limit);
  checkRead(pieces, input, limit);
  checkSame(whole, pieces, 0, input, "pieces read differently");

  std::string after(interim);
  after += input;
  const outcome interimFirst = read(after, piece, limit);
  checkRead(interimFirst, after, limit);
  checkSame(whole, interimFirst, interim.size(), after, "an interim answer first changed it");
  return 0;
}
