/*
 * Keeps a browser's login state in a signed cookie instead of on the server. On the way out,
 * saveSession turns the value map into bytes, encodes and signs them with the store's key and adds
 * the Set-Cookie header. On the way in, lookupSession finds the cookie, decodeSessionCookie checks
 * its size, MAC, age and revocation in that order before it reads the values, and the result is
 * cached in the request's context. Logging out remembers the cookie's MAC in revokedSessions,
 * which threads share under a lock, until the cookie would be too old anyway.
 */
#include "server/interface/session.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <initializer_list>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "server/interface/context.h"
#include "server/utils/encoding.h"
#include "server/utils/text.h"
#include "server/utils/timefmt.h"

namespace {

// The value map travels as a sequence of entries, each: name length (4 bytes, big-endian), name,
// a type byte, then for a string its length and bytes, for a boolean one byte 0 or 1. Lengths
// make every string, whatever bytes it holds, come back exactly.
constexpr char stringTag = 's';
constexpr char boolTag = 'b';

// Writes the low 32 bits of n, highest byte first: 300 becomes 00 00 01 2c. A string too long for
// that would far exceed sessionCookieLimit, so its session is refused later.
void appendLength(std::string& out, std::size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xff));
}

// The map's order makes equal sessions give equal bytes. A lone "authorised" set to true becomes
// 00 00 00 0a, the ten letters, 'b' and 01, 16 bytes in all; an empty map gives an empty string.
std::string serialiseValues(const std::map<std::string, sessionValue>& values) {
  std::string out;
  for (const auto& [name, value] : values) {
    appendLength(out, name.size());
    out += name;
    if (const auto* text = std::get_if<std::string>(&value)) {
      out.push_back(stringTag);
      appendLength(out, text->size());
      out += *text;
    } else {
      out.push_back(boolTag);
      out.push_back(std::get<bool>(value) ? 1 : 0);
    }
  }
  return out;
}

// Takes fields off the front of rest. It is only a view, so the bytes must outlive the reader.
// Each method checks the remaining size before it allocates or reads, and returns nothing, with
// rest unchanged, when too little is left.
struct byteReader {
  std::string_view rest;

  std::optional<std::size_t> length() {
    if (rest.size() < 4) return std::nullopt;
    std::size_t n = 0;
    // Through unsigned char, or a byte of 0x80 and above would be sign-extended where char is
    // signed and fill the upper bits of n.
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(rest[i]);
    rest.remove_prefix(4);
    return n;
  }
  std::optional<std::string> bytes(std::size_t n) {
    if (rest.size() < n) return std::nullopt;
    std::string out(rest.substr(0, n));
    rest.remove_prefix(n);
    return out;
  }
  std::optional<char> byte() {
    if (rest.empty()) return std::nullopt;
    char c = rest.front();
    rest.remove_prefix(1);
    return c;
  }
};

// The inverse of serialiseValues. A cut-off field, an unknown tag or a flag byte other than 0 or 1
// rejects the whole input, so no partial map comes out. Empty input gives an empty map, and of two
// entries with one name the later wins.
std::optional<std::map<std::string, sessionValue>> deserialiseValues(std::string_view bytes) {
  std::map<std::string, sessionValue> values;
  byteReader in{bytes};
  while (!in.rest.empty()) {
    auto nameLength = in.length();
    if (!nameLength) return std::nullopt;
    auto name = in.bytes(*nameLength);
    auto tag = in.byte();
    if (!name || !tag) return std::nullopt;
    if (*tag == stringTag) {
      auto textLength = in.length();
      if (!textLength) return std::nullopt;
      auto text = in.bytes(*textLength);
      if (!text) return std::nullopt;
      values.insert_or_assign(std::move(*name), std::move(*text));
    } else if (*tag == boolTag) {
      auto flag = in.byte();
      if (!flag || (*flag != 0 && *flag != 1)) return std::nullopt;
      values.insert_or_assign(std::move(*name), *flag == 1);
    } else {
      return std::nullopt;
    }
  }
  return values;
}

// Every request of a logged-in browser checks a signature: each network thread keeps an HMAC
// context keyed once, since fetching the algorithm and setting the key cost more than the MAC.
struct macContext {
  std::string Key;
  EVP_MAC* Mac = nullptr;
  EVP_MAC_CTX* Ctx = nullptr;

  macContext() = default;
  macContext(const macContext&) = delete;
  macContext& operator=(const macContext&) = delete;
  ~macContext() { reset(); }

  // OpenSSL's free functions accept null, so this also works on a context never keyed or only half
  // built.
  void reset() {
    EVP_MAC_CTX_free(Ctx);
    EVP_MAC_free(Mac);
    Ctx = nullptr;
    Mac = nullptr;
  }

