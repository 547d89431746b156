#include "server/server/eventlog.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

std::deque<serverLog> serverLogs;

void initServerLogs() {
  serverLogs.clear();
  serverLogs.push_front(serverLog{0, nowLocal(), "Server started..."});
}

void addServerLog(std::uint16_t id, const timeStamp& stamp, std::string text) {
  serverLogs.push_front(serverLog{id, stamp, std::move(text)});
  while (serverLogs.size() > serverLogsLimit) serverLogs.pop_back();
}

boost::json::value serverLogsJson(const std::deque<serverLog>& logs) {
  boost::json::array out;
  out.reserve(logs.size());
  for (const auto& entry : logs) {
    boost::json::object item;
    item["id"] = entry.ID;
    item["stamp"] = formatRFC3339(entry.Stamp);
    item["log"] = entry.Log;
    out.push_back(std::move(item));
  }
  return out;
}
