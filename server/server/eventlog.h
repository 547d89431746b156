#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include <boost/json/value.hpp>

#include "server/utils/timefmt.h"

/// One event log entry.
struct serverLog {
  std::uint16_t ID = 0;
  timeStamp Stamp;
  std::string Log;
};

inline constexpr std::size_t serverLogsLimit = 150;

/// The event log, newest first, never empty once set up; guarded by stateLock.
extern std::deque<serverLog> serverLogs;

/// Makes the log with its one start entry, "Server started...", stamped now.
void initServerLogs();

/// Puts an entry in front, dropping the oldest beyond the limit. The caller holds stateLock.
void addServerLog(std::uint16_t id, const timeStamp& stamp, std::string text);

/// The number of changes made to serverLogs so far, for views built from it; the caller holds
/// stateLock.
std::uint64_t serverLogsGeneration();

/// The JSON text of a list of entries, [{"id":..,"stamp":"..","log":".."}, ...], compact or
/// laid out as jsonWrite lays it out with pretty.
std::string serverLogsJson(const std::deque<serverLog>& logs, bool pretty = false);
