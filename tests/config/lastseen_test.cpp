#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "server/config/etcd.h"
#include "server/config/etcdregistry.h"
#include "server/config/lastseen.h"

namespace {

const std::string prefix = "/sg";

timeStamp at(std::int64_t seconds, std::uint32_t nanos = 0, std::int32_t offset = 0) {
  return {seconds, nanos, offset};
}

TEST(LastSeenKeys, GatewayNamesAreOneSafeKeyPart) {
  struct row {
    const char* name;
    std::string gateway;
    bool valid;
  };
  const row rows[] = {
      {"host name", "gw-1.example_a", true},
      {"longest", std::string(64, 'a'), true},
      {"too long", std::string(65, 'a'), false},
      {"empty", "", false},
      {"a slash would nest keys", "a/b", false},
      {"dot", ".", false},
      {"dot dot", "..", false},
      {"space", "a b", false},
      {"NUL", std::string("a\0b", 3), false},
      {"not ASCII", "g\xc3\xa9", false},
  };
  for (const row& r : rows) EXPECT_EQ(validGatewayName(r.gateway), r.valid) << r.name;
}

TEST(LastSeenKeys, ShardKeysAreKnownAndNothingElseIs) {
  EXPECT_EQ(lastSeenKey(prefix, "gw", 0), "/sg/lastseen/gw/00");
  EXPECT_EQ(lastSeenKey(prefix, "gw", 255), "/sg/lastseen/gw/ff");
  struct row {
    const char* key;
    bool lastSeen;
    const char* gateway;
  };
  const row rows[] = {
      {"/sg/lastseen/gw/0a", true, "gw"},   {"/sg/lastseen/gw", false, ""},
      {"/sg/lastseen/../0a", false, ""},    {"/sg/lastseenx/gw/0a", false, ""},
      {"/other/lastseen/gw/0a", false, ""}, {"/sg/boards/7", false, ""},
  };
  for (const row& r : rows) {
    std::string gateway;
    EXPECT_EQ(isLastSeenKey(prefix, r.key, &gateway), r.lastSeen) << r.key;
    EXPECT_EQ(gateway, r.gateway) << r.key;
  }
  // The registry takes no record from them: they are never a registry change.
  registryEdit edit;
  EXPECT_FALSE(registryEditOf(prefix, {false, {"/sg/lastseen/gw/00", "7 garbage", 3}}, edit));
  EXPECT_EQ(edit.Kind, registryEdit::kind::none);
}

TEST(LastSeenShard, RoundTripKeepsNanosAndOffset) {
  const lastSeenMap times{
      {0, at(1700000000, 123456789, 3600)}, {7, at(1700000001, 0, -19800)}, {255, zeroTime}};
  const std::string text = encodeLastSeenShard(times);
  EXPECT_EQ(text.substr(0, text.find('\n')), "0 2023-11-14T23:13:20.123456789+01:00");
  lastSeenMap back;
  EXPECT_FALSE(decodeLastSeenShard(text, back));
  EXPECT_EQ(back, times);
}

TEST(LastSeenShard, UnreadableLinesAreTheErrorAndTheLinesBeforeThemKept) {
  struct row {
    const char* name;
    const char* text;
    std::size_t kept;
  };
  const row rows[] = {
      {"no time", "1 2023-11-14T22:13:20Z\n2\n", 1},
      {"ID beyond 16 bits", "65536 2023-11-14T22:13:20Z\n", 0},
      {"ID not a number", "x1 2023-11-14T22:13:20Z\n", 0},
      {"negative ID", "-1 2023-11-14T22:13:20Z\n", 0},
      {"bad time", "1 2023-13-14T22:13:20Z\n", 0},
      {"an empty line", "1 2023-11-14T22:13:20Z\n\n", 1},
  };
  for (const row& r : rows) {
    lastSeenMap out;
    EXPECT_TRUE(decodeLastSeenShard(r.text, out)) << r.name;
    EXPECT_EQ(out.size(), r.kept) << r.name;
  }
  lastSeenMap out;
  EXPECT_FALSE(decodeLastSeenShard("", out));
  EXPECT_FALSE(decodeLastSeenShard("3 2023-11-14T22:13:20Z", out)) << "no final line break";
  EXPECT_EQ(out.size(), 1u);
}

TEST(LastSeenMerge, TheLatestInstantWinsWhateverItsOffset) {
  struct row {
    const char* name;
    timeStamp a, b, later;
  };
  const row rows[] = {
      {"later second", at(10), at(11), at(11)},
      {"later nanos", at(10, 5), at(10, 4), at(10, 5)},
      {"same instant keeps the first", at(10, 0, 3600), at(10, 0, 0), at(10, 0, 3600)},
      {"an offset is no time", at(10, 0, 7200), at(11, 0, -3600), at(11, 0, -3600)},
      {"zero time never wins", zeroTime, at(10), at(10)},
  };
  for (const row& r : rows) {
    EXPECT_EQ(laterSeen(r.a, r.b), r.later) << r.name;
    lastSeenMap into{{1, r.a}};
    mergeLastSeen(into, {{1, r.b}, {2, r.b}});
    EXPECT_EQ(into, (lastSeenMap{{1, r.later}, {2, r.b}})) << r.name;
  }
}

std::vector<etcdKeyValue> shardKvs(const std::string& gateway, const lastSeenMap& times) {
  std::vector<etcdKeyValue> kvs;
  const auto texts = lastSeenShardTexts(times);
  for (std::size_t i = 0; i < lastSeenShards; ++i) {
    if (!texts[i].empty()) kvs.push_back({lastSeenKey(prefix, gateway, i), texts[i], 1});
  }
  return kvs;
}

TEST(LastSeenMerge, EveryGatewaysKeysMergedIntoTheBoardsNeverBackwards) {
  std::vector<etcdKeyValue> kvs = shardKvs("a", {{7, at(100)}, {300, at(50)}});
  const std::vector<etcdKeyValue> b = shardKvs("b", {{7, at(90)}, {300, at(60)}, {9, at(5)}});
  kvs.insert(kvs.end(), b.begin(), b.end());
  kvs.push_back({"/sg/boards/7", "{}", 1});
  kvs.push_back({lastSeenKey(prefix, "c", 0), "8 2023-11-14T22:13:20Z\nbroken\n", 1});
  std::vector<std::string> errors;
  const lastSeenMap merged = lastSeenOfKeys(prefix, kvs, &errors);
  EXPECT_EQ(merged.at(7), at(100));
  EXPECT_EQ(merged.at(300), at(60));
  EXPECT_EQ(merged.at(9), at(5));
  EXPECT_EQ(merged.at(8), at(1700000000));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("/sg/lastseen/c/00"), std::string::npos);

