// Two gateways sharing one registry behind haproxy with the shipped balancer files, each gateway
// in a network namespace of its own (their ports are fixed), a real database, and boards from
// sensorgate-board: what a board's silence, a gateway's stop and a gateway's crash cost.

#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/haproxy.h"
#include "tests/support/influx.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/sensorgate.h"

namespace {

const std::string boardKey = "0123456789abcdef";
constexpr std::size_t boardFrameSize = 36;  // what sensorgate-board sends: header, IV, one block

influxOptions reachableDatabase() {
  influxOptions options;
  options.httpHost = "0.0.0.0";
  return options;
}

// The gateways and haproxy before them. Both gateways are started with the same config.json.
struct balancedGateways {
  influxServer db{reachableDatabase()};
  networkNamespace ns1{1}, ns2{2};
  std::unique_ptr<sensorgateProcess> gw1, gw2;
  std::unique_ptr<haproxyProcess> balancer;

  balancedGateways(const char* file, const std::vector<std::uint16_t>& ids,
                   const std::map<std::string, std::string>& timeouts = {}) {
    if (!db.ready() || !ns1.ready() || !ns2.ready()) return;
    std::vector<fixtureBoard> boards;
    boards.reserve(ids.size());
    for (std::uint16_t id : ids) boards.push_back({id, boardKey});
    const std::string influx = "{\"domain\":\"" + std::string(ourAddress) + ":" +
                               std::to_string(db.port()) +
                               "\",\"database\":\"sensors\",\"username\":\"\",\"password\":\"\"}";
    const std::string registry = fixtureConfig(boards, {{"admin", testAdminPassword}}, influx);
    auto start = [&](const networkNamespace& ns) {
      sensorgateOptions options;
      options.configJson = registry;
      options.launcher = ns.launcher();
      options.env = {{"SENSORGATE_METRICS_ADDR", ":9102"}};
      for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY"})
        options.env.emplace_back(name, "");
      return std::make_unique<sensorgateProcess>(options);
    };
    gw1 = start(ns1);
    gw2 = start(ns2);
    balancer = std::make_unique<haproxyProcess>(
        shippedHaproxyConfig(file), haproxyTestSettings{{ns1.address(), ns2.address()}, timeouts});
  }

  bool ready() const {
    return gw1 && gw1->ready && gw2->ready && balancer->ready() &&
           balancer->waitForServerStatus("gateways", "gw1", "UP") &&
           balancer->waitForServerStatus("gateways", "gw2", "UP");
  }
  int connectionsOf(const char* server) const {
    return std::atoi(balancer->serverStat("gateways", server, "scur").c_str());
  }
  // Waits until the balancer holds count connections to server.
  bool waitForConnections(const char* server, int count) const {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms))
      if (connectionsOf(server) == count) return true;
    return false;
  }
};

// A board sending through the balancer, acc 0, 1, 2, … so that each reading can be found.
struct boardRun {
  std::uint16_t id;
  std::unique_ptr<childProcess> process;

  boardRun(std::uint16_t boardId, int intervalMs, int count, bool reconnect) : id(boardId) {
    std::vector<std::string> argv = {SENSORGATE_BOARD_BINARY,
                                     "--id",
                                     std::to_string(id),
                                     "--key",
                                     toHex(boardKey),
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

  // Stops an endless board (or waits for one with a count): the frames it sent whole, and its
  // reconnections.
  std::pair<long, long> finish(bool stop) {
    if (stop) process->signal(SIGTERM);
    EXPECT_EQ(process->wait(10s), 0) << process->output();
    const std::string out = process->output();
    long sent = -1, reconnections = 0;
    if (auto at = out.find("sent "); at != std::string::npos)
      sent = std::atol(out.c_str() + at + 5);
    if (auto at = out.find(" s, "); at != std::string::npos)
      reconnections = std::atol(out.c_str() + at + 4);
    return {sent, reconnections};
  }
};

// The accelerometer values stored for each board.
std::map<std::string, std::set<long>> storedReadings(const influxServer& db) {
  std::map<std::string, std::set<long>> out;
  for (const influxPoint& p : db.points("accelerometer")) out[p.board].insert(std::lround(p.value));
  return out;
}

// Waits until the database holds total readings (or they stop coming), and gives what it holds.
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

// Bytes the kernel holds for a process in its board connections (port 9000) that it has not
// read yet, as whole frames of sensorgate-board: what dies with the process.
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
      if (local.size() < 5 || local.substr(local.size() - 5) != ":2328" || state != "01") continue;
      const std::size_t bytes = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
      frames += (bytes + boardFrameSize - 1) / boardFrameSize;
    }
  }
  return frames;
}

const std::vector<std::uint16_t> fleet = {1, 2, 3, 4, 5, 6, 7, 8};

