// decodeSessionCookie never crashes, and a cookie it accepts re-encodes to a cookie it accepts
// with the same values. The fuzzer cannot forge the signature, so half of the inputs are signed
// here: the input then chooses the time stamp and the payload's bytes behind a valid MAC.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "server/interface/session.h"
#include "server/utils/encoding.h"

namespace {

const sessionStore store{"fuzz-session-secret-0123456789abcd"};
constexpr std::int64_t now = 1700000000;

std::string signedCookie(std::string_view timestamp, std::string_view payload) {
  std::string message =
      std::string(sessionCookieName) + "|" + std::string(timestamp) + "|" + std::string(payload);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), store.Key.data(), static_cast<int>(store.Key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return base64UrlEncode(std::string(timestamp) + "|" + std::string(payload) + "|" +
                         std::string(reinterpret_cast<const char*>(digest), length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string cookie;
  switch (data[0] % 3) {
    case 0:
      cookie = rest;
      break;
    case 1: {
      // The time stamp text as given, then the serialised values as bytes.
      auto bar = rest.find('|');
      if (bar == std::string_view::npos) return 0;
      cookie = signedCookie(rest.substr(0, bar), base64UrlEncode(rest.substr(bar + 1)));
      break;
    }
    default: {
      // A fresh stamp and a payload text as given (it may not be base64 at all).
      cookie = signedCookie(std::to_string(now - 60), rest);
      break;
    }
  }

  auto session = decodeSessionCookie(store, cookie, now);
  if (!session) return 0;
  std::string encoded;
  if (auto err = encodeSessionCookie(store, *session, now, encoded)) {
    // The limit is the one reason to refuse a session that came in as a valid cookie.
    if (err->find("longer than") == std::string::npos) std::abort();
    return 0;
  }
  auto back = decodeSessionCookie(store, encoded, now);
  if (!back || back->Values != session->Values) {
    std::fprintf(stderr, "re-encoded cookie lost its values\n");
    std::abort();
  }
  return 0;
}
