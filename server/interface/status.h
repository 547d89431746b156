#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/interface/context.h"
#include "server/server/boardstate.h"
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

/// The JSON text of the boards, {"boards":[{"ID":..,"LastSeen":..,"Sealed":..,"Counter":..|null,
/// "Frames":..,"Reading":
/// {"Acc":..,"Light":..,"Stamp":..}|null,"Connections":..,"Address":..|null,"Failure":
/// {"Text":..,"Stamp":..}|null}, ...]}, compact or laid out as jsonWrite lays it out with
/// pretty.
std::string boardsJson(const std::vector<boardView>& boards, bool pretty = false);

/// GET /admin/boards: every registered board with what the device link knows of it.
boost::asio::awaitable<void> serveBoards(webContext& ctx);
/// GET /admin/session: {"username":..} of the logged-in account (null when the session has none).
boost::asio::awaitable<void> serveSession(webContext& ctx);