  configMain c;
  c.Boards.emplace(7, std::make_shared<configBoard>(configBoard{7, "k", "6b", at(200), false}));
  c.Boards.emplace(300,
                   std::make_shared<configBoard>(configBoard{300, "k", "6b", zeroTime, false}));
  applyLastSeen(c, merged);
  EXPECT_EQ(c.Boards.at(7)->LastSeen, at(200)) << "a later local time stays";
  EXPECT_EQ(c.Boards.at(300)->LastSeen, at(60));
  EXPECT_FALSE(c.Boards.contains(9)) << "no board is made from a time";
}

TEST(LastSeenWrites, OnlyShardsThatChangedAreWrittenAndEmptyOnesDeleted) {
  const auto before = lastSeenShardTexts({{1, at(10)}, {256, at(10)}, {600, at(10)}});
  const auto after = lastSeenShardTexts({{1, at(10)}, {257, at(11)}, {65535, at(12)}});
  const std::vector<etcdWrite> writes = lastSeenWrites(prefix, "gw", before, after);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].Key, "/sg/lastseen/gw/01");
  EXPECT_EQ(writes[0].Value, "257 1970-01-01T00:00:11Z\n") << "shard 1 lost 256, gained 257";
  EXPECT_EQ(writes[1], (etcdWrite{"/sg/lastseen/gw/02", std::nullopt})) << "600 went";
  EXPECT_EQ(writes[2].Key, "/sg/lastseen/gw/ff");
  EXPECT_TRUE(lastSeenWrites(prefix, "gw", after, after).empty());
}

TEST(LastSeenWrites, AWholeFleetFitsEtcdsLimitsOfARequest) {
  lastSeenMap fleet;
  // The longest time text there is: nine digits of nanos and an offset.
  for (unsigned id = 0; id <= 65535; ++id)
    fleet.emplace(static_cast<std::uint16_t>(id), at(253402300000, 999999999, -43200));
  const std::array<std::string, lastSeenShards> nothing{};
  registryTxn txn;
  txn.Writes = lastSeenWrites(prefix, std::string(64, 'g'), nothing, lastSeenShardTexts(fleet));
  ASSERT_EQ(txn.Writes.size(), lastSeenShards);
  const std::vector<registryTxn> parts = splitTxn(txn);
  std::size_t writes = 0;
  for (const registryTxn& part : parts) {
    EXPECT_LE(part.Writes.size(), etcdMaxTxnOps);
    EXPECT_TRUE(part.Compares.empty());
    // etcd takes requests of at most 1.5 MiB; the JSON body carries keys and values in Base64.
    EXPECT_LT(encodeTxnRequest(part.Compares, part.Writes).size(), std::size_t{3} << 19);
    writes += part.Writes.size();
  }
  EXPECT_EQ(writes, lastSeenShards);
}

}  // namespace
