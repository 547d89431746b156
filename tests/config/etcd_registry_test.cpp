#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/config/configjson.h"
#include "server/config/etcdregistry.h"

namespace {

std::shared_ptr<configBoard> board(std::uint16_t id, std::string key, timeStamp seen = zeroTime,
                                   bool sealed = false) {
  return std::make_shared<configBoard>(
      configBoard{id, key, std::string(key.size() * 2, 'a'), seen, sealed});
}

configMain sample() {
  configMain c;
  c.Admins.emplace("admin", configAdmin{"admin", "$2a$04$hash"});
  c.Admins.emplace("ops/night", configAdmin{"ops/night", std::nullopt});
  c.Boards.emplace(7, board(7, std::string(16, '\x01'), {1700000000, 5, 3600}));
  c.Boards.emplace(65535, board(65535, std::string(32, '\xff'), zeroTime, true));
  c.Secret = "s<&>";
  c.Influx = configInflux{"db:8086", "sensors", "w", "p&w"};
  return c;
}

std::vector<etcdKeyValue> asKvs(const std::map<std::string, std::string>& keys) {
  std::vector<etcdKeyValue> kvs;
  kvs.reserve(keys.size());
  for (const auto& [k, v] : keys) kvs.push_back({k, v, 1});
  return kvs;
}

TEST(RegistryKeys, OneKeyARecordInTheFilesOwnJson) {
  const std::map<std::string, std::string> keys = registryToKeys(sample(), "/sg");
  std::vector<std::string> names;
  names.reserve(keys.size());
  for (const auto& [k, v] : keys) names.push_back(k);
  EXPECT_EQ(names,
            (std::vector<std::string>{"/sg/boards/65535", "/sg/boards/7", "/sg/database",
                                      "/sg/secret", "/sg/users/admin", "/sg/users/ops/night"}));
  EXPECT_EQ(keys.at("/sg/users/admin"), R"({"user":"admin","hash":"JDJhJDA0JGhhc2g="})");
  EXPECT_EQ(keys.at("/sg/secret"), R"("s\u003c\u0026\u003e")");
  EXPECT_EQ(
      keys.at("/sg/boards/7"),
      R"({"ID":7,"KEY":"AQEBAQEBAQEBAQEBAQEBAQ==","KEY16":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","LastSeen":"2023-11-14T23:13:20.000000005+01:00"})");

  configMain none;
  none.Secret = "x";
  EXPECT_FALSE(registryToKeys(none, "/sg").contains("/sg/database"));
}

TEST(RegistryKeys, ReadBackGivesTheSameFile) {
  const configMain c = sample();
  configMain back;
  ASSERT_FALSE(registryFromKeys(back, "/sg", asKvs(registryToKeys(c, "/sg"))));
  EXPECT_EQ(encodeConfig(back), encodeConfig(c));
}

TEST(RegistryKeys, ReadingAppliesOverDefaultsAndSkipsOtherKinds) {
  configMain c;
  c.Admins.emplace("admin", configAdmin{"admin", "default"});
  c.Secret = "default";
  const std::vector<etcdKeyValue> kvs = {
      {"/sg/users/bob", R"({"user":"bob","hash":null})", 4},
      {"/sg/lastseen/gw1/7", "whatever", 5},
      {"/sg/boards/x", "{}", 6},
      {"/sg/boards/8", R"({"ID":8,"KEY":"","KEY16":"","LastSeen":null})", 7},
  };
  errorValue err = registryFromKeys(c, "/sg", kvs);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("/sg/boards/x"), std::string::npos) << *err;
  // The unreadable record is reported; the others, before and after it, are taken.
  EXPECT_TRUE(c.Admins.contains("admin"));
  EXPECT_TRUE(c.Admins.contains("bob"));
  EXPECT_TRUE(c.Boards.contains(8));
  EXPECT_EQ(c.Secret, "default");
  EXPECT_FALSE(c.Influx);
}

