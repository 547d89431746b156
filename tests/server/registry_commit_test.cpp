#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "server/config/configjson.h"
#include "server/config/etcdregistry.h"
#include "server/server/registrymirror.h"
#include "server/utils/encoding.h"
#include "tests/support/etcd.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const std::string prefix = "/sg";

std::shared_ptr<configBoard> board(std::uint16_t id, char fill) {
  std::string key(16, fill);
  return std::make_shared<configBoard>(configBoard{id, key, hexEncode(key), zeroTime, false});
}

// A gateway's registry read from a real etcd, in a working directory of its own (the local copy
// is written there).
class RegistryCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready());
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    configMain start;
    start.Admins.emplace("admin", configAdmin{"admin", "$2a$04$x"});
    start.Boards.emplace(7, board(7, 'a'));
    start.Secret = "s";
    for (const auto& [k, v] : registryToKeys(start, prefix)) ASSERT_TRUE(cluster.put(k, v));
    etcdSettings s;
    s.Target = {{cluster.endpoint(0)}, prefix};
    s.Limit = 1s;
    client = std::make_unique<etcdClient>(s);
    setConfigDefaults();
    loadRegistryFromEtcd(*client);
  }

  configMain now() {
    stateHold hold;
    return config;
  }

  registryCommitOutcome commit(const configMain& before, const configMain& after) {
    std::future<registryCommitOutcome> result =
        asio::co_spawn(io, commitRegistryChange(*client, before, after), asio::use_future);
    io.restart();
    io.run();
    return result.get();
  }

  std::string inEtcd(std::uint16_t id) {
    std::string body = cluster
                           .post(0, "/v3/kv/range",
                                 "{\"key\":\"" + base64Encode(registryBoardKey(prefix, id)) + "\"}")
                           .body;
    return body;
  }

  tempDir dir;
  etcdCluster cluster{1};
  std::unique_ptr<etcdClient> client;
  asio::io_context io;
};

TEST_F(RegistryCommitTest, ADurableChangeIsInEtcdAndInConfig) {
  const configMain before = now();
  configMain after = before;
  after.Boards.emplace(9, board(9, 'n'));
  after.Boards.erase(7);
  registryCommitOutcome outcome = commit(before, after);
  ASSERT_EQ(outcome.Result, registryCommit::durable) << outcome.Text;
  EXPECT_GT(outcome.Revision, 0);
  EXPECT_NE(inEtcd(9).find("\"kvs\""), std::string::npos);
  EXPECT_EQ(inEtcd(7).find("\"kvs\""), std::string::npos);
  const configMain live = now();
  EXPECT_TRUE(live.Boards.contains(9));
  EXPECT_FALSE(live.Boards.contains(7));
  EXPECT_EQ(registryRevision(), outcome.Revision);
}

TEST_F(RegistryCommitTest, AChangeMadeElsewhereAndNotYetSeenWins) {
  const configMain before = now();
  // Another gateway's administrator changed board 7; this gateway has not heard of it.
  std::string theirs;
  appendBoardRecord(theirs, *board(7, 'z'));
  ASSERT_TRUE(cluster.put(registryBoardKey(prefix, 7), theirs));
  configMain after = before;
  after.Boards[7] = board(7, 'm');
  registryCommitOutcome outcome = commit(before, after);
  EXPECT_EQ(outcome.Result, registryCommit::conflicting);
  EXPECT_NE(outcome.Text.find("Someone else changed this record meanwhile"), std::string::npos);
  EXPECT_NE(inEtcd(7).find(base64Encode(theirs)), std::string::npos);
  EXPECT_EQ(now().Boards.at(7)->KEY, std::string(16, 'a'));
}

TEST_F(RegistryCommitTest, AChangeSeenAfterReadingIsNotOverwrittenUnseen) {
  const configMain read = now();
  configMain first = read;
  first.Boards[7] = board(7, 'f');
  ASSERT_EQ(commit(read, first).Result, registryCommit::durable);
  // A second administrator who read before the first change.
  configMain second = read;
  second.Boards[7] = board(7, 's');
  EXPECT_EQ(commit(read, second).Result, registryCommit::conflicting);
  EXPECT_EQ(now().Boards.at(7)->KEY, std::string(16, 'f'));
  // Other records of the same stale read are still theirs to change.
  configMain other = read;
  other.Boards.emplace(8, board(8, 'o'));
  EXPECT_EQ(commit(read, other).Result, registryCommit::durable);
  EXPECT_EQ(now().Boards.at(7)->KEY, std::string(16, 'f'));
}

TEST_F(RegistryCommitTest, EtcdAwayChangesNothing) {
  const configMain before = now();
  configMain after = before;
  after.Boards.emplace(9, board(9, 'n'));
  cluster.stop(0);
  registryCommitOutcome outcome = commit(before, after);
  EXPECT_EQ(outcome.Result, registryCommit::unavailable);
  EXPECT_NE(outcome.Text.find("etcd cannot be reached: nothing was changed"), std::string::npos);
  EXPECT_FALSE(now().Boards.contains(9));
}

}  // namespace
