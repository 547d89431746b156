// Three etcd members, two gateways on the registry they hold (each gateway in a network namespace
// of its own, their ports being fixed), haproxy before the gateways with a shipped balancer file,
// a real database and boards from sensorgate-board that reconnect: a change made anywhere is seen
// everywhere, two changes of one record never both win on the same read, and what a gateway's
// crash, the etcd leader's stop and the loss of every etcd member cost.

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/config/etcdregistry.h"
#include "server/utils/encoding.h"
#include "tests/support/boards.h"
#include "tests/support/etcd.h"
#include "tests/support/haproxy.h"
#include "tests/support/influx.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/sensorgate.h"

namespace {

const std::string prefix = "/fleet";
const std::string fleetKey = "0123456789abcdef";
const std::vector<std::uint16_t> fleet = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::uint16_t metricsPort = 9102;
constexpr const char* changedMeanwhile =
    "Someone else changed this record meanwhile (on this or another gateway): nothing was "
    "changed. Reload the page to see their change, then make yours again";
constexpr const char* etcdAway =
    "The registry's etcd cannot be reached: nothing was changed. Boards are still served; try "
    "again once etcd is back";

// A 16-byte key of its own for each n.
std::string keyNumbered(int n) {
  char text[17];
  std::snprintf(text, sizeof text, "key-%012d", n);
  return std::string(text, 16);
}

// An administrator logged in on one gateway's page.
struct adminPage {
  std::string origin;
  tempDir jar;

  explicit adminPage(const networkNamespace& ns) : origin(ns.address() + ":9080") {}

  bool login() {
    pageRequest(origin, jar, "/login",
                {"username=admin", std::string("password=") + testAdminPassword});
    return pageRequest(origin, jar, "/admin/config").status == 200;
  }
  pageReply setBoard(std::uint16_t id, const std::string& key) {
    return pageRequest(origin, jar, "/admin/board",
                       {"id=" + std::to_string(id), "keysize=128", "key=" + toHex(key)});
  }
  // The hex key the gateway's view gives the board; empty when it has none.
  std::string keyOf(std::uint16_t id) {
    const std::string view = pageRequest(origin, jar, "/admin/config").body;
    const std::size_t board = view.find("\"ID\":" + std::to_string(id) + ",");
    const std::size_t key = view.find("\"KEY16\":\"", board);
    if (board == std::string::npos || key == std::string::npos) return {};
    return view.substr(key + 9, view.find('"', key + 9) - key - 9);
  }
};

// A board's record in etcd as one running member gives it.
struct etcdBoard {
  std::string key16;
  std::int64_t version = 0;
  std::int64_t modRevision = 0;
};

std::optional<etcdBoard> boardInEtcd(const etcdCluster& cluster, std::uint16_t id,
                                     std::int64_t revision = 0) {
  std::string request = "{\"key\":\"" + base64Encode(registryBoardKey(prefix, id)) + "\"";
  if (revision > 0) request += ",\"revision\":\"" + std::to_string(revision) + "\"";
  request += "}";
  for (int i = 0; i < cluster.size(); ++i) {
    const etcdCluster::reply range = cluster.post(i, "/v3/kv/range", request);
    if (range.status != 200) continue;
    etcdBoard out;
    boost::system::error_code ec;
    const boost::json::value answer = boost::json::parse(range.body, ec);
    const boost::json::value* kvs = ec ? nullptr : answer.as_object().if_contains("kvs");
    if (!kvs) return out;
    const boost::json::object& kv = kvs->as_array().at(0).as_object();
    const std::string record = base64Decode(kv.at("value").as_string()).value_or("");
    const boost::json::value board = boost::json::parse(record, ec);
    if (!ec) out.key16 = board.at("KEY16").as_string().c_str();
    out.version = std::stoll(kv.at("version").as_string().c_str());
    out.modRevision = std::stoll(kv.at("mod_revision").as_string().c_str());
    return out;
  }
  return std::nullopt;
}

// The whole system: the database and etcd in the test's namespace, on an address every gateway's
// namespace reaches; the registry imported into etcd as an operator would; the gateways; the
// balancer before them, spreading boards by board ID.
struct haSystem {
  influxServer db{databaseForNamespaces()};
  networkNamespace ns1{1}, ns2{2};
  etcdCluster etcd{3, ourAddress};
  std::unique_ptr<sensorgateProcess> gw1, gw2;
  std::unique_ptr<haproxyProcess> balancer;

