/*
 * Keeps a bounded in-memory event log, newest entry in front, and renders entry lists as JSON;
 * each change to the log also advances one counter, which tells holders of derived views that
 * theirs is stale.
 */
#include "server/server/eventlog.h"

#include "server/utils/json.h"

std::deque<serverLog> serverLogs;

namespace {
std::uint64_t changes = 0;  // guarded by stateLock
}  // namespace

void initServerLogs() {
  serverLogs.clear();
  serverLogs.push_front(serverLog{0, nowLocal(), "Server started..."});
  // Counts on rather than restarting at zero, so views of the cleared log don't pass as current.
  ++changes;
}

void addServerLog(std::uint16_t id, const timeStamp& stamp, std::string text) {
  serverLogs.push_front(serverLog{id, stamp, std::move(text)});
  while (serverLogs.size() > serverLogsLimit) serverLogs.pop_back();
  // Needed because a full log stays at 150 entries, so its size can't reveal the change.
  ++changes;
}

std::uint64_t serverLogsGeneration() {
  return changes;
}

// Takes no lock itself: a caller passing serverLogs must hold stateLock throughout.
std::string serverLogsJson(const std::deque<serverLog>& logs, bool pretty) {
  std::string out;
  // An entry takes some 80 bytes: one allocation for the usual log.
  out.reserve(logs.size() * 96 + 16);
  jsonWriter w(out, pretty);
  w.beginArray();
  for (const auto& entry : logs) {
    w.beginObject();
    w.key("id");
    w.number(entry.ID);
    w.key("stamp");
    w.stamp(entry.Stamp);
    w.key("log");
    w.string(entry.Log);
    w.endObject();
  }
  w.endArray();
  return out;
}
