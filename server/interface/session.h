#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/interface/request.h"
#include "server/utils/errors.h"

struct webContext;

/// A typed value held in a session.
using sessionValue = std::variant<std::string, bool>;

/// Cookie options of a session; a session read from a request starts with the store's defaults.
struct sessionOptions {
  std::string Path = "/";
  int MaxAge = 2592000;
  bool HttpOnly = false;
};

/// The values and cookie options of one browser's session.
struct webSession {
  std::map<std::string, sessionValue> Values;
  sessionOptions Options;
  std::string Signature;   ///< of the cookie it was read from; empty for a fresh session
  std::int64_t Stamp = 0;  ///< that cookie's time stamp (Unix seconds)
};

/// The logged-out sessions, refused until their cookies would expire anyway: each by its login
/// (see sessionLoginName), or by its cookie's signature when it carries none. At most limit of
/// them: when full, the one that expires first is forgotten first. With a file, the list is kept
/// there too, so that a restart does not forget it. Thread-safe.
class revokedSessions {
 public:
  explicit revokedSessions(std::size_t limit = 10000, std::string file = {})
      : limit_(limit), file_(std::move(file)) {}
  /// Reads the entries of the file that have not expired by now (a missing file holds none).
  errorValue load(std::int64_t now);
  /// Refuses key until expires (Unix seconds). With a file, the entry is on disk, synced, before
  /// this returns; the error when it could not be put there (it is refused in memory all the
  /// same).
  errorValue add(std::string key, std::int64_t expires, std::int64_t now);
  bool contains(std::string_view signature, std::int64_t now) const;
  std::size_t size() const;

 private:
  // The caller holds lock_.
  errorValue keep(const std::string& key, std::int64_t expires);

  const std::size_t limit_;
  const std::string file_;
  mutable std::mutex lock_;
  std::map<std::string, std::int64_t, std::less<>> expiry_;  // guarded by lock_
  std::size_t fileLines_ = 0;                                // guarded by lock_
};

/// The file beside config.json that keeps the logged-out sessions.
inline constexpr const char* revokedSessionsFile = "sessions.revoked";

/// The one cookie store of the web server, keyed with the bytes of the secret when built.
struct sessionStore {
  std::string Key;
  std::shared_ptr<revokedSessions> Revoked = std::make_shared<revokedSessions>();
};

/// The session value that makes every login's cookie its own: random text drawn at the login, so
/// that no two logins (even of one account in one second) sign the same cookie, and a logout
/// can refuse that login's cookies for good.
inline constexpr std::string_view sessionLoginName = "login";

/// The session value that ties a login to the account's password: a new password, or a new
/// account of the same name, ends every older session.
inline constexpr std::string_view sessionFingerprintName = "fingerprint";

/// The fingerprint of an account's stored hash: the first 8 bytes of HMAC-SHA256 over it, keyed
/// with the store's key, in hexadecimal. Empty when it cannot be made.
std::string sessionFingerprint(const sessionStore& store, std::string_view hash);

/// Refuses the session's login (or, for a session without one, the cookie it was read from)
/// from now on, for logging out; the error when the list could not be kept on disk.
errorValue revokeSession(const sessionStore& store, const webSession& session);

inline constexpr std::string_view sessionCookieName = "session";
inline constexpr std::size_t sessionCookieLimit = 4096;
inline constexpr std::int64_t sessionMaxAge = 2592000;

/// Puts the signed cookie value of the session at time now (Unix seconds) in value; the store's
/// error when it cannot (value is then left alone).
errorValue encodeSessionCookie(const sessionStore& store, const webSession& session,
                               std::int64_t now, std::string& value);

/// The session carried by a cookie value; absent when any check fails.
std::optional<webSession> decodeSessionCookie(const sessionStore& store, std::string_view value,
                                              std::int64_t now);

/// A browser's device token: a cookie of its own ("device"), signed like the session's, that a
/// successful login gives the browser. It says that this browser once logged in to the account,
/// and earns it a place of its own among connections and password checks when strangers flood
/// them; it logs nothing in by itself. Kept a year.
struct deviceToken {
  std::string Username;
  std::string Nonce;       ///< random text of its own, to tell one browser from another
  std::int64_t Stamp = 0;  ///< when it was signed (Unix seconds)
};
inline constexpr std::string_view deviceCookieName = "device";
inline constexpr std::int64_t deviceMaxAge = 31536000;

/// The signed cookie value of the token at time now; the store's error when it cannot be made.
errorValue encodeDeviceToken(const sessionStore& store, const deviceToken& token, std::int64_t now,
                             std::string& value);
/// The token a cookie value carries; absent when any check fails (older than deviceMaxAge
/// included).
std::optional<deviceToken> decodeDeviceToken(const sessionStore& store, std::string_view value,
                                             std::int64_t now);
/// The first valid device token among the request's cookies.
std::optional<deviceToken> requestDeviceToken(const sessionStore& store, const webRequest& request,
                                              std::int64_t now);
/// A new token for the account, with a fresh nonce, added to the response as its Set-Cookie.
errorValue saveDeviceToken(webContext& ctx, const std::string& username);

/// The request's session of that name: the same object for every lookup of one request, fresh
/// and empty without a valid cookie.
webSession& lookupSession(webContext& ctx, std::string_view name = sessionCookieName);

/// Encodes the session and adds its Set-Cookie header to the response.
errorValue saveSession(webContext& ctx, const webSession& session);

/// True when the session holds "authorised" as true.
bool sessionAuthorised(const webSession& session);

/// The session's "username" when it is a string.
std::optional<std::string> sessionUsername(const webSession& session);
