#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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
};

/// The one cookie store of the web server, keyed with the bytes of the secret when built.
struct sessionStore {
  std::string Key;
};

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

/// The request's session of that name: the same object for every lookup of one request, fresh
/// and empty without a valid cookie.
webSession& lookupSession(webContext& ctx, std::string_view name = sessionCookieName);

/// Encodes the session and adds its Set-Cookie header to the response.
errorValue saveSession(webContext& ctx, const webSession& session);

/// True when the session holds "authorised" as true.
bool sessionAuthorised(const webSession& session);

/// The session's "username" when it is a string.
std::optional<std::string> sessionUsername(const webSession& session);
