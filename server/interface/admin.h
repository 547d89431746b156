#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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

/// One board registration or change as POST /admin/board and POST /admin/boards take it.
struct boardRow {
  std::uint16_t ID = 0;
  std::size_t KeyBytes = 16;   ///< the key size in bytes
  std::string Key;             ///< the key's bytes; empty for a generated key, or to keep it
  std::optional<bool> Sealed;  ///< absent: plain for a new board, unchanged for a registered one
};

/// What a row did to the registry.
enum class boardRowOutcome { registered, changed, unchanged };

/// The row of the fields id, keysize, key and sealed, or the 406 text that refuses it, checked in
/// that order ("Invalid ID", "Invalid key size", "Key is not base 16", "Key does not match key
/// size", "Sealed is not true or false").
std::variant<boardRow, std::string> checkBoardRow(std::string_view id, std::string_view keysize,
                                                  std::string_view key, std::string_view sealed);

/// The rows of a CSV text of id,keysize,key[,sealed] lines: blank lines and a first line whose
/// first cell is "id" (a header) are skipped; lines gets each row's line number (from 1) and
/// shapeless the indexes of the rows that have fewer than 3 or more than 4 cells. The views
/// point into text.
std::vector<std::array<std::string_view, 4>> boardRowsOfCsv(std::string_view text,
                                                            std::vector<std::size_t>& lines,
                                                            std::vector<std::size_t>& shapeless);

/// The most rows one POST /admin/boards takes.
inline constexpr std::size_t boardRowsLimit = 10000;

boost::asio::awaitable<void> postUser(webContext& ctx);
boost::asio::awaitable<void> postBoard(webContext& ctx);
/// POST /admin/boards: the CSV rows of the form field "rows" registered or changed as
/// POST /admin/board would, each on its own, with one save of the file for all of them; a status
/// a row.
boost::asio::awaitable<void> postBoards(webContext& ctx);
boost::asio::awaitable<void> deleteUser(webContext& ctx);
boost::asio::awaitable<void> deleteBoard(webContext& ctx);
/// POST /admin/board/:id/reset-counter: the board's next sealed frame is accepted whatever its
/// counter (a replaced board).
boost::asio::awaitable<void> resetBoardCounter(webContext& ctx);
boost::asio::awaitable<void> serveLogs(webContext& ctx);
boost::asio::awaitable<void> serveConfig(webContext& ctx);
