#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/interface/context.h"

/// What runs in front of a route's handler.
enum class routeGuard {
  none,       // public routes
  crossSite,  // the cross-site refusal only
  login,      // the administration group: cross-site refusal, then the login check
};

/// One method on one route path.
struct webRoute {
  webHandler Handler;
  routeGuard Guard = routeGuard::none;
  bool ChangesState = false;  ///< a GET that changes something (the logout): refused cross-site
};

/// A route path ("/a/b", "/a/:name", or a prefix ending in "*") with its methods.
struct routePath {
  std::string Path;
  std::map<std::string, webRoute, std::less<>> Methods;
};

/// The route table.
struct webRouter {
  std::vector<routePath> Paths;
};

/// The outcome of routing one request: Status 0 with the route to run, or 404 / 405.
struct routeMatch {
  int Status = 404;
  const webRoute* Route = nullptr;
  std::map<std::string, std::string, std::less<>> Params;
};

/// The ten methods the route table knows.
inline constexpr std::string_view standardMethods[] = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PROPFIND", "PUT", "TRACE"};

/// Registers handler for method on path; a later registration of the same pair replaces the
/// earlier one.
void addRoute(webRouter& router, std::string_view method, std::string_view path, webHandler handler,
              routeGuard guard = routeGuard::none, bool changesState = false);

/// Routes a decoded request path: a literal path beats a parameter path, which beats a
/// catch-all; 405 when the winning path lacks the method, 404 when no path matches.
routeMatch matchRoute(const webRouter& router, std::string_view method, std::string_view path);

/// The route table of the administration interface.
webRouter interfaceRoutes();