  haSystem() {
    if (!db.ready() || !ns1.ready() || !ns2.ready() || !etcd.ready()) return;
    std::vector<fixtureBoard> boards;
    boards.reserve(fleet.size());
    for (std::uint16_t id : fleet) boards.push_back({id, fleetKey});
    const std::string influx = databaseSettingForNamespaces(db);
    tempDir dir;
    std::ofstream(dir.file("config.json"))
        << fixtureConfig(boards, {{"admin", testAdminPassword}}, influx);
    if (!runCommand(
            {SENSORGATE_REGISTRY_BINARY, "import", dir.file("config.json"), etcd.url(prefix)}))
      return;
    auto start = [&](const networkNamespace& ns) {
      sensorgateOptions options;
      options.configJson.reset();
      options.launcher = ns.launcher();
      options.env = {{"SENSORGATE_REGISTRY", etcd.url(prefix)},
                     {"SENSORGATE_METRICS_ADDR", ":" + std::to_string(metricsPort)}};
      for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY"})
        options.env.emplace_back(name, "");
      return std::make_unique<sensorgateProcess>(options);
    };
    gw1 = start(ns1);
    gw2 = start(ns2);
    balancer =
        std::make_unique<haproxyProcess>(shippedHaproxyConfig("by-board-id.cfg"),
                                         haproxyTestSettings{{ns1.address(), ns2.address()}, {}});
  }

  bool ready() const {
    return balancer && gw1->ready && gw2->ready && balancer->ready() &&
           balancer->waitForServerStatus("gateways", "gw1", "UP") &&
           balancer->waitForServerStatus("gateways", "gw2", "UP");
  }
  std::string output() const {
    return "gw1:\n" + (gw1 ? gw1->output() : "") + "\ngw2:\n" + (gw2 ? gw2->output() : "") +
           "\netcd m0:\n" + etcd.output(0);
  }
  int connectionsOf(const char* server) const { return balancer->connections("gateways", server); }
  bool waitForConnections(const char* server, int count) const {
    return balancer->waitForConnections("gateways", server, count);
  }
  // A gateway's /healthz and its registry gauge, on its metrics listener.
  std::pair<simpleAnswer, std::string> healthOf(const networkNamespace& ns) const {
    const simpleAnswer health = simpleRequestTo(ns.address(), metricsPort, "GET", "/healthz");
    const std::string metrics = simpleRequestTo(ns.address(), metricsPort, "GET", "/metrics").body;
    const std::size_t at = metrics.find("\nsensorgate_registry_connected ");
    return {health, at == std::string::npos
                        ? ""
                        : metrics.substr(at + 1, metrics.find('\n', at + 1) - at - 1)};
  }
};

// The system with an administrator logged in on each gateway: a on A (gw1), b on B (gw2).
class SystemHa : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.ready()) << s.output();
    ASSERT_TRUE(a.login());
    ASSERT_TRUE(b.login());
  }

  haSystem s;
  adminPage a{s.ns1}, b{s.ns2};
};

