#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/value.hpp>

#include "server/config/config.h"
#include "server/interface/web.h"

/// The administration view of the configuration.
struct userConfig {
  std::vector<std::string> Admins;
  std::vector<configBoard> Boards;
};

/// The view as it stands; the caller holds stateLock.
userConfig genConfig();
/// The JSON text of the view, {"admins":[..],"boards":[{"ID":..,"KEY":..,"KEY16":..,
/// "LastSeen":..}]}, compact or laid out as jsonWrite lays it out with pretty.
std::string userConfigJson(const userConfig& view, bool pretty = false);

/// The small pool that runs bcrypt, away from the network threads.
boost::asio::thread_pool& passwordPool();

/// True when the request is logged in: its session holds "authorised" as true and a "username"
/// that names an account now. The one test behind serveRoot, serveLogin and requireLogin.
bool isLoggedIn(webContext& ctx);

boost::asio::awaitable<void> serveRoot(webContext& ctx);
boost::asio::awaitable<void> serveLogin(webContext& ctx);
boost::asio::awaitable<void> postLogin(webContext& ctx);
/// The administration group's guard: a request that is not logged in gets its 307 to "/login"
/// (which starts the response); the router runs the route's handler only when the guard did not
/// start the response.
boost::asio::awaitable<void> requireLogin(webContext& ctx);

/// Refuses a cross-site state-changing request (POST, PUT, PATCH, DELETE whose Origin names
/// another host than Host) with 403 {"message":"Forbidden"}; true when it answered. The router
/// calls it for POST /login and for every route of the administration group, before the guard.
bool refuseCrossSite(webContext& ctx);
boost::asio::awaitable<void> serveLogout(webContext& ctx);
boost::asio::awaitable<void> serveIndex(webContext& ctx);

boost::asio::awaitable<void> postUser(webContext& ctx);
boost::asio::awaitable<void> postBoard(webContext& ctx);
boost::asio::awaitable<void> deleteUser(webContext& ctx);
boost::asio::awaitable<void> deleteBoard(webContext& ctx);
boost::asio::awaitable<void> serveLogs(webContext& ctx);
boost::asio::awaitable<void> serveConfig(webContext& ctx);
/// GET /admin/boards: every registered board with what the device link knows of it (status.h).
boost::asio::awaitable<void> serveBoards(webContext& ctx);
/// GET /admin/session: {"username":..} of the logged-in account (null when the session has none).
boost::asio::awaitable<void> serveSession(webContext& ctx);
