#include "server/interface/session.h"

#include "server/interface/web.h"

std::variant<std::string, std::string> encodeSessionCookie(const sessionStore&, const webSession&,
                                                           std::int64_t) {
  return std::variant<std::string, std::string>(std::in_place_index<1>, "not built");
}

std::optional<webSession> decodeSessionCookie(const sessionStore&, std::string_view, std::int64_t) {
  return std::nullopt;
}

webSession& lookupSession(webContext& ctx, std::string_view name) {
  auto it = ctx.SessionCache.find(name);
  if (it == ctx.SessionCache.end())
    it = ctx.SessionCache.emplace(std::string(name), webSession{}).first;
  return it->second;
}

errorValue saveSession(webContext&, const webSession&) {
  return "not built";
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
