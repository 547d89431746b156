#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "server/config/etcdclient.h"
#include "tests/support/etcd.h"
#include "tests/support/fakehttp.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> task) {
  std::future<T> result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

etcdSettings settingsFor(std::vector<std::string> endpoints) {
  etcdSettings s;
  s.Target.Endpoints = std::move(endpoints);
  s.Target.Prefix = "/t";
  s.Limit = 2s;
  return s;
}

// One etcd for the whole suite: starting one costs about a second.
class EtcdClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster = new etcdCluster(1); }
  static void TearDownTestSuite() {
    delete cluster;
    cluster = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(cluster->ready()) << cluster->output(0); }

  static etcdCluster* cluster;
  asio::io_context io;
};
etcdCluster* EtcdClientTest::cluster = nullptr;

TEST_F(EtcdClientTest, ReadsAPrefixInPagesWithoutItsNeighbours) {
  for (const char* key :
       {"/pages/a", "/pages/b", "/pages/c", "/pages/d", "/pages/e", "/pages0", "/page", "/pages"})
    ASSERT_TRUE(cluster->put(key, std::string("value of ") + key));
  etcdSettings s = settingsFor({cluster->endpoint(0)});
  s.PageSize = 2;
  etcdClient client(s);
  etcdSnapshot snapshot = runOn(io, client.readPrefix("/pages/"));
  ASSERT_FALSE(snapshot.Error) << *snapshot.Error;
  std::vector<std::string> keys;
  for (const etcdKeyValue& kv : snapshot.Kvs) {
    keys.push_back(kv.Key);
    EXPECT_EQ(kv.Value, "value of " + kv.Key);
    EXPECT_GT(kv.ModRevision, 0);
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"/pages/a", "/pages/b", "/pages/c", "/pages/d", "/pages/e"}));
  EXPECT_GE(snapshot.Revision, snapshot.Kvs.back().ModRevision);

  etcdSnapshot empty = runOn(io, client.readPrefix("/nothing/"));
  ASSERT_FALSE(empty.Error);
  EXPECT_TRUE(empty.Kvs.empty());
  EXPECT_GT(empty.Revision, 0);
}

TEST_F(EtcdClientTest, TxnWritesOnlyWhenTheRevisionsReadStillHold) {
  etcdClient client(settingsFor({cluster->endpoint(0)}));
  // Created only while absent.
  etcdTxnOutcome created =
      runOn(io, client.txn({{"/txn/a", 0}}, {{"/txn/a", "1"}, {"/txn/b", "2"}}));
  ASSERT_FALSE(created.Error) << *created.Error;
  EXPECT_TRUE(created.Result.Succeeded);
  etcdTxnOutcome again = runOn(io, client.txn({{"/txn/a", 0}}, {{"/txn/a", "lost"}}));
  ASSERT_FALSE(again.Error);
  EXPECT_FALSE(again.Result.Succeeded);

  const std::int64_t rev = created.Result.Revision;
  // Two writers that read the same revision: the first wins, the second is told.
  etcdTxnOutcome first =
      runOn(io, client.txn({{"/txn/a", rev}}, {{"/txn/a", "first"}, {"/txn/b", std::nullopt}}));
  etcdTxnOutcome second = runOn(io, client.txn({{"/txn/a", rev}}, {{"/txn/a", "second"}}));
  ASSERT_FALSE(first.Error);
  ASSERT_FALSE(second.Error);
  EXPECT_TRUE(first.Result.Succeeded);
  EXPECT_FALSE(second.Result.Succeeded);

  etcdSnapshot now = runOn(io, client.readPrefix("/txn/"));
  ASSERT_EQ(now.Kvs.size(), 1u);
  EXPECT_EQ(now.Kvs[0].Value, "first");

  // etcd refuses a txn that names a key twice: an error, not a lost compare.
  etcdTxnOutcome twice = runOn(io, client.txn({}, {{"/txn/c", "1"}, {"/txn/c", "2"}}));
  ASSERT_TRUE(twice.Error);
  EXPECT_NE(twice.Error->find("duplicate key"), std::string::npos) << *twice.Error;
}