struct editCase {
  const char* name;
  etcdWatchEvent event;
  registryEdit::kind kind;  // none also for a refused key when refused is set
  bool refused;
};

TEST(RegistryEdits, WhatEachKeyChanges) {
  const std::vector<editCase> cases = {
      {"an account",
       {false, {"/sg/users/ann", R"({"user":"ann","hash":""})", 3}},
       registryEdit::kind::user,
       false},
      {"an account deleted", {true, {"/sg/users/ann", "", 4}}, registryEdit::kind::user, false},
      {"a board",
       {false, {"/sg/boards/12", R"({"ID":12,"KEY":"","KEY16":""})", 3}},
       registryEdit::kind::board,
       false},
      {"a board deleted", {true, {"/sg/boards/12", "", 4}}, registryEdit::kind::board, false},
      {"the secret", {false, {"/sg/secret", R"("abc")", 3}}, registryEdit::kind::secret, false},
      {"the database removed",
       {true, {"/sg/database", "", 3}},
       registryEdit::kind::database,
       false},
      {"the database",
       {false, {"/sg/database", R"({"domain":"d","database":"x","username":"","password":""})", 3}},
       registryEdit::kind::database,
       false},
      {"per-gateway state", {false, {"/sg/lastseen/a/1", "x", 3}}, registryEdit::kind::none, false},
      {"a neighbouring prefix",
       {false, {"/sg2/boards/1", "x", 3}},
       registryEdit::kind::none,
       false},
      // One board has one key: "007" would be a second record for board 7.
      {"leading zeros", {false, {"/sg/boards/007", "{}", 3}}, registryEdit::kind::none, true},
      {"beyond 65535", {false, {"/sg/boards/65536", "{}", 3}}, registryEdit::kind::none, true},
      {"an ID the key does not name",
       {false, {"/sg/boards/5", R"({"ID":6})", 3}},
       registryEdit::kind::none,
       true},
      {"not JSON", {false, {"/sg/users/ann", "{", 3}}, registryEdit::kind::none, true},
      {"secret not a string", {false, {"/sg/secret", "12", 3}}, registryEdit::kind::none, true},
      {"an account without a name",
       {false, {"/sg/users/", "{}", 3}},
       registryEdit::kind::none,
       true},
  };
  for (const editCase& c : cases) {
    SCOPED_TRACE(c.name);
    registryEdit edit;
    errorValue err = registryEditOf("/sg", c.event, edit);
    EXPECT_EQ(err.has_value(), c.refused);
    if (c.refused) continue;
    EXPECT_EQ(edit.Kind, c.kind);
    EXPECT_EQ(edit.Deleted, c.event.Deleted);
  }
  registryEdit edit;
  ASSERT_FALSE(registryEditOf("/sg", {false, {"/sg/secret", R"("abc")", 3}}, edit));
  EXPECT_EQ(edit.Record.Secret, "abc");
  ASSERT_FALSE(registryEditOf(
      "/sg", {false, {"/sg/boards/12", R"({"ID":12,"KEY":"AQ==","KEY16":"01"})", 3}}, edit));
  EXPECT_EQ(edit.Board, 12);
  EXPECT_EQ(edit.Record.Boards.at(12)->KEY16, "01");
}

struct diffCase {
  const char* name;
  void (*change)(configMain&);
  std::vector<etcdCompare> compares;
  std::vector<std::string> keys;  // written; a leading "-" marks a delete
};