  // Ready to sign with key: keyed afresh when the key differs from the last one.
  bool start(std::string_view key) {
    // With a null key and no parameters OpenSSL restarts the MAC with the key and digest it
    // already has. This also drops whatever an earlier call fed in before it failed.
    if (Ctx && Key == key) return EVP_MAC_init(Ctx, nullptr, 0, nullptr) == 1;
    reset();
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    Mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    Ctx = Mac ? EVP_MAC_CTX_new(Mac) : nullptr;
    if (!Ctx || EVP_MAC_init(Ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                             params) != 1) {
      reset();
      return false;
    }
    Key.assign(key);
    return true;
  }
};

// HMAC-SHA256 over the parts one after the other, keyed with key; empty on failure.
std::string macOver(std::string_view key, std::initializer_list<std::string_view> parts) {
  // Per thread and used only inside this call, never across a suspension.
  thread_local macContext context;
  if (!context.start(key)) return {};
  for (std::string_view part : parts) {
    if (EVP_MAC_update(context.Ctx, reinterpret_cast<const unsigned char*>(part.data()),
                       part.size()) != 1)
      return {};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t digestLength = 0;
  if (EVP_MAC_final(context.Ctx, digest, &digestLength, sizeof digest) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), digestLength);
}

// The cookie name is part of the signed text, so a MAC made with the same key for another name
// does not fit. For stamp 1700000000 the text is session|1700000000| followed by the payload.
std::string signature(std::string_view key, std::string_view timestamp, std::string_view payload) {
  return macOver(key, {sessionCookieName, "|", timestamp, "|", payload});
}

std::int64_t nowSeconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

errorValue encodeSessionCookie(const sessionStore& store, const webSession& session,
                               std::int64_t now, std::string& value) {
  if (store.Key.empty()) return "the session store has no key";
  std::string timestamp = std::to_string(now);
  std::string payload = base64UrlEncode(serialiseValues(session.Values));
  std::string mac = signature(store.Key, timestamp, payload);
  // macOver reports failure as an empty string; without this check a cookie with no MAC would go
  // out.
  if (mac.empty()) return "the session could not be signed";
  // The outer encoding is needed because the MAC is raw bytes, which a cookie cannot carry. The
  // payload is thus encoded twice, and each byte of the values takes about 1.8 characters (4/3
  // times 4/3) of the limit.
  std::string encoded = base64UrlEncode(timestamp + "|" + payload + "|" + mac);
  if (encoded.size() > sessionCookieLimit)
    return "the encoded session is longer than 4096 characters";
  value = std::move(encoded);
  return std::nullopt;
}

std::optional<webSession> decodeSessionCookie(const sessionStore& store, std::string_view value,
                                              std::int64_t now) {
  if (value.size() > sessionCookieLimit || store.Key.empty()) return std::nullopt;
  auto decoded = base64UrlDecode(value);
  if (!decoded) return std::nullopt;
  std::string_view whole = *decoded;
  // Only the first two bars divide the text. The stamp is digits and the payload base64url,
  // neither of which contains a bar, but the raw MAC may, so everything after the second bar
  // belongs to it.
  auto firstBar = whole.find('|');
  if (firstBar == std::string_view::npos) return std::nullopt;
  auto secondBar = whole.find('|', firstBar + 1);
  if (secondBar == std::string_view::npos) return std::nullopt;
  std::string_view timestamp = whole.substr(0, firstBar);
  std::string_view payload = whole.substr(firstBar + 1, secondBar - firstBar - 1);
  std::string_view mac = whole.substr(secondBar + 1);

  // Constant time, so that the time taken does not tell how much of a forged MAC was right.
  std::string expected = signature(store.Key, timestamp, payload);
  // CRYPTO_memcmp reads the same number of bytes from both sides, hence the size check before it.
  // An empty expected means that signing failed, and must not match an empty MAC.
  if (expected.empty() || expected.size() != mac.size() ||
      CRYPTO_memcmp(expected.data(), mac.data(), mac.size()) != 0)
    return std::nullopt;

  std::int64_t stamp = 0;
  auto [end, ec] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), stamp);
  // from_chars stops at the first character it cannot use, so end must be the end of the text: 17x
  // is refused, not read as 17.
  if (ec != std::errc() || end != timestamp.data() + timestamp.size() || timestamp.empty())
    return std::nullopt;
  // A cookie exactly sessionMaxAge old still passes: at now 3000000 the oldest accepted stamp is
  // 408000. revokedSessions keeps the same edge, so a revoked cookie is remembered through its
  // last valid second.
  if (stamp < now - sessionMaxAge) return std::nullopt;
  if (store.Revoked && store.Revoked->contains(mac, now)) return std::nullopt;

  auto bytes = base64UrlDecode(payload);
  if (!bytes) return std::nullopt;
  auto values = deserialiseValues(*bytes);
  if (!values) return std::nullopt;
  webSession session;
  session.Values = std::move(*values);
  session.Signature.assign(mac);
  session.Stamp = stamp;
  return session;
}

