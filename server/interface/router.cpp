#include "server/interface/router.h"

#include "server/interface/admin.h"
#include "server/interface/index.h"
#include "server/interface/login.h"
#include "server/interface/status.h"

namespace {

// The values are the precedence: matchRoute compares them, and the lower one wins.
enum class pathKind { literal = 0, parameter = 1, catchAll = 2 };

// The star is tested first, so a pattern with both a parameter and a final star is a catch-all,
// its ":name" compared as plain text.
pathKind kindOf(std::string_view path) {
  if (path.ends_with('*')) return pathKind::catchAll;
  if (path.find("/:") != std::string_view::npos) return pathKind::parameter;
  return pathKind::literal;
}

// A leading or trailing slash yields an empty segment: "/admin/user/" gives "", "admin", "user",
// "". The views point into path's characters.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

bool matchParameters(std::string_view pattern, std::string_view path,
                     std::map<std::string, std::string, std::less<>>& params) {
  auto want = segments(pattern);
  auto have = segments(path);
  if (want.size() != have.size()) return false;
  std::map<std::string, std::string, std::less<>> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].starts_with(':')) {
      if (have[i].empty()) return false;
      found.insert_or_assign(std::string(want[i].substr(1)), std::string(have[i]));
    } else if (want[i] != have[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

boost::asio::awaitable<void> notFound(webContext&) {
  throw httpError(404);
  // Makes this a coroutine, so the 404 is thrown when it is awaited, not when it is called.
  co_return;
}

}  // namespace

void addRoute(webRouter& router, std::string_view method, std::string_view path, webHandler handler,
              routeGuard guard, bool changesState) {
  routePath* target = nullptr;
  for (auto& p : router.Paths) {
    if (p.Path == path) target = &p;
  }
  if (!target) target = &router.Paths.emplace_back(routePath{std::string(path), {}});
  target->Methods.insert_or_assign(std::string(method),
                                   webRoute{std::move(handler), guard, changesState});
}

routeMatch matchRoute(const webRouter& router, std::string_view method, std::string_view path) {
  routeMatch result;
  const routePath* best = nullptr;
  pathKind bestKind = pathKind::catchAll;
  std::map<std::string, std::string, std::less<>> bestParams;
  for (const auto& candidate : router.Paths) {
    auto kind = kindOf(candidate.Path);
    // Among paths of equal kind the first registered match stays.
    if (best && kind >= bestKind) continue;
    std::map<std::string, std::string, std::less<>> params;
    bool matched = false;
    switch (kind) {
      case pathKind::literal:
        matched = candidate.Path == path;
        break;
      case pathKind::parameter:
        matched = matchParameters(candidate.Path, path, params);
        break;
      case pathKind::catchAll:
        matched =
            path.starts_with(std::string_view(candidate.Path).substr(0, candidate.Path.size() - 1));
        break;
    }
    if (!matched) continue;
    best = &candidate;
    bestKind = kind;
    bestParams = std::move(params);
  }
  if (!best) return result;
  auto route = best->Methods.find(method);
  if (route == best->Methods.end()) {
    result.Status = 405;
    return result;
  }
  result.Status = 0;
  result.Route = &route->second;
  result.Params = std::move(bestParams);
  return result;
}

webRouter interfaceRoutes() {
  webRouter r;
  addRoute(r, "GET", "/", serveRoot);
  addRoute(r, "GET", "/login", serveLogin);
  addRoute(r, "POST", "/login", postLogin, routeGuard::crossSite);
  for (auto method : standardMethods) addRoute(r, method, "/admin", notFound, routeGuard::login);
  addRoute(r, "GET", "/admin", serveIndex, routeGuard::login);
  addRoute(r, "POST", "/admin", serveIndex, routeGuard::login);
  addRoute(r, "GET", "/admin/uplot.js", serveChartScript, routeGuard::login);
  addRoute(r, "GET", "/admin/uplot.css", serveChartStyle, routeGuard::login);
  addRoute(r, "POST", "/admin/user", postUser, routeGuard::login);
  addRoute(r, "POST", "/admin/board", postBoard, routeGuard::login);
  addRoute(r, "POST", "/admin/boards", postBoards, routeGuard::login);
  addRoute(r, "DELETE", "/admin/user/:name", deleteUser, routeGuard::login);
  addRoute(r, "DELETE", "/admin/board/:id", deleteBoard, routeGuard::login);
  addRoute(r, "POST", "/admin/board/:id/reset-counter", resetBoardCounter, routeGuard::login);
  addRoute(r, "GET", "/admin/logout", serveLogout, routeGuard::login, true);
  addRoute(r, "GET", "/admin/logs", serveLogs, routeGuard::login);
  addRoute(r, "GET", "/admin/config", serveConfig, routeGuard::login);
  addRoute(r, "GET", "/admin/boards", serveBoards, routeGuard::login);
  addRoute(r, "GET", "/admin/board/:id/history", serveHistory, routeGuard::login);
  addRoute(r, "GET", "/admin/boards/recent", serveRecent, routeGuard::login);
  addRoute(r, "GET", "/admin/session", serveSession, routeGuard::login);
  for (auto method : standardMethods) addRoute(r, method, "/admin/*", notFound, routeGuard::login);
  return r;
}
