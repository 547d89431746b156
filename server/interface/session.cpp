#include "server/interface/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <initializer_list>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "server/config/config.h"
#include "server/interface/context.h"
#include "server/utils/encoding.h"
#include "server/utils/files.h"
#include "server/utils/random.h"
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

// The cookie's name is signed too: a value made for one cookie is no value of another.
std::string signature(std::string_view key, std::string_view name, std::string_view timestamp,
                      std::string_view payload) {
  return macOver(key, {name, "|", timestamp, "|", payload});
}

// The cookie value of the name: T|P|M in URL-safe base64, P the values, M their signature.
errorValue signValues(const sessionStore& store, std::string_view name,
                      const std::map<std::string, sessionValue>& values, std::int64_t now,
                      std::string& value) {
  if (store.Key.empty()) return "the session store has no key";
  std::string timestamp = std::to_string(now);
  std::string payload = base64UrlEncode(serialiseValues(values));
  std::string mac = signature(store.Key, name, timestamp, payload);
  if (mac.empty()) return "the session could not be signed";
  std::string encoded = base64UrlEncode(timestamp + "|" + payload + "|" + mac);
  if (encoded.size() > sessionCookieLimit)
    return "the encoded session is longer than 4096 characters";
  value = std::move(encoded);
  return std::nullopt;
}

struct signedValues {
  std::map<std::string, sessionValue> Values;
  std::string Mac;
  std::int64_t Stamp = 0;
};

// The values of a cookie value of the name, signed no longer than maxAge seconds before now.
std::optional<signedValues> verifyValues(const sessionStore& store, std::string_view name,
                                         std::string_view value, std::int64_t now,
                                         std::int64_t maxAge) {
  if (value.size() > sessionCookieLimit || store.Key.empty()) return std::nullopt;
  auto decoded = base64UrlDecode(value);
  if (!decoded) return std::nullopt;
  std::string_view whole = *decoded;
  auto firstBar = whole.find('|');
  if (firstBar == std::string_view::npos) return std::nullopt;
  auto secondBar = whole.find('|', firstBar + 1);
  if (secondBar == std::string_view::npos) return std::nullopt;
  std::string_view timestamp = whole.substr(0, firstBar);
  std::string_view payload = whole.substr(firstBar + 1, secondBar - firstBar - 1);
  std::string_view mac = whole.substr(secondBar + 1);

  // Constant time, so that the time taken does not tell how much of a forged MAC was right.
  std::string expected = signature(store.Key, name, timestamp, payload);
  if (expected.empty() || expected.size() != mac.size() ||
      CRYPTO_memcmp(expected.data(), mac.data(), mac.size()) != 0)
    return std::nullopt;

  std::int64_t stamp = 0;
  auto [end, ec] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), stamp);
  if (ec != std::errc() || end != timestamp.data() + timestamp.size() || timestamp.empty())
    return std::nullopt;
  if (stamp < now - maxAge) return std::nullopt;

  auto bytes = base64UrlDecode(payload);
  if (!bytes) return std::nullopt;
  auto values = deserialiseValues(*bytes);
  if (!values) return std::nullopt;
  return signedValues{std::move(*values), std::string(mac), stamp};
}

