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

#include "tests/support/boards.h"
#include "tests/support/haproxy.h"
#include "tests/support/influx.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/sensorgate.h"

namespace {

const std::string boardKey = "0123456789abcdef";

// The gateways and haproxy before them. Both gateways are started with the same config.json.
struct balancedGateways {
  influxServer db{databaseForNamespaces()};
  networkNamespace ns1{1}, ns2{2};
  std::unique_ptr<sensorgateProcess> gw1, gw2;
  std::unique_ptr<haproxyProcess> balancer;

  balancedGateways(const char* file, const std::vector<std::uint16_t>& ids,
                   const std::map<std::string, std::string>& timeouts = {}) {
    if (!db.ready() || !ns1.ready() || !ns2.ready()) return;
    std::vector<fixtureBoard> boards;
    boards.reserve(ids.size());
    for (std::uint16_t id : ids) boards.push_back({id, boardKey});
    const std::string influx = databaseSettingForNamespaces(db);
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
  int connectionsOf(const char* server) const { return balancer->connections("gateways", server); }
  bool waitForConnections(const char* server, int count) const {
    return balancer->waitForConnections("gateways", server, count);
  }
};

const std::vector<std::uint16_t> fleet = {1, 2, 3, 4, 5, 6, 7, 8};

// Every board of the fleet sending every 20 ms, spread over both gateways by board ID.
std::vector<boardRun> startFleet(const balancedGateways& g) {
  std::vector<boardRun> boards;
  boards.reserve(fleet.size());
  for (std::uint16_t id : fleet) boards.emplace_back(id, boardKey, 20, 0, true);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (g.connectionsOf("gw1") + g.connectionsOf("gw2") < static_cast<int>(fleet.size()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  return boards;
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
  boardRun within(21, boardKey, 1000, 2, true);
  boardRun beyond(23, boardKey, 3000, 2, true);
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

  // Its boards' connections through the balancer end as it dies.
  const std::size_t inSockets = killHoldingFrames(
      *g.gw1->process, boards, [&] { EXPECT_TRUE(g.waitForConnections("gw1", 0)); });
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