TEST_F(EtcdClientTest, WatchSeesLiveChangesThenIdlesWithTheNextRevision) {
  etcdClient client(settingsFor({cluster->endpoint(0)}));
  etcdSnapshot start = runOn(io, client.readPrefix("/watch/"));
  ASSERT_FALSE(start.Error);

  std::vector<etcdWatchEvent> seen;
  auto collect = [&](const etcdWatchMessage& m) {
    for (const etcdWatchEvent& e : m.Events) seen.push_back(e);
  };
  // The changes come while the watch is open.
  auto change = [&]() -> asio::awaitable<void> {
    asio::steady_timer wait(io, 200ms);
    co_await wait.async_wait(asio::use_awaitable);
    // Named, not temporaries inside co_await: GCC 12 destroys those twice.
    std::vector<etcdWrite> puts = {{"/watch/a", "1"}, {"/watch/b", "2"}};
    std::vector<etcdWrite> more = {{"/watch/a", std::nullopt}, {"/other", "x"}};
    std::vector<etcdCompare> none, noneAgain;
    co_await client.txn(std::move(none), std::move(puts));
    co_await client.txn(std::move(noneAgain), std::move(more));
  };
  asio::co_spawn(io, change(), asio::detached);
  etcdWatchEnd end = runOn(io, client.watch("/watch/", start.Revision + 1, 1s, collect));
  ASSERT_FALSE(end.Error) << *end.Error;
  EXPECT_TRUE(end.Idle);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Kv.Key, "/watch/a");
  EXPECT_EQ(seen[1].Kv.Value, "2");
  EXPECT_TRUE(seen[2].Deleted);
  EXPECT_EQ(seen[2].Kv.Key, "/watch/a");
  EXPECT_EQ(end.Next, seen[2].Kv.ModRevision + 1);

  // Resuming from Next misses nothing and repeats nothing.
  seen.clear();
  ASSERT_TRUE(cluster->put("/watch/c", "3"));
  end = runOn(io, client.watch("/watch/", end.Next, 300ms, collect));
  ASSERT_FALSE(end.Error);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Kv.Key, "/watch/c");
}

TEST_F(EtcdClientTest, WatchFromACompactedRevisionAsksForAFullRead) {
  etcdClient client(settingsFor({cluster->endpoint(0)}));
  ASSERT_TRUE(cluster->put("/compact/a", "1"));
  ASSERT_TRUE(cluster->put("/compact/a", "2"));
  etcdSnapshot now = runOn(io, client.readPrefix("/compact/"));
  ASSERT_TRUE(cluster->compact(now.Revision));
  auto ignore = [](const etcdWatchMessage&) {};
  etcdWatchEnd end = runOn(io, client.watch("/compact/", now.Revision - 1, 1s, ignore));
  EXPECT_FALSE(end.Error);
  EXPECT_TRUE(end.Compacted);
  EXPECT_FALSE(end.Unusable);
}

TEST_F(EtcdClientTest, FailsOverPastMembersThatAreDownOrSilent) {
  // A listener that never accepts: the kernel completes the handshake, nobody answers.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string silentEndpoint = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  const std::string downEndpoint = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  etcdSettings s = settingsFor({downEndpoint, silentEndpoint, cluster->endpoint(0)});
  s.Limit = 300ms;
  etcdClient client(s);
  ASSERT_TRUE(cluster->put("/failover/a", "1"));
  etcdSnapshot got = runOn(io, client.readPrefix("/failover/"));
  ASSERT_FALSE(got.Error) << *got.Error;
  EXPECT_EQ(got.Kvs.size(), 1u);

  // A member that answers but cannot serve (no leader) is passed over too.
  fakeHttpServer leaderless([](const fakeRequest&, std::size_t) {
    return fakeAnswer{503, {}, R"({"error":"etcdserver: no leader","code":14})"};
  });
  etcdClient past(settingsFor({leaderless.address(), cluster->endpoint(0)}));
  etcdSnapshot served = runOn(io, past.readPrefix("/failover/"));
  ASSERT_FALSE(served.Error) << *served.Error;
  EXPECT_EQ(served.Kvs.size(), 1u);
  EXPECT_EQ(leaderless.requests().size(), 1u);
  auto ignoreAll = [](const etcdWatchMessage&) {};
  etcdClient watcher(settingsFor({leaderless.address(), cluster->endpoint(0)}));
  etcdWatchEnd watched = runOn(io, watcher.watch("/failover/", got.Revision, 200ms, ignoreAll));
  EXPECT_FALSE(watched.Error) << *watched.Error;
  EXPECT_TRUE(watched.Opened);
  EXPECT_EQ(leaderless.requests().size(), 2u);
  etcdClient only(settingsFor({leaderless.address()}));
  etcdSnapshot refused = runOn(io, only.readPrefix("/failover/"));
  ASSERT_TRUE(refused.Error);
  EXPECT_NE(refused.Error->find("no leader"), std::string::npos) << *refused.Error;

  // Everything away: an error that names a member, within the time limits.
  s.Target.Endpoints.pop_back();
  etcdClient away(s);
  auto began = std::chrono::steady_clock::now();
  etcdSnapshot none = runOn(io, away.readPrefix("/failover/"));
  ASSERT_TRUE(none.Error);
  EXPECT_NE(none.Error->find("127.0.0.1:"), std::string::npos) << *none.Error;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  auto ignore = [](const etcdWatchMessage&) {};
  etcdWatchEnd end = runOn(io, away.watch("/failover/", 1, 1s, ignore));
  EXPECT_TRUE(end.Error);
  EXPECT_FALSE(end.Opened);
  EXPECT_FALSE(end.Unusable);
}