std::optional<std::string> textValue(const std::map<std::string, sessionValue>& values,
                                     std::string_view name) {
  auto it = values.find(std::string(name));
  if (it == values.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
  return std::get<std::string>(it->second);
}

// What a logged-out session is refused by: its login, or its cookie's signature.
std::string revocationKey(const std::map<std::string, sessionValue>& values, std::string_view mac) {
  if (auto login = textValue(values, sessionLoginName)) return "login:" + *login;
  return "mac:" + hexEncode(mac);
}

// Calls take with each value of a cookie of the name among the request's Cookie fields, in
// order, until it returns true.
template <class Take>
void forEachCookie(const webRequest& request, std::string_view name, Take take) {
  for (const auto& field : request) {
    if (field.name() != http::field::cookie) continue;
    std::string_view header = field.value();
    while (!header.empty()) {
      auto semicolon = header.find(';');
      std::string_view pair = trimBlanks(header.substr(0, semicolon));
      header =
          semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon + 1);
      auto equals = pair.find('=');
      if (equals == std::string_view::npos || trimBlanks(pair.substr(0, equals)) != name) continue;
      std::string_view value = trimBlanks(pair.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (take(value)) return;
    }
  }
}

// The attributes of a Set-Cookie header after the value, for a cookie kept maxAge seconds.
std::string cookieAttributes(std::string_view path, int maxAge, bool httpOnly, std::int64_t now) {
  std::string out = "; Path=";
  out += path;
  if (maxAge > 0) {
    out += "; Expires=";
    out += formatHTTPDate(now + maxAge);
    out += "; Max-Age=";
    out += std::to_string(maxAge);
  }
  if (httpOnly) out += "; HttpOnly";
  return out;
}

std::int64_t nowSeconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

errorValue encodeSessionCookie(const sessionStore& store, const webSession& session,
                               std::int64_t now, std::string& value) {
  return signValues(store, sessionCookieName, session.Values, now, value);
}

std::optional<webSession> decodeSessionCookie(const sessionStore& store, std::string_view value,
                                              std::int64_t now) {
  auto verified = verifyValues(store, sessionCookieName, value, now, sessionMaxAge);
  if (!verified) return std::nullopt;
  if (store.Revoked && store.Revoked->contains(revocationKey(verified->Values, verified->Mac), now))
    return std::nullopt;
  webSession session;
  session.Values = std::move(verified->Values);
  session.Signature = std::move(verified->Mac);
  session.Stamp = verified->Stamp;
  return session;
}

errorValue encodeDeviceToken(const sessionStore& store, const deviceToken& token, std::int64_t now,
                             std::string& value) {
  const std::map<std::string, sessionValue> values{{"username", token.Username},
                                                   {"nonce", token.Nonce}};
  return signValues(store, deviceCookieName, values, now, value);
}

std::optional<deviceToken> decodeDeviceToken(const sessionStore& store, std::string_view value,
                                             std::int64_t now) {
  auto verified = verifyValues(store, deviceCookieName, value, now, deviceMaxAge);
  if (!verified) return std::nullopt;
  auto username = textValue(verified->Values, "username");
  auto nonce = textValue(verified->Values, "nonce");
  if (!username || !nonce) return std::nullopt;
  return deviceToken{std::move(*username), std::move(*nonce), verified->Stamp};
}

std::optional<deviceToken> requestDeviceToken(const sessionStore& store, const webRequest& request,
                                              std::int64_t now) {
  std::optional<deviceToken> found;
  forEachCookie(request, deviceCookieName, [&](std::string_view value) {
    found = decodeDeviceToken(store, value, now);
    return found.has_value();
  });
  return found;
}

std::string sessionFingerprint(const sessionStore& store, std::string_view hash) {
  if (store.Key.empty()) return {};
  std::string mac = macOver(store.Key, {hash});
  if (mac.size() < 8) return {};
  return hexEncode(std::string_view(mac).substr(0, 8));
}

errorValue revokeSession(const sessionStore& store, const webSession& session) {
  if (session.Signature.empty() || !store.Revoked) return std::nullopt;
  const std::int64_t now = nowSeconds();
  // A login's cookies are signed at its login and at most up to now: none outlives now plus the
  // longest age a cookie is accepted.
  return store.Revoked->add(revocationKey(session.Values, session.Signature), now + sessionMaxAge,
                            now);
}

errorValue revokedSessions::load(std::int64_t now) {
  if (file_.empty()) return std::nullopt;
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::nullopt : systemError("open " + file_, errno);
  std::string text;
  struct stat st {};
  int failure = 0;
  const bool whole = ::fstat(fd, &st) == 0 &&
                     readWholeAt(fd, text, static_cast<std::size_t>(st.st_size), 0, failure);
  if (!whole && failure == 0) failure = errno;
  ::close(fd);
  if (!whole) return fileErrorText("read", file_, failure);
  std::lock_guard guard(lock_);
  // Lines of "expires key"; a line cut short by a crash, or otherwise unreadable, is passed over.
  for (std::string_view rest = text; !rest.empty();) {
    auto end = rest.find('\n');
    if (end == std::string_view::npos) break;
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    ++fileLines_;
    auto blank = line.find(' ');
    if (blank == std::string_view::npos || blank + 1 == line.size()) continue;
    std::int64_t expires = 0;
    auto [at, ec] = std::from_chars(line.data(), line.data() + blank, expires);
    if (ec != std::errc() || at != line.data() + blank || expires < now) continue;
    expiry_.insert_or_assign(std::string(line.substr(blank + 1)), expires);
  }
  while (expiry_.size() > limit_) {
    auto first = std::min_element(expiry_.begin(), expiry_.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
    expiry_.erase(first);
  }
  return std::nullopt;
}

// One line appended and synced; the whole file written afresh once most of its lines have
// expired or been forgotten, so that it stays about as large as the list.
errorValue revokedSessions::keep(const std::string& key, std::int64_t expires) {
  if (file_.empty()) return std::nullopt;
  if (fileLines_ > 2 * expiry_.size() + 64) {
    std::string text;
    for (const auto& [k, e] : expiry_) text += std::to_string(e) + " " + k + "\n";
    if (auto err = replaceFile(file_, text, nullptr)) return err;
    fileLines_ = expiry_.size();
    return std::nullopt;
  }
  int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return systemError("open " + file_, errno);
  const std::string line = std::to_string(expires) + " " + key + "\n";
  errorValue err;
  int failure = 0;
  if (!writeWhole(fd, line, failure))
    err = fileErrorText("write", file_, failure);
  else if (::fdatasync(fd) != 0)
    err = fileErrorText("fdatasync", file_, errno);
  if (::close(fd) != 0 && !err) err = systemError("close " + file_, errno);
  if (!err) ++fileLines_;
  return err;
}

errorValue revokedSessions::add(std::string key, std::int64_t expires, std::int64_t now) {
  std::lock_guard guard(lock_);
  std::erase_if(expiry_, [now](const auto& entry) { return entry.second < now; });
  if (expiry_.size() >= limit_ && !expiry_.contains(key)) {
    auto first = std::min_element(expiry_.begin(), expiry_.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
    if (first != expiry_.end()) expiry_.erase(first);
  }
  if (limit_ == 0) return std::nullopt;
  expiry_.insert_or_assign(key, expires);
  return keep(key, expires);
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
  auto cached = ctx.SessionCache.find(name);
  if (cached != ctx.SessionCache.end()) return cached->second;

  webSession session;
  if (ctx.Sessions) {
    std::int64_t now = nowSeconds();
    forEachCookie(ctx.Request, name, [&](std::string_view value) {
      auto decoded = decodeSessionCookie(*ctx.Sessions, value, now);
      if (decoded) session = std::move(*decoded);
      return decoded.has_value();
    });
  }
  return ctx.SessionCache.emplace(std::string(name), std::move(session)).first->second;
}

errorValue saveSession(webContext& ctx, const webSession& session) {
  if (!ctx.Sessions) return "the request has no session store";
  std::int64_t now = nowSeconds();
  std::string value;
  if (auto err = encodeSessionCookie(*ctx.Sessions, session, now, value)) return err;
  std::string header(sessionCookieName);
  header += "=";
  header += value;
  header +=
      cookieAttributes(session.Options.Path, session.Options.MaxAge, session.Options.HttpOnly, now);
  ctx.Response.insert(http::field::set_cookie, header);
  return std::nullopt;
}

errorValue saveDeviceToken(webContext& ctx, const std::string& username) {
  if (!ctx.Sessions) return "the request has no session store";
  std::int64_t now = nowSeconds();
  std::string value;
  if (auto err =
          encodeDeviceToken(*ctx.Sessions, deviceToken{username, RandString(22), now}, now, value))
    return err;
  std::string header(deviceCookieName);
  header += "=";
  header += value;
  header += cookieAttributes("/", static_cast<int>(deviceMaxAge), true, now);
  // Sent only with the interface's own requests: another site's page gains nothing from it.
  header += "; SameSite=Strict";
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
