// Reading a request off a connection: the bytes handed over whole or in pieces of any size give
// the same request or the same refusal; a request that is read has one trustworthy framing and
// Host, a body within the limit, and fields that the lookups find again.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "server/interface/request.h"

namespace {

constexpr std::uint32_t headerLimit = 1 << 20;
constexpr std::uint64_t bodyLimit = 1 << 16;

// Done and Failed can both be false, when the input ends before the parser has taken anything.
// Chunked stays false unless the header was completed.
struct outcome {
  bool Done = false;
  bool Failed = false;
  int Refusal = 0;
  bool Chunked = false;
  webRequest Request;
};

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

// As the connection reads: whatever has arrived is offered, unused bytes wait for more, and the
// end of the input is the end of the stream.
outcome read(std::string_view input, std::size_t piece) {
  webRequestParser parser(headerLimit, bodyLimit);
  std::string pending;
  outcome out;
  boost::beast::error_code ec;
  for (std::size_t at = 0;;) {
    while (!pending.empty() && !parser.is_done()) {
      auto used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      // Needing more bytes is no failure: the error is cleared so that whatever ec holds after the
      // loop is a real one, and the unused bytes stay in pending for the next piece.
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) break;
      // Without progress the same bytes would be offered forever.
      if (used == 0) break;
    }
    if (ec || parser.is_done()) break;
    if (at >= input.size()) {
      if (parser.got_some()) parser.put_eof(ec);
      break;
    }
    // The last piece may be shorter and at may step past the end: 10 bytes in pieces of 4 move it
    // to 4, 8 and 12, hence the >= above.
    pending.append(input.substr(at, piece));
    at += piece;
  }
  out.Done = !ec && parser.is_done();
  out.Failed = static_cast<bool>(ec);
  out.Refusal = parser.refusal();
  // The parser can answer this only once the header is complete.
  if (parser.is_header_done()) out.Chunked = parser.chunked();
  out.Request = parser.release();
  return out;
}

// Order and repeats count. The final test catches one list being a prefix of the other.
bool sameFields(const webRequest& a, const webRequest& b) {
  auto x = a.begin(), y = b.begin();
  for (; x != a.end() && y != b.end(); ++x, ++y)
    if (x->name() != y->name() || x->name_string() != y->name_string() || x->value() != y->value())
      return false;
  return x == a.end() && y == b.end();
}

void checkRead(const outcome& r, std::string_view input) {
  const webRequest& req = r.Request;
  if (r.Refusal != 0 && r.Refusal != 400 && r.Refusal != 501) fail("unknown refusal", input);
  if (r.Refusal != 0 && !r.Failed) fail("refusal without an error", input);
  if (!r.Done) return;
  // Running the header check again on the finished request must agree with the parser, which let
  // it through.
  if (r.Refusal != 0 || headerRefusal(req, r.Chunked) != 0) fail("refused head was read", input);
  if (req.body().size() > bodyLimit) fail("body over the limit", input);
  // Version 11 is HTTP/1.1; only older requests may come without a Host.
  const std::size_t hosts = req.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) fail("Host not one", input);
  if (req.find(http::field::transfer_encoding) != req.end() && (!r.Chunked || req.version() < 11))
    fail("Transfer-Encoding other than chunked was read", input);
  for (auto it = req.begin(); it != req.end(); ++it) {
    // The two lookups are compared with each other, not with the value at it, because a repeated
    // name has several values and a lookup yields one.
    auto byName = req.find(it->name_string());
    if (byName == req.end() || req[it->name_string()] != byName->value())
      fail("field not found by its name", input);
    // Names without a constant of their own all share unknown, so it cannot be used to find one.
    if (it->name() != http::field::unknown && req.find(it->name()) == req.end())
      fail("field not found by its constant", input);
  }
  auto path = requestPath(req.target());
  // A path of "/" is accepted even where the target does not contain it.
  if (req.target().find(path) == std::string_view::npos && path != "/")
    fail("path is not part of the target", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // From 1 to 64, never 0, which would keep the reader from advancing: a byte of 130 gives 1 + 2 =
  // 3.
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  outcome whole = read(input, std::max<std::size_t>(input.size(), 1));
  outcome pieces = read(input, piece);
  checkRead(whole, input);
  checkRead(pieces, input);
  if (whole.Done != pieces.Done || whole.Failed != pieces.Failed || whole.Refusal != pieces.Refusal)
    fail("pieces read differently", input);
  // The flags are equal by now, so both reads finished; a request left incomplete is not compared.
  if (whole.Done) {
    const webRequest &a = whole.Request, &b = pieces.Request;
    if (a.method() != b.method() || a.method_string() != b.method_string() ||
        a.target() != b.target() || a.version() != b.version() || a.body() != b.body() ||
        !sameFields(a, b))
      fail("pieces give another request", input);
  }
  return 0;
}