TEST_F(SystemHa, ChangesMadeOnOneGatewayAreSeenOnTheOtherAndNeverBothWinOnOneRead) {
  // Registered through A's page, decoded by B.
  const pageReply registered = a.setBoard(42, keyNumbered(0));
  ASSERT_EQ(registered.status, 200) << registered.body;
  const auto took = decodesWithin(*s.gw2, s.ns2.address(), 42, keyNumbered(0), 1s);
  ASSERT_TRUE(took) << s.output();
  std::printf("registered on A, decoded by B after %lld ms\n",
              static_cast<long long>(took->count()));

  // The same board changed on A and on B at once, round after round. What guards a change is
  // the transaction's condition on the revision its gateway read: etcd refuses the second of two
  // made on one read (409), while a second one made once its gateway had the first's result is
  // made on top of it. Each answer 200 is thus one write in etcd, the record's version says how
  // many there were, and a 409 wrote nothing.
  // The last rounds freeze B while A's change is made: B's request and the watch's news of A's
  // change then wait side by side in B's sockets, and B may take its request first, on a read
  // it knows to be old only through etcd's refusal.
  constexpr int rounds = 8, frozenRounds = 2;
  int aWon = 0, bWon = 0, both = 0;
  for (int round = 1; round <= rounds + frozenRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string keyA = keyNumbered(2 * round), keyB = keyNumbered(2 * round + 1);
    const std::optional<etcdBoard> before = boardInEtcd(s.etcd, 42);
    ASSERT_TRUE(before);
    pageReply onA, onB;
    if (round > rounds) {
      s.gw2->process->signal(SIGSTOP);
      std::thread viaB([&] { onB = b.setBoard(42, keyB); });
      std::this_thread::sleep_for(200ms);
      onA = a.setBoard(42, keyA);
      s.gw2->process->signal(SIGCONT);
      viaB.join();
      EXPECT_EQ(onA.status, 200) << onA.body;
    } else {
      std::latch go(2);
      std::thread viaA([&] {
        go.arrive_and_wait();
        onA = a.setBoard(42, keyA);
      });
      go.arrive_and_wait();
      onB = b.setBoard(42, keyB);
      viaA.join();
    }

    for (const pageReply* answer : {&onA, &onB}) {
      EXPECT_TRUE(answer->status == 200 || answer->status == 409) << answer->status;
      if (answer->status == 409) {
        EXPECT_NE(answer->body.find(changedMeanwhile), std::string::npos) << answer->body;
      }
    }
    const int made = (onA.status == 200) + (onB.status == 200);
    ASSERT_GE(made, 1) << "one of two changes of one record must win";
    const std::optional<etcdBoard> after = boardInEtcd(s.etcd, 42);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->version, before->version + made);
    if (made == 1) {
      EXPECT_EQ(after->key16, toHex(onA.status == 200 ? keyA : keyB));
      (onA.status == 200 ? aWon : bWon)++;
    } else {
      // Both made, one on top of the other: the record just before the last write is the
      // other's.
      ++both;
      const std::optional<etcdBoard> between = boardInEtcd(s.etcd, 42, after->modRevision - 1);
      ASSERT_TRUE(between);
      EXPECT_EQ(between->key16, toHex(after->key16 == toHex(keyA) ? keyB : keyA));
    }
    // Both gateways agree with etcd once the watch has brought the change.
    bool agree = false;
    for (auto deadline = std::chrono::steady_clock::now() + 1s;
         !agree && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
      agree = a.keyOf(42) == after->key16 && b.keyOf(42) == after->key16;
    EXPECT_TRUE(agree) << a.keyOf(42) << " " << b.keyOf(42) << " " << after->key16;
  }
  std::printf(
      "concurrent changes of one board, %d rounds (the last %d with B frozen): A alone won %d, "
      "B alone won %d, both made one after the other %d\n",
      rounds + frozenRounds, frozenRounds, aWon, bWon, both);
}

