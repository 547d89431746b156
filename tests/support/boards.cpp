#include "tests/support/boards.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/netns.h"
#include "tests/support/sensorgate.h"

influxOptions databaseForNamespaces() {
  influxOptions options;
  options.httpHost = "0.0.0.0";
  return options;
}

std::string databaseSettingForNamespaces(const influxServer& db) {
  return "{\"domain\":\"" + std::string(ourAddress) + ":" + std::to_string(db.port()) +
         "\",\"database\":\"sensors\",\"username\":\"\",\"password\":\"\"}";
}

boardRun::boardRun(std::uint16_t boardId, const std::string& key, int intervalMs, int count,
                   bool reconnect)
    : id(boardId) {
  std::vector<std::string> argv = {SENSORGATE_BOARD_BINARY,
                                   "--id",
                                   std::to_string(id),
                                   "--key",
                                   toHex(key),
                                   "--acc",
                                   "0",
                                   "--acc-step",
                                   "1",
                                   "--count",
                                   std::to_string(count),
                                   "--interval-ms",
                                   std::to_string(intervalMs)};
  if (reconnect) argv.push_back("--reconnect");
  process = std::make_unique<childProcess>(argv);
}

std::pair<long, long> boardRun::finish(bool stop) {
  if (stop) process->signal(SIGTERM);
  EXPECT_EQ(process->wait(10s), 0) << process->output();
  const std::string out = process->output();
  long sent = -1, reconnections = 0;
  if (auto at = out.find("sent "); at != std::string::npos) sent = std::atol(out.c_str() + at + 5);
  if (auto at = out.find(" s, "); at != std::string::npos)
    reconnections = std::atol(out.c_str() + at + 4);
  return {sent, reconnections};
}

std::map<std::string, std::set<long>> storedReadings(const influxServer& db) {
  std::map<std::string, std::set<long>> out;
  for (const influxPoint& p : db.points("accelerometer")) out[p.board].insert(std::lround(p.value));
  return out;
}

std::map<std::string, std::set<long>> settledReadings(const influxServer& db, long total) {
  std::map<std::string, std::set<long>> stored;
  long count = -1;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
    stored = storedReadings(db);
    long now = 0;
    for (const auto& [board, values] : stored) now += static_cast<long>(values.size());
    if (now >= total || (now == count && now > 0)) break;
    count = now;
  }
  return stored;
}

std::size_t framesInBoardSockets(pid_t pid) {
  std::size_t frames = 0;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues;
      row >> slot >> local >> remote >> state >> queues;
      // Port 9000 in hex, an established connection.
      if (local.size() < 5 || local.substr(local.size() - 5) != ":2328" || state != "01") continue;
      const std::size_t bytes = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
      frames += (bytes + boardFrameSize - 1) / boardFrameSize;
    }
  }
  return frames;
}

std::size_t killHoldingFrames(childProcess& gateway, std::vector<boardRun>& boards,
                              const std::function<void()>& whileBoardsFrozen) {
  gateway.signal(SIGSTOP);
  std::this_thread::sleep_for(100ms);
  for (boardRun& b : boards) b.process->signal(SIGSTOP);
  std::this_thread::sleep_for(20ms);
  const std::size_t frames = framesInBoardSockets(gateway.pid());
  gateway.signal(SIGKILL);
  EXPECT_TRUE(gateway.wait(5s));
  if (whileBoardsFrozen) whileBoardsFrozen();
  for (boardRun& b : boards) b.process->signal(SIGCONT);
  return frames;
}

fleetCount finishFleet(std::vector<boardRun>& boards, const influxServer& db) {
  fleetCount count;
  std::map<std::uint16_t, long> sent;
  for (boardRun& b : boards) {
    auto [frames, reconnections] = b.finish(true);
    sent[b.id] = frames;
    count.sent += frames;
    count.reconnections += reconnections;
  }
  const auto stored = settledReadings(db, count.sent);
  for (const auto& [id, frames] : sent) {
    const auto found = stored.find(std::to_string(id));
    if (found == stored.end()) continue;
    for (long v : found->second) count.stored += v < frames ? 1 : 0;
  }
  return count;
}