TEST_F(EtcdClientTest, RefusesAnAnswerBeyondItsBound) {
  ASSERT_TRUE(cluster->put("/big/a", std::string(4000, 'x')));
  etcdSettings s = settingsFor({cluster->endpoint(0)});
  const std::int64_t rev = runOn(io, etcdClient(s).readPrefix("/big/")).Kvs.at(0).ModRevision;
  s.MaxAnswer = 1000;
  etcdClient client(s);
  etcdSnapshot got = runOn(io, client.readPrefix("/big/"));
  ASSERT_TRUE(got.Error);
  EXPECT_NE(got.Error->find("larger than 1000"), std::string::npos) << *got.Error;
  std::size_t calls = 0;
  auto count = [&](const etcdWatchMessage&) { ++calls; };
  etcdWatchEnd end = runOn(io, client.watch("/big/", rev, 1s, count));
  ASSERT_TRUE(end.Error);
  EXPECT_NE(end.Error->find("larger than 1000"), std::string::npos) << *end.Error;
  // etcd was there: what to do is read in pages, not wait for it to come back.
  EXPECT_TRUE(end.Opened);
  EXPECT_TRUE(end.Unusable);
  EXPECT_EQ(calls, 0u);
}

// A gateway of our own, writing its watch stream in the pieces given, one chunk each, so that a
// message can be cut anywhere; then it holds the connection until the client ends it.
TEST(EtcdClientWatch, FollowsMessagesAcrossChunksAndStopsAtAnUnreadableOne) {
  const std::vector<std::string> chunks = {
      R"({"result":{"header":{"revision":"5"},"created":true}})"
      "\n"
      R"({"result":{"header":{"revision":"6"},"events":[{"kv":{"key":"L3cvYQ==","mod_revision":"6","value":"MQ=="}}])",
      "}}\n"
      R"({"result":{"events":[{"kv":{"key":"L3cvYg==","mod_revision":"7","value":"Mg=="}}]}})"
      "\n",
      "not json\n",
  };
  asio::io_context side;
  asio::ip::tcp::acceptor acceptor(side, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread gateway([&] {
    asio::ip::tcp::socket socket(side);
    acceptor.accept(socket);
    asio::streambuf request;
    asio::read_until(socket, request, "\r\n\r\n");
    asio::write(socket,
                asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                         "Transfer-Encoding: chunked\r\n\r\n")));
    for (const std::string& chunk : chunks) {
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      asio::write(socket, asio::buffer(size + chunk + "\r\n"));
      std::this_thread::sleep_for(20ms);
    }
    boost::system::error_code ec;
    char byte;
    socket.read_some(asio::buffer(&byte, 1), ec);  // until the client closes
  });
  etcdClient client(settingsFor({"127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())}));
  std::vector<etcdKeyValue> seen;
  auto collect = [&](const etcdWatchMessage& m) {
    for (const etcdWatchEvent& e : m.Events) seen.push_back(e.Kv);
  };
  asio::io_context io;
  etcdWatchEnd end = runOn(io, client.watch("/w/", 6, 5s, collect));
  gateway.join();
  EXPECT_EQ(seen, (std::vector<etcdKeyValue>{{"/w/a", "1", 6}, {"/w/b", "2", 7}}));
  ASSERT_TRUE(end.Error);
  EXPECT_TRUE(end.Opened);
  EXPECT_TRUE(end.Unusable);
  EXPECT_EQ(end.Next, 8);
}

// Its own etcd: authentication, once on, stays on for every client of the member.
TEST(EtcdClientAuth, LogsInAndLogsInAgainWhenTheTokenIsRefused) {
  etcdCluster cluster(1);
  ASSERT_TRUE(cluster.ready());
  ASSERT_EQ(cluster.post(0, "/v3/auth/user/add", R"({"name":"root","password":"pw"})").status, 200);
  ASSERT_EQ(cluster.post(0, "/v3/auth/role/add", R"({"name":"root"})").status, 200);
  ASSERT_EQ(cluster.post(0, "/v3/auth/user/grant", R"({"user":"root","role":"root"})").status, 200);
  ASSERT_EQ(cluster.post(0, "/v3/auth/enable", "{}").status, 200);

  asio::io_context io;
  etcdSettings s = settingsFor({cluster.endpoint(0)});
  etcdClient anonymous(s);
  etcdSnapshot refused = runOn(io, anonymous.readPrefix("/auth/"));
  ASSERT_TRUE(refused.Error);

  s.User = "root";
  s.Password = "bad";
  etcdClient wrong(s);
  etcdTxnOutcome denied = runOn(io, wrong.txn({}, {{"/auth/a", "1"}}));
  ASSERT_TRUE(denied.Error);
  EXPECT_NE(denied.Error->find("refused the user root"), std::string::npos) << *denied.Error;

  s.Password = "pw";
  etcdClient client(s);
  ASSERT_FALSE(runOn(io, client.txn({}, {{"/auth/a", "1"}})).Error);
  // A restarted member knows no token of before.
  cluster.stop(0);
  ASSERT_TRUE(cluster.start(0));
  etcdSnapshot after = runOn(io, client.readPrefix("/auth/"));
  ASSERT_FALSE(after.Error) << *after.Error;
  EXPECT_EQ(after.Kvs.size(), 1u);
}

struct environmentCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> set;
  bool etcd;          // the registry is on etcd
  const char* error;  // part of the refusal; nullptr when the settings are usable
};

TEST(EtcdSettingsFromEnvironment, ReadsTheRegistryAndCredentials) {
  const std::string passwordFile = ::testing::TempDir() + "/etcd-password";
  { std::ofstream(passwordFile) << "s3cret\n"; }
  const std::vector<environmentCase> cases = {
      {"unset: config.json", {}, false, nullptr},
      {"empty: config.json", {{registryVariable, ""}}, false, nullptr},
      {"members and prefix", {{registryVariable, "etcd://a:1,b/sg"}}, true, nullptr},
      {"unusable address", {{registryVariable, "etcd://a:1"}}, false, "SENSORGATE_REGISTRY"},
      {"user and password file",
       {{registryVariable, "etcd://a/sg"},
        {etcdUserVariable, "gw"},
        {etcdPasswordFileVariable, passwordFile.c_str()}},
       true,
       nullptr},
      {"user without password",
       {{registryVariable, "etcd://a/sg"}, {etcdUserVariable, "gw"}},
       false,
       "without"},
      {"password file unreadable",
       {{registryVariable, "etcd://a/sg"},
        {etcdUserVariable, "gw"},
        {etcdPasswordFileVariable, "/nonexistent/pw"}},
       false,
       "cannot read"},
      {"TLS asked for",
       {{registryVariable, "etcd://a/sg"}, {etcdCaVariable, "/ca.pem"}},
       false,
       "TLS"},
  };
  const char* all[] = {registryVariable, etcdUserVariable, etcdPasswordFileVariable,
                       etcdCaVariable,   etcdCertVariable, etcdKeyVariable};
  for (const environmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : all) ::unsetenv(name);
    for (auto [name, value] : c.set) ::setenv(name, value, 1);
    std::optional<etcdSettings> settings;
    errorValue err = etcdSettingsFromEnvironment(settings);
    if (c.error) {
      ASSERT_TRUE(err);
      EXPECT_NE(err->find(c.error), std::string::npos) << *err;
    } else {
      ASSERT_FALSE(err) << *err;
    }
    EXPECT_EQ(settings.has_value(), c.etcd);
    if (settings && !settings->User.empty()) {
      EXPECT_EQ(settings->Password, "s3cret");
    }
  }
  for (const char* name : all) ::unsetenv(name);
}

}  // namespace