TEST_F(SystemHa, BoardsGoOnThroughTheEtcdLeadersStopEtcdsLossAndAGatewaysCrash) {
  ASSERT_EQ(a.setBoard(42, keyNumbered(1)).status, 200);

  std::vector<boardRun> boards;
  boards.reserve(fleet.size());
  for (std::uint16_t id : fleet) boards.emplace_back(id, fleetKey, 20, 0, true);
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       s.connectionsOf("gw1") + s.connectionsOf("gw2") < static_cast<int>(fleet.size()) &&
       std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  ASSERT_GT(s.connectionsOf("gw1"), 0) << "the board IDs must be spread over both gateways";
  ASSERT_GT(s.connectionsOf("gw2"), 0);

  {
    SCOPED_TRACE("the etcd leader stops");
    const int leader = s.etcd.leader();
    ASSERT_GE(leader, 0);
    s.etcd.stop(leader);
    EXPECT_TRUE(decodesWithin(*s.gw1, s.ns1.address(), 42, keyNumbered(1), 2s)) << s.output();
    EXPECT_TRUE(decodesWithin(*s.gw2, s.ns2.address(), 42, keyNumbered(1), 2s)) << s.output();
    // A change through the page is made once the others have elected a leader.
    pageReply changed;
    int tries = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 15s;
         changed.status != 200 && std::chrono::steady_clock::now() < deadline; ++tries) {
      if (tries > 0) std::this_thread::sleep_for(200ms);
      changed = b.setBoard(43, keyNumbered(43));
    }
    ASSERT_EQ(changed.status, 200) << changed.body;
    std::printf("etcd leader m%d stopped: a change through B made at try %d\n", leader, tries);
    EXPECT_TRUE(decodesWithin(*s.gw1, s.ns1.address(), 43, keyNumbered(43), 1s)) << s.output();
    ASSERT_TRUE(s.etcd.start(leader)) << s.etcd.output(leader);
  }
  {
    SCOPED_TRACE("every etcd member away");
    for (int i = 0; i < s.etcd.size(); ++i) s.etcd.stop(i);
    ASSERT_TRUE(s.gw1->waitForOutput("Lost etcd: ")) << s.output();
    ASSERT_TRUE(s.gw2->waitForOutput("Lost etcd: ")) << s.output();
    EXPECT_TRUE(decodesWithin(*s.gw1, s.ns1.address(), 43, keyNumbered(43), 2s)) << s.output();
    EXPECT_TRUE(decodesWithin(*s.gw2, s.ns2.address(), 42, keyNumbered(1), 2s)) << s.output();
    const pageReply refused = a.setBoard(44, keyNumbered(44));
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.find(etcdAway), std::string::npos) << refused.body;
    EXPECT_EQ(a.keyOf(44), "");
    for (const networkNamespace* ns : {&s.ns1, &s.ns2}) {
      const auto [health, gauge] = s.healthOf(*ns);
      // Still serving its boards: the balancer keeps them there.
      EXPECT_EQ(health.status, 200) << ns->address();
      EXPECT_NE(health.body.find("the registry's etcd is away"), std::string::npos) << health.body;
      EXPECT_EQ(gauge, "sensorgate_registry_connected 0") << ns->address();
    }

    ASSERT_TRUE(s.etcd.startStopped()) << s.etcd.output(0);
    ASSERT_TRUE(s.gw1->waitForOutput("etcd is back")) << s.output();
    ASSERT_TRUE(s.gw2->waitForOutput("etcd is back")) << s.output();
    const pageReply made = a.setBoard(44, keyNumbered(44));
    EXPECT_EQ(made.status, 200) << made.body;
    EXPECT_TRUE(decodesWithin(*s.gw2, s.ns2.address(), 44, keyNumbered(44), 1s)) << s.output();
    for (std::uint16_t id : {42, 43, 44}) {
      const std::optional<etcdBoard> kept = boardInEtcd(s.etcd, id);
      ASSERT_TRUE(kept);
      EXPECT_EQ(a.keyOf(id), kept->key16) << id;
      EXPECT_EQ(b.keyOf(id), kept->key16) << id;
    }
    for (const networkNamespace* ns : {&s.ns1, &s.ns2}) {
      const auto [health, gauge] = s.healthOf(*ns);
      EXPECT_EQ(health.body, "ok\n") << ns->address();
      EXPECT_EQ(gauge, "sensorgate_registry_connected 1") << ns->address();
    }
  }
  const int onKilled = s.connectionsOf("gw1");
  std::size_t inSockets = 0;
  {
    SCOPED_TRACE("kill -9 of gateway A");
    inSockets = killHoldingFrames(*s.gw1->process, boards,
                                  [&] { EXPECT_TRUE(s.waitForConnections("gw1", 0)); });
    EXPECT_TRUE(s.balancer->waitForServerStatus("gateways", "gw1", "DOWN"));
    EXPECT_TRUE(s.waitForConnections("gw2", static_cast<int>(fleet.size())));
    std::this_thread::sleep_for(300ms);
    // What it had decoded is in its journal, sent at its next start.
    ASSERT_TRUE(s.gw1->restart()) << s.gw1->output();
  }
  const fleetCount count = finishFleet(boards, s.db);
  std::printf(
      "whole run: %ld readings sent, %ld stored, %ld lost, %zu in the killed gateway's sockets "
      "(%d of %zu boards on it), %ld reconnections\n",
      count.sent, count.stored, count.sent - count.stored, inSockets, onKilled, fleet.size(),
      count.reconnections);
  EXPECT_GT(count.sent, 0);
  EXPECT_LE(count.sent - count.stored, static_cast<long>(inSockets));
  EXPECT_EQ(count.reconnections, onKilled);
}

}  // namespace
