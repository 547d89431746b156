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
boost::json::value userConfigJson(const userConfig& view);

/// The small pool that runs bcrypt, away from the network threads.
boost::asio::thread_pool& passwordPool();

boost::asio::awaitable<void> serveRoot(webContext& ctx);
boost::asio::awaitable<void> serveLogin(webContext& ctx);
boost::asio::awaitable<void> postLogin(webContext& ctx);
boost::asio::awaitable<void> requireLogin(webContext& ctx);  // throws nothing; sets Started on refusal
boost::asio::awaitable<void> serveLogout(webContext& ctx);
boost::asio::awaitable<void> serveIndex(webContext& ctx);

boost::asio::awaitable<void> postUser(webContext& ctx);
boost::asio::awaitable<void> postBoard(webContext& ctx);
boost::asio::awaitable<void> deleteUser(webContext& ctx);
boost::asio::awaitable<void> deleteBoard(webContext& ctx);
boost::asio::awaitable<void> serveLogs(webContext& ctx);
boost::asio::awaitable<void> serveConfig(webContext& ctx);
