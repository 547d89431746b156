#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/config/config.h"
#include "server/interface/context.h"

/// The administration view of the configuration.
struct userConfig {
  std::vector<std::string> Admins;
  std::vector<configBoard> Boards;
};

/// The view as it stands; the caller holds stateLock.
userConfig genConfig();
/// The JSON text of the view, {"admins":[..],"boards":[{"ID":..,"KEY":..,"KEY16":..,
/// "LastSeen":..,"Sealed":..}]}, compact or laid out as jsonWrite lays it out with pretty.
std::string userConfigJson(const userConfig& view, bool pretty = false);

/// The account name of a form's user name: each code point lower-cased by its simple mapping,
/// then only a-z, 0-9 and "_" allowed; absent when empty, not UTF-8 or holding anything else.
std::optional<std::string> adminUsername(std::string_view text);

/// The bytes of a hexadecimal key with plain spaces around it; absent when it is not hex.
std::optional<std::string> parseHexKey(std::string_view text);

boost::asio::awaitable<void> postUser(webContext& ctx);
boost::asio::awaitable<void> postBoard(webContext& ctx);
boost::asio::awaitable<void> deleteUser(webContext& ctx);
boost::asio::awaitable<void> deleteBoard(webContext& ctx);
/// POST /admin/board/:id/reset-counter: the board's next sealed frame is accepted whatever its
/// counter (a replaced board).
boost::asio::awaitable<void> resetBoardCounter(webContext& ctx);
boost::asio::awaitable<void> serveLogs(webContext& ctx);
boost::asio::awaitable<void> serveConfig(webContext& ctx);