TEST(DiffRegistries, WritesWhatChangedOnTheRevisionsRead) {
  const std::map<std::string, std::int64_t> revisions = {
      {"/sg/users/admin", 10},  {"/sg/users/ops/night", 11}, {"/sg/boards/7", 12},
      {"/sg/boards/65535", 13}, {"/sg/secret", 14},          {"/sg/database", 15}};
  const std::vector<diffCase> cases = {
      {"nothing", [](configMain&) {}, {}, {}},
      {"a board added, never in etcd",
       [](configMain& c) { c.Boards.emplace(9, board(9, std::string(16, 'k'))); },
       {{"/sg/boards/9", 0}},
       {"/sg/boards/9"}},
      {"a key changed",
       [](configMain& c) { c.Boards[7] = board(7, std::string(24, 'n')); },
       {{"/sg/boards/7", 12}},
       {"/sg/boards/7"}},
      {"sealed switched",
       [](configMain& c) {
         c.Boards[7] = board(7, std::string(16, '\x01'), {1700000000, 5, 3600}, true);
       },
       {{"/sg/boards/7", 12}},
       {"/sg/boards/7"}},
      // LastSeen is each gateway's own: it is no change of the registry.
      {"only LastSeen",
       [](configMain& c) {
         c.Boards[7] = board(7, std::string(16, '\x01'), {1800000000, 0, 0});
       },
       {},
       {}},
      {"an account deleted, a password changed",
       [](configMain& c) {
         c.Admins.erase("ops/night");
         c.Admins["admin"].Hash = "$2a$04$new";
       },
       {{"/sg/users/admin", 10}, {"/sg/users/ops/night", 11}},
       {"/sg/users/admin", "-/sg/users/ops/night"}},
      {"board deleted",
       [](configMain& c) { c.Boards.erase(65535); },
       {{"/sg/boards/65535", 13}},
       {"-/sg/boards/65535"}},
      {"the database removed",
       [](configMain& c) { c.Influx.reset(); },
       {{"/sg/database", 15}},
       {"-/sg/database"}},
      {"the secret", [](configMain& c) { c.Secret = "new"; }, {{"/sg/secret", 14}}, {"/sg/secret"}},
  };
  for (const diffCase& c : cases) {
    SCOPED_TRACE(c.name);
    const configMain before = sample();
    configMain after = sample();
    c.change(after);
    registryTxn txn = diffRegistries(before, after, "/sg", revisions);
    EXPECT_EQ(txn.Compares, c.compares);
    std::vector<std::string> keys;
    keys.reserve(txn.Writes.size());
    for (const etcdWrite& w : txn.Writes) keys.push_back((w.Value ? "" : "-") + w.Key);
    EXPECT_EQ(keys, c.keys);
    // What is written is what a reader of the keys takes.
    for (const etcdWrite& w : txn.Writes) {
      if (w.Value) {
        EXPECT_EQ(*w.Value, registryToKeys(after, "/sg").at(w.Key));
      }
    }
  }
}

}  // namespace

namespace {

TEST(SplitTxn, KeepsEachWriteWithItsCompareWithinTheLimits) {
  registryTxn txn;
  for (int i = 0; i < 10; ++i) {
    const std::string key = "/k" + std::to_string(i);
    txn.Compares.push_back({key, i});
    txn.Writes.push_back({key, std::string(i == 6 ? 500 : 10, 'v')});
  }
  struct splitCase {
    const char* name;
    std::size_t maxOps, maxBytes;
    std::vector<std::size_t> sizes;
  };
  const std::vector<splitCase> cases = {
      {"within both", 128, 1 << 20, {10}},
      {"by count", 4, 1 << 20, {4, 4, 2}},
      // The large write goes alone rather than never.
      {"by bytes", 128, 300, {3, 3, 1, 3}},
  };
  for (const splitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<registryTxn> parts = splitTxn(txn, c.maxOps, c.maxBytes);
    std::vector<std::size_t> sizes;
    std::vector<etcdWrite> writes;
    for (const registryTxn& part : parts) {
      sizes.push_back(part.Writes.size());
      ASSERT_EQ(part.Compares.size(), part.Writes.size());
      for (std::size_t i = 0; i < part.Writes.size(); ++i) {
        EXPECT_EQ(part.Compares[i].Key, part.Writes[i].Key);
        writes.push_back(part.Writes[i]);
      }
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(writes, txn.Writes);
  }
  EXPECT_TRUE(splitTxn({}).empty());
}

}  // namespace