std::string sessionFingerprint(const sessionStore& store, std::string_view hash) {
  if (store.Key.empty()) return {};
  std::string mac = macOver(store.Key, {hash});
  if (mac.size() < 8) return {};
  return hexEncode(std::string_view(mac).substr(0, 8));
}

void revokeSession(const sessionStore& store, const webSession& session) {
  // A fresh session has no signature, hence no cookie to refuse. The expiry is the last second at
  // which decodeSessionCookie would accept the cookie: stamp 1000 gives 2593000.
  if (session.Signature.empty() || !store.Revoked) return;
  store.Revoked->add(session.Signature, session.Stamp + sessionMaxAge, nowSeconds());
}

void revokedSessions::add(std::string signature, std::int64_t expires, std::int64_t now) {
  std::lock_guard guard(lock_);
  // Expired entries go first, so that they neither count against limit_ nor push out one that is
  // still needed.
  std::erase_if(expiry_, [now](const auto& entry) { return entry.second < now; });
  // A signature already present only has its expiry replaced and needs no room, so nothing is
  // evicted for it.
  if (expiry_.size() >= limit_ && !expiry_.contains(signature)) {
    auto first = std::min_element(expiry_.begin(), expiry_.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
    if (first != expiry_.end()) expiry_.erase(first);
  }
  if (limit_ > 0) expiry_.insert_or_assign(std::move(signature), expires);
}

bool revokedSessions::contains(std::string_view signature, std::int64_t now) const {
  std::lock_guard guard(lock_);
  auto it = expiry_.find(signature);
  return it != expiry_.end() && it->second >= now;
}

std::size_t revokedSessions::size() const {
  std::lock_guard guard(lock_);
  return expiry_.size();
}

// Of several cookies with the name (a browser may send one per path), the first that passes
// every check is taken, so a stale cookie in front does not log the browser out.
webSession& lookupSession(webContext& ctx, std::string_view name) {
  // The cache also holds the empty session of a request without a valid cookie. The header is thus
  // searched once per name, and changes a handler makes to the session are seen by later lookups.
  auto cached = ctx.SessionCache.find(name);
  if (cached != ctx.SessionCache.end()) return cached->second;

  webSession session;
  bool found = false;
  if (ctx.Sessions) {
    std::int64_t now = nowSeconds();
    for (const auto& field : ctx.Request) {
      if (found) break;
      if (field.name() != http::field::cookie) continue;
      std::string_view header = field.value();
      while (!found && !header.empty()) {
        auto semicolon = header.find(';');
        std::string_view pair = trimBlanks(header.substr(0, semicolon));
        // Advanced before the pair is examined, so that the continue below cannot repeat it;
        // without a semicolon this was the last pair.
        header =
            semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon + 1);
        auto equals = pair.find('=');
        if (equals == std::string_view::npos || trimBlanks(pair.substr(0, equals)) != name)
          continue;
        std::string_view value = trimBlanks(pair.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
          value = value.substr(1, value.size() - 2);
        if (auto decoded = decodeSessionCookie(*ctx.Sessions, value, now)) {
          session = std::move(*decoded);
          found = true;
        }
      }
    }
  }
  return ctx.SessionCache.emplace(std::string(name), std::move(session)).first->second;
}

// Writes under sessionCookieName, whatever name the session was looked up by. The session's
// Signature and Stamp still describe the cookie it was read from, not the one issued here.
errorValue saveSession(webContext& ctx, const webSession& session) {
  if (!ctx.Sessions) return "the request has no session store";
  std::int64_t now = nowSeconds();
  std::string value;
  if (auto err = encodeSessionCookie(*ctx.Sessions, session, now, value)) return err;
  std::string header(sessionCookieName);
  header += "=";
  header += value;
  header += "; Path=";
  header += session.Options.Path;
  if (session.Options.MaxAge > 0) {
    header += "; Expires=";
    header += formatHTTPDate(now + session.Options.MaxAge);
    header += "; Max-Age=";
    header += std::to_string(session.Options.MaxAge);
  }
  if (session.Options.HttpOnly) header += "; HttpOnly";
  ctx.Response.insert(http::field::set_cookie, header);
  return std::nullopt;
}

bool sessionAuthorised(const webSession& session) {
  auto it = session.Values.find("authorised");
  return it != session.Values.end() && std::holds_alternative<bool>(it->second) &&
         std::get<bool>(it->second);
}

std::optional<std::string> sessionUsername(const webSession& session) {
  auto it = session.Values.find("username");
  if (it == session.Values.end() || !std::holds_alternative<std::string>(it->second))
    return std::nullopt;
  return std::get<std::string>(it->second);
}