// Every board of the fleet sending every 20 ms, spread over both gateways by board ID.
std::vector<boardRun> startFleet(const balancedGateways& g) {
  std::vector<boardRun> boards;
  boards.reserve(fleet.size());
  for (std::uint16_t id : fleet) boards.emplace_back(id, 20, 0, true);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (g.connectionsOf("gw1") + g.connectionsOf("gw2") < static_cast<int>(fleet.size()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  return boards;
}

struct fleetCount {
  long sent = 0, stored = 0, reconnections = 0;
};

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

TEST(SystemBalance, BoardSilentBeyondTheIdleLimitMustReconnect) {
  // The shipped limits scaled down from hours to seconds: 2 s against the 1 h a board is
  // promised (the shipped files keep 2 h, checked by test_deploy). A board silent within the
  // limit keeps its connection; one silent beyond it, as boards were against haproxy's 50 s
  // default, finds its connection closed and must reconnect, or its next reading may be lost
  // while it believes it sent it.
  balancedGateways g("by-address.cfg", {21, 23},
                     {{"client", "2s"}, {"server", "2s"}, {"tunnel", "2s"}});
  ASSERT_TRUE(g.ready()) << g.balancer->output();
  boardRun within(21, 1000, 2, true);
  boardRun beyond(23, 3000, 2, true);
  EXPECT_EQ(within.finish(false), std::make_pair(2L, 0L));
  EXPECT_EQ(beyond.finish(false), std::make_pair(2L, 1L));

  const auto stored = settledReadings(g.db, 4);
  EXPECT_EQ(stored.at("21"), (std::set<long>{0, 1}));
  EXPECT_EQ(stored.at("23"), (std::set<long>{0, 1}));
}

TEST(SystemBalance, GracefulStopOfOneGatewayLosesNoReading) {
  balancedGateways g("by-board-id.cfg", fleet);
  ASSERT_TRUE(g.ready()) << g.balancer->output();
  std::vector<boardRun> boards = startFleet(g);
  const int onStopped = g.connectionsOf("gw1");
  ASSERT_GT(onStopped, 0) << "the board IDs must be spread over both gateways";
  ASSERT_GT(g.connectionsOf("gw2"), 0);
  std::this_thread::sleep_for(500ms);

  g.gw1->process->signal(SIGTERM);
  EXPECT_EQ(g.gw1->process->wait(15s), 0) << g.gw1->output();
  EXPECT_TRUE(g.balancer->waitForServerStatus("gateways", "gw1", "DOWN"));
  EXPECT_TRUE(g.waitForConnections("gw2", static_cast<int>(fleet.size())));
  std::this_thread::sleep_for(300ms);

  const fleetCount count = finishFleet(boards, g.db);
  std::printf(
      "graceful stop: %d of %zu boards on the stopped gateway, %ld readings sent, %ld "
      "stored, %ld reconnections\n",
      onStopped, fleet.size(), count.sent, count.stored, count.reconnections);
  EXPECT_GT(count.sent, 0);
  EXPECT_EQ(count.stored, count.sent);
  EXPECT_EQ(count.reconnections, onStopped);
}

TEST(SystemBalance, KilledGatewayLosesAtMostWhatItsSocketsHeld) {
  balancedGateways g("by-board-id.cfg", fleet);
  ASSERT_TRUE(g.ready()) << g.balancer->output();
  std::vector<boardRun> boards = startFleet(g);
  const int onKilled = g.connectionsOf("gw1");
  ASSERT_GT(onKilled, 0) << "the board IDs must be spread over both gateways";
  ASSERT_GT(g.connectionsOf("gw2"), 0);
  std::this_thread::sleep_for(500ms);

  // Frozen for a moment before it dies, so that its sockets hold frames: the kernel goes on
  // taking the boards' frames for it, and they die with it. The boards are frozen while it dies,
  // so that what its sockets hold is counted at its death; in a real crash the frames on the
  // wire at that instant (a round trip's worth, well under a millisecond here) go too.
  g.gw1->process->signal(SIGSTOP);
  std::this_thread::sleep_for(100ms);
  for (boardRun& b : boards) b.process->signal(SIGSTOP);
  std::this_thread::sleep_for(20ms);
  const std::size_t inSockets = framesInBoardSockets(g.gw1->process->pid());
  g.gw1->process->signal(SIGKILL);
  EXPECT_TRUE(g.gw1->process->wait(5s));
  // Its boards' connections through the balancer end as it dies.
  EXPECT_TRUE(g.waitForConnections("gw1", 0));
  for (boardRun& b : boards) b.process->signal(SIGCONT);
  EXPECT_TRUE(g.balancer->waitForServerStatus("gateways", "gw1", "DOWN"));
  EXPECT_TRUE(g.waitForConnections("gw2", static_cast<int>(fleet.size())));
  std::this_thread::sleep_for(300ms);
  // What it had decoded is in its journal, sent at its next start.
  ASSERT_TRUE(g.gw1->restart()) << g.gw1->output();

  const fleetCount count = finishFleet(boards, g.db);
  std::printf(
      "kill -9: %d of %zu boards on the killed gateway, %ld readings sent, %ld stored, "
      "%ld lost, %zu in its sockets, %ld reconnections\n",
      onKilled, fleet.size(), count.sent, count.stored, count.sent - count.stored, inSockets,
      count.reconnections);
  EXPECT_GT(count.sent, 0);
  EXPECT_LE(count.sent - count.stored, static_cast<long>(inSockets));
  EXPECT_EQ(count.reconnections, onKilled);
}

}  // namespace
