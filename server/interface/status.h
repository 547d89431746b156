#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/interface/context.h"
#include "server/server/boardstate.h"
#include "server/server/history.h"
#include "server/utils/timefmt.h"

/// One registered board as the administration page shows it: its record's ID and LastSeen with
/// what the device link knows of it since start.
struct boardView {
  std::uint16_t ID = 0;
  timeStamp LastSeen;
  bool Sealed = false;
  std::optional<std::uint64_t> Counter;  ///< the highest frame counter accepted (sealed boards)
  boardState State;
};

/// Every registered board, by ID; the caller holds stateLock.
std::vector<boardView> genBoards();
/// The registered boards whose view changed after generation since (all of them for 0), by ID;
/// the caller holds stateLock.
std::vector<boardView> genBoardsSince(std::uint64_t since);

/// The boards that changed since a generation, with the generations to ask from next.
struct boardsChanged {
  std::uint64_t Generation = 0;  ///< boardStatesGeneration() when they were taken
  std::uint64_t Registry = 0;    ///< registryGeneration() then
  std::vector<boardView> Boards;
};

/// One board's history as GET /admin/board/:id/history answers it.
struct boardHistoryView {
  std::uint16_t ID = 0;
  historySlice Readings;
  std::vector<boardConnection> Connections;  ///< newest first
  std::vector<boardFailure> Failures;        ///< newest first
};

/// The JSON text of the boards, {"boards":[{"ID":..,"LastSeen":..,"Sealed":..,"Counter":..|null,
/// "Frames":..,"Reading":
/// {"Acc":..,"Light":..,"Stamp":..}|null,"Connections":..,"Address":..|null,"Failure":
/// {"Text":..,"Stamp":..}|null}, ...]}, compact or laid out as jsonWrite lays it out with
/// pretty.
std::string boardsJson(const std::vector<boardView>& boards, bool pretty = false);

/// The JSON text of boardsJson with the generations in front:
/// {"generation":..,"registry":..,"boards":[..]}.
std::string boardsSinceJson(const boardsChanged& changed, bool pretty = false);

/// The JSON text of a board's history: {"ID":..,"From":..,"Next":..,"Readings":[{"Stamp":..,
/// "Acc":..,"Light":..}],"Connections":[{"Address":..,"Opened":..,"Closed":..|null,"Failure":
/// ..|null}],"Failures":[{"Text":..,"Stamp":..}]}; reading stamps in UTC.
std::string historyJson(const boardHistoryView& view, bool pretty = false);

/// The query's since=<number> into since (0 when it is not given): false, after answering 406
/// "Invalid since", when it is not a number.
bool sinceOfQuery(webContext& ctx, std::uint64_t& since);

/// GET /admin/boards: every registered board with what the device link knows of it; with
/// since=<generation>, only the boards that changed after it, with the generations.
boost::asio::awaitable<void> serveBoards(webContext& ctx);
/// The most readings one answer of a board's history holds: the newest of them.
inline constexpr std::size_t historyAnswerLimit = 100000;

/// GET /admin/board/:id/history[?since=n]: the board's readings numbered n and later (at most
/// historyAnswerLimit, the newest), its recent connections and failures.
boost::asio::awaitable<void> serveHistory(webContext& ctx);
/// The IDs of a comma-separated list, as "1,2,70"; absent when one is not a number from 0 to 65535.
std::optional<std::vector<std::uint16_t>> parseIdList(std::string_view text);

/// The most boards and readings one GET /admin/boards/recent asks for.
inline constexpr std::size_t recentBoardsLimit = 500;
inline constexpr std::size_t recentPointsLimit = 1000;

/// GET /admin/boards/recent?ids=1,2&points=40: the latest values of each registered board named,
/// for the sparklines of the page's rows: {"boards":[{"ID":..,"Next":..,"Acc":[..oldest first]}]}.
boost::asio::awaitable<void> serveRecent(webContext& ctx);
/// GET /admin/session: {"username":..} of the logged-in account (null when the session has none).
boost::asio::awaitable<void> serveSession(webContext& ctx);
