#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "server/config/configjson.h"
#include "server/config/etcd.h"
#include "server/config/etcdregistry.h"
#include "server/config/lastseen.h"
#include "server/utils/encoding.h"
#include "server/utils/timefmt.h"
#include "tests/support/etcd.h"
#include "tests/support/influx.h"
#include "tests/support/sensorgate.h"

namespace {

constexpr std::uint16_t metricsPort = 9102;
const std::string prefix = "/sg";
const std::string key7("0123456789abcdef", 16);
const std::string key8(32, 'e');

std::shared_ptr<configBoard> board(std::uint16_t id, const std::string& key) {
  return std::make_shared<configBoard>(configBoard{id, key, toHex(key), zeroTime, false});
}

// Puts every record of c into the cluster, as an import would.
void putRegistry(const etcdCluster& cluster, const configMain& c) {
  for (const auto& [k, v] : registryToKeys(c, prefix)) ASSERT_TRUE(cluster.put(k, v));
}

bool putBoard(const etcdCluster& cluster, std::uint16_t id, const std::string& key) {
  std::string value;
  appendBoardRecord(value, *board(id, key));
  return cluster.put(registryBoardKey(prefix, id), value);
}

bool deleteKeyVia(const etcdCluster& cluster, const std::string& key, int via) {
  return cluster.post(via, "/v3/kv/deleterange", "{\"key\":\"" + base64Encode(key) + "\"}")
             .status == 200;
}

bool deleteKey(const etcdCluster& cluster, const std::string& key) {
  return deleteKeyVia(cluster, key, 0);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

sensorgateOptions onEtcd(const etcdCluster& cluster) {
  sensorgateOptions options;
  options.configJson.reset();
  options.env.emplace_back("SENSORGATE_REGISTRY", cluster.url(prefix));
  options.env.emplace_back("SENSORGATE_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort));
  return options;
}

configMain registryWithBoard7() {
  configMain c;
  c.Admins.emplace("admin", configAdmin{"admin", fixtureHash(testAdminPassword)});
  c.Boards.emplace(7, board(7, key7));
  c.Secret = "shared-secret-of-the-fleet";
  return c;
}

TEST(RegistryOnEtcd, BoardsFollowChangesMadeInEtcdWithinASecond) {
  etcdCluster cluster(1);
  ASSERT_TRUE(cluster.ready());
  putRegistry(cluster, registryWithBoard7());
  sensorgateProcess server(onEtcd(cluster));
  ASSERT_TRUE(server.ready) << server.output();
  EXPECT_NE(server.output().find("Registry read from etcd at /sg: 1 accounts, 1 boards"),
            std::string::npos)
      << server.output();
  ASSERT_TRUE(decodesWithin(server, "127.0.0.1", 7, key7, 2s)) << server.output();

  // Registered elsewhere: the next lookup of this gateway sees it within a second.
  ASSERT_TRUE(putBoard(cluster, 8, key8));
  auto took = decodesWithin(server, "127.0.0.1", 8, key8, 1s);
  ASSERT_TRUE(took) << server.output();

  ASSERT_TRUE(deleteKey(cluster, registryBoardKey(prefix, 7)));
  const auto deleted = std::chrono::steady_clock::now();
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() - deleted < 1s) {
    uniqueFd fd = connectTcp("127.0.0.1", 9000);
    ASSERT_TRUE(fd && sendAll(fd.get(), buildFrame(7, key7, boardPlaintext(1, 1))));
    refused = server.waitForOutput("Connection with ID 7 is not registerd\n", 50ms);
  }
  EXPECT_TRUE(refused) << server.output();

  // config.json is not the registry here: never made, never written.
  struct stat st {};
  EXPECT_NE(::stat(server.dir.file("config.json").c_str(), &st), 0);
  // The local copy follows within its interval.
  std::this_thread::sleep_for(1500ms);
  const std::string cache = readFile(server.dir.file("registry-cache.json"));
  EXPECT_NE(cache.find("\"8\":{\"ID\":8"), std::string::npos) << cache;
  EXPECT_EQ(cache.find("\"7\":{\"ID\":7"), std::string::npos) << cache;
  EXPECT_NE(cache.find("shared-secret-of-the-fleet"), std::string::npos) << cache;

  // A change through the page is a transaction in etcd: the board is there for every gateway,
  // and this one decodes it.
  tempDir jar;
  webGet(jar, "/login", {"username=admin", std::string("password=") + testAdminPassword});
  const std::string answer =
      webGet(jar, "/admin/board", {"id=42", "keysize=128", "key=" + toHex(key7)});
  EXPECT_NE(answer.find("\"ID\":42"), std::string::npos) << answer;
  EXPECT_NE(cluster
                .post(0, "/v3/kv/range",
                      "{\"key\":\"" + base64Encode(registryBoardKey(prefix, 42)) + "\"}")
                .body.find("\"kvs\""),
            std::string::npos);
  ASSERT_TRUE(decodesWithin(server, "127.0.0.1", 42, key7, 1s)) << server.output();
  // A deletion through the page goes from etcd too.
  webGet(jar, "/admin/board/42", {}, "DELETE");
  EXPECT_EQ(cluster
                .post(0, "/v3/kv/range",
                      "{\"key\":\"" + base64Encode(registryBoardKey(prefix, 42)) + "\"}")
                .body.find("\"kvs\""),
            std::string::npos);
}

// The value of key in the cluster, if it has one.
std::optional<std::string> valueOf(const etcdCluster& cluster, const std::string& key) {
  const auto reply = cluster.post(0, "/v3/kv/range", "{\"key\":\"" + base64Encode(key) + "\"}");
  etcdRange range;
  if (reply.status != 200 || decodeRangeAnswer(reply.body, range) || range.Kvs.empty())
    return std::nullopt;
  return range.Kvs.front().Value;
}

bool valueHoldsWithin(const etcdCluster& cluster, const std::string& key, const std::string& needle,
                      std::chrono::milliseconds limit) {
  const auto began = std::chrono::steady_clock::now();
  do {
    if (valueOf(cluster, key).value_or("").find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() - began < limit);
  return false;
}

// Whether the configuration view and the board view both show the text within the limit.
bool viewsShowWithin(const tempDir& jar, const std::string& text, std::chrono::milliseconds limit) {
  const auto began = std::chrono::steady_clock::now();
  do {
    if (webGet(jar, "/admin/config").find(text) != std::string::npos &&
        webGet(jar, "/admin/boards").find(text) != std::string::npos)
      return true;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() - began < limit);
  return false;
}

TEST(RegistryOnEtcd, LastSeenIsEachGatewaysOwnInEtcdAndEveryViewShowsTheLatest) {
  etcdCluster cluster(1);
  ASSERT_TRUE(cluster.ready());
  configMain registry = registryWithBoard7();
  registry.Boards.emplace(8, board(8, key8));
  putRegistry(cluster, registry);
  const std::string mine = lastSeenKey(prefix, "gw-a", 0);
  const std::string theirs = lastSeenKey(prefix, "gw-b", 0);
  sensorgateOptions options = onEtcd(cluster);
  options.env.emplace_back("SENSORGATE_GATEWAY_NAME", "gw-a");
  options.env.emplace_back("SENSORGATE_LASTSEEN_INTERVAL", "1");
  {
    sensorgateProcess a(options);
    ASSERT_TRUE(a.ready) << a.output();
    ASSERT_TRUE(decodesWithin(a, "127.0.0.1", 7, key7, 2s)) << a.output();
    EXPECT_TRUE(valueHoldsWithin(cluster, mine, "7 ", 3s)) << a.output();
    EXPECT_FALSE(valueOf(cluster, mine)->find("8 ") != std::string::npos) << "8 was never seen";

    // Another gateway saw both boards later: every view here shows its times.
    ASSERT_TRUE(cluster.put(theirs, "7 2090-01-01T00:00:00Z\n8 2090-01-02T00:00:00Z\n"));
    tempDir jar;
    webGet(jar, "/login", {"username=admin", std::string("password=") + testAdminPassword});
    EXPECT_TRUE(viewsShowWithin(jar, "2090-01-01T00:00:00Z", 2s));
    EXPECT_TRUE(viewsShowWithin(jar, "2090-01-02T00:00:00Z", 2s));
    // This gateway writes what it saw itself, not what it was told.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(valueOf(cluster, mine)->find("2090"), std::string::npos) << *valueOf(cluster, mine);
    a.process->signal(SIGTERM);
    EXPECT_EQ(a.process->wait(15s), 0) << a.output();
  }

  // A fresh directory: no local copy, so what the next run of gw-a shows comes from its keys.
  ASSERT_TRUE(deleteKey(cluster, theirs));
  const std::string written = valueOf(cluster, mine).value_or("");
  ASSERT_EQ(written.rfind("7 ", 0), 0u) << written;
  const std::string seen7 = written.substr(2, written.find('\n') - 2);
  options.env.back().second = "3600";
  sensorgateProcess again(options);
  ASSERT_TRUE(again.ready) << again.output();
  tempDir jar;
  webGet(jar, "/login", {"username=admin", std::string("password=") + testAdminPassword});
  EXPECT_TRUE(viewsShowWithin(jar, seen7, 1s)) << seen7;
  // No interval's write comes within the hour: only the graceful stop writes board 8.
  ASSERT_TRUE(decodesWithin(again, "127.0.0.1", 8, key8, 2s)) << again.output();
  EXPECT_EQ(valueOf(cluster, mine), written);
  again.process->signal(SIGTERM);
  EXPECT_EQ(again.process->wait(15s), 0) << again.output();
  const std::string stopped = valueOf(cluster, mine).value_or("");
  EXPECT_EQ(stopped.rfind(written, 0), 0u) << stopped;
  EXPECT_NE(stopped.find("\n8 "), std::string::npos) << stopped;
}

std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

TEST(RegistryOnEtcd, LastSeenThatEtcdCouldNotTakeIsKeptLocallyAndWrittenOnceBack) {
  etcdCluster cluster(1);
  ASSERT_TRUE(cluster.ready());
  putRegistry(cluster, registryWithBoard7());
  const std::string mine = lastSeenKey(prefix, "gw-a", 0);
  sensorgateOptions options = onEtcd(cluster);
  options.env.emplace_back("SENSORGATE_GATEWAY_NAME", "gw-a");
  options.env.emplace_back("SENSORGATE_LASTSEEN_INTERVAL", "1");
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();
  ASSERT_TRUE(decodesWithin(server, "127.0.0.1", 7, key7, 2s)) << server.output();
  ASSERT_TRUE(valueHoldsWithin(cluster, mine, "7 ", 3s)) << server.output();
  const std::string before = valueOf(cluster, mine).value_or("");

  cluster.stop(0);
  ASSERT_TRUE(server.waitForOutput("Lost etcd")) << server.output();
  ASSERT_TRUE(decodesWithin(server, "127.0.0.1", 7, key7, 2s)) << server.output();
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(countOf(server.output(), "Failed to write LastSeen to etcd: "), 1u) << server.output();
  server.process->signal(SIGTERM);
  EXPECT_EQ(server.process->wait(15s), 0) << server.output();
  EXPECT_NE(server.output().find("LastSeen not written to etcd at the stop: etcd is away; "
                                 "registry-cache.json keeps them"),
            std::string::npos)
      << server.output();
  configMain kept;
  ASSERT_FALSE(decodeConfig(kept, readFile(server.dir.file("registry-cache.json"))));
  const std::string seen = formatRFC3339(kept.Boards.at(7)->LastSeen);
  ASSERT_NE(before, "7 " + seen + "\n") << "the frame while etcd was away is later";

  // Back with etcd, whose key holds the earlier time: the local copy's later one is shown and
  // written.
  ASSERT_TRUE(cluster.start(0));
  ASSERT_TRUE(server.restart()) << server.output();
  tempDir jar;
  webGet(jar, "/login", {"username=admin", std::string("password=") + testAdminPassword});
  EXPECT_TRUE(viewsShowWithin(jar, seen, 1s)) << seen;
  EXPECT_TRUE(valueHoldsWithin(cluster, mine, "7 " + seen + "\n", 3s)) << server.output();
}

TEST(RegistryOnEtcd, EtcdAwayBoardsGoOnAndEverythingCatchesUp) {
  etcdCluster cluster(1);
  ASSERT_TRUE(cluster.ready());
  putRegistry(cluster, registryWithBoard7());
  sensorgateProcess server(onEtcd(cluster));
  ASSERT_TRUE(server.ready) << server.output();
  ASSERT_TRUE(server.waitForOutput("Metrics ready")) << server.output();
  EXPECT_NE(
      simpleRequest(metricsPort, "GET", "/metrics").body.find("sensorgate_registry_connected 1"),
      std::string::npos);

  cluster.stop(0);
  ASSERT_TRUE(server.waitForOutput("Lost etcd: ", 10s)) << server.output();
  ASSERT_TRUE(decodesWithin(server, "127.0.0.1", 7, key7, 2s)) << server.output();
  // A change cannot be made while etcd is away, and the page is told so; nothing is kept here.
  {
    tempDir jar;
    webGet(jar, "/login", {"username=admin", std::string("password=") + testAdminPassword});
    const std::string refused =
        webGet(jar, "/admin/board", {"id=43", "keysize=128", "key=" + toHex(key7)});
    EXPECT_NE(refused.find("The registry's etcd cannot be reached: nothing was changed"),
              std::string::npos)
        << refused;
    EXPECT_EQ(webGet(jar, "/admin/config").find("\"ID\":43"), std::string::npos);
  }
  simpleAnswer health = simpleRequest(metricsPort, "GET", "/healthz");
  // Still serving its boards: a balancer keeps sending them here.
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find("the registry's etcd is away"), std::string::npos) << health.body;
  EXPECT_NE(
      simpleRequest(metricsPort, "GET", "/metrics").body.find("sensorgate_registry_connected 0"),
      std::string::npos);

  ASSERT_TRUE(cluster.start(0));
  ASSERT_TRUE(server.waitForOutput("etcd is back", 10s)) << server.output();
  ASSERT_TRUE(putBoard(cluster, 8, key8));
  ASSERT_TRUE(decodesWithin(server, "127.0.0.1", 8, key8, 1s)) << server.output();
  EXPECT_EQ(countOf(server.output(), "Lost etcd: "), 1u) << server.output();
  EXPECT_EQ(countOf(server.output(), "etcd is back"), 1u) << server.output();
  EXPECT_EQ(simpleRequest(metricsPort, "GET", "/healthz").body, "ok\n");

  // A start without etcd serves what the gateway last saw.
  std::this_thread::sleep_for(1500ms);
  cluster.stop(0);
  ASSERT_TRUE(server.restart()) << server.output();
  EXPECT_NE(server.output().find("Serving the registry last read from etcd"), std::string::npos)
      << server.output();
  ASSERT_TRUE(decodesWithin(server, "127.0.0.1", 8, key8, 2s)) << server.output();
  ASSERT_TRUE(decodesWithin(server, "127.0.0.1", 7, key7, 2s)) << server.output();

  // Once etcd is back, what went meanwhile goes here too.
  ASSERT_TRUE(cluster.start(0));
  ASSERT_TRUE(deleteKey(cluster, registryBoardKey(prefix, 7)));
  ASSERT_TRUE(server.waitForOutput("etcd is back", 10s)) << server.output();
  bool refused = false;
  for (int i = 0; i < 20 && !refused; ++i) {
    uniqueFd fd = connectTcp("127.0.0.1", 9000);
    ASSERT_TRUE(fd && sendAll(fd.get(), buildFrame(7, key7, boardPlaintext(1, 1))));
    refused = server.waitForOutput("Connection with ID 7 is not registerd\n", 100ms);
  }
  EXPECT_TRUE(refused) << server.output();
}

TEST(RegistryOnEtcd, OneOfThreeMembersAwayIsNoLossOfEtcd) {
  etcdCluster cluster(3);
  ASSERT_TRUE(cluster.ready()) << cluster.output(0);
  putRegistry(cluster, registryWithBoard7());
  sensorgateProcess server(onEtcd(cluster));
  ASSERT_TRUE(server.ready) << server.output();
  ASSERT_TRUE(decodesWithin(server, "127.0.0.1", 7, key7, 2s)) << server.output();

  // The member the gateway watches through goes; a change made through another still arrives.
  cluster.stop(0);
  std::string value;
  appendBoardRecord(value, *board(8, key8));
  // A leader that went with it is elected anew within a second or so.
  bool put = false;
  for (int i = 0; i < 50 && !put; ++i) {
    put = cluster.put(registryBoardKey(prefix, 8), value, 1);
    if (!put) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(put);
  ASSERT_TRUE(decodesWithin(server, "127.0.0.1", 8, key8, 2s)) << server.output();
  EXPECT_EQ(server.output().find("Lost etcd"), std::string::npos) << server.output();
}

TEST(RegistryOnEtcd, ChangesCompactedAwayWhileItWasCutOffAreReadAgain) {
  etcdCluster cluster(3);
  ASSERT_TRUE(cluster.ready()) << cluster.output(0);
  putRegistry(cluster, registryWithBoard7());
  // This gateway reaches member 0 only; the others go on without it.
  sensorgateOptions options = onEtcd(cluster);
  options.env[0].second = "etcd://" + cluster.endpoint(0) + prefix;
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();
  ASSERT_TRUE(decodesWithin(server, "127.0.0.1", 7, key7, 2s)) << server.output();

  cluster.stop(0);
  ASSERT_TRUE(server.waitForOutput("Lost etcd: ", 10s)) << server.output();
  bool changed = false;
  for (int i = 0; i < 50 && !changed; ++i) {
    changed = deleteKeyVia(cluster, registryBoardKey(prefix, 7), 1);
    if (!changed) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(changed);
  std::string value;
  appendBoardRecord(value, *board(8, key8));
  ASSERT_TRUE(cluster.put(registryBoardKey(prefix, 8), value, 1));
  // Nothing of what happened meanwhile can be watched any more.
  ASSERT_TRUE(cluster.put("/elsewhere", "x", 1));
  const std::string range = cluster.post(1, "/v3/kv/range", R"({"key":"L2Vsc2V3aGVyZQ=="})").body;
  const std::size_t at = range.find("\"revision\":\"");
  ASSERT_NE(at, std::string::npos) << range;
  const std::int64_t revision = std::stoll(range.substr(at + 12));
  ASSERT_EQ(
      cluster.post(1, "/v3/kv/compaction", "{\"revision\":\"" + std::to_string(revision) + "\"}")
          .status,
      200);

  ASSERT_TRUE(cluster.start(0)) << cluster.output(0);
  ASSERT_TRUE(server.waitForOutput("etcd is back", 10s)) << server.output();
  ASSERT_TRUE(decodesWithin(server, "127.0.0.1", 8, key8, 3s)) << server.output();
  EXPECT_NE(server.output().find("is compacted): reading it again"), std::string::npos)
      << server.output();
  bool refused = false;
  for (int i = 0; i < 20 && !refused; ++i) {
    uniqueFd fd = connectTcp("127.0.0.1", 9000);
    ASSERT_TRUE(fd && sendAll(fd.get(), buildFrame(7, key7, boardPlaintext(1, 1))));
    refused = server.waitForOutput("Connection with ID 7 is not registerd\n", 100ms);
  }
  EXPECT_TRUE(refused) << server.output();
}

TEST(RegistryOnEtcd, NoEtcdAndNoLocalCopyEndsTheStart) {
  sensorgateOptions options;
  options.configJson.reset();
  options.env.emplace_back("SENSORGATE_REGISTRY", "etcd://127.0.0.1:1/sg");
  options.waitForDeviceLink = false;
  options.waitForWeb = false;
  sensorgateProcess server(options);
  EXPECT_EQ(server.process->wait(20s), 1);
  EXPECT_NE(server.output().find("No registry to serve: etcd is away and there is no local copy"),
            std::string::npos)
      << server.output();
}

}  // namespace
