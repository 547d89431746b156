#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/config/etcd.h"

namespace {

struct targetCase {
  const char* name;
  const char* text;
  std::vector<std::string> endpoints;  // empty: refused
  const char* prefix;
};

TEST(ParseEtcdTarget, ReadsMembersAndPrefix) {
  const std::vector<targetCase> cases = {
      {"one member", "etcd://10.0.0.1:2379/sg", {"10.0.0.1:2379"}, "/sg"},
      {"port left out", "etcd://etcd-a/sg", {"etcd-a:2379"}, "/sg"},
      {"three members, trailing slashes dropped",
       "etcd://a:1,b:2,c:3/fleet/one//",
       {"a:1", "b:2", "c:3"},
       "/fleet/one"},
      {"IPv6 with and without a port",
       "etcd://[::1]:2380,[fe80::1]/p",
       {"[::1]:2380", "[fe80::1]:2379"},
       "/p"},
      {"another scheme", "http://a:2379/p", {}, ""},
      {"no prefix", "etcd://a:2379", {}, ""},
      // "/" alone would make every key of the cluster the registry's.
      {"root prefix", "etcd://a:2379/", {}, ""},
      {"empty member", "etcd://a:1,,b:2/p", {}, ""},
      {"port zero", "etcd://a:0/p", {}, ""},
      {"port too large", "etcd://a:65536/p", {}, ""},
      {"port not a number", "etcd://a:x/p", {}, ""},
      {"empty port", "etcd://a:/p", {}, ""},
      {"unclosed bracket", "etcd://[::1/p", {}, ""},
      {"no host", "etcd://:2379/p", {}, ""},
  };
  for (const targetCase& c : cases) {
    SCOPED_TRACE(c.name);
    etcdTarget target;
    errorValue err = parseEtcdTarget(c.text, target);
    if (c.endpoints.empty()) {
      EXPECT_TRUE(err.has_value());
      continue;
    }
    ASSERT_FALSE(err.has_value()) << *err;
    EXPECT_EQ(target.Endpoints, c.endpoints);
    EXPECT_EQ(target.Prefix, c.prefix);
  }
}

TEST(PrefixRangeEnd, RaisesTheLastByteBelowFF) {
  EXPECT_EQ(prefixRangeEnd("/sg/"), "/sg0");
  EXPECT_EQ(prefixRangeEnd(std::string("a\xff\xff", 3)), "b");
  EXPECT_EQ(prefixRangeEnd(std::string("\xff", 1)), std::string(1, '\0'));
  EXPECT_EQ(prefixRangeEnd(""), std::string(1, '\0'));
}

TEST(EtcdRequests, EncodeKeysAndValuesAsBase64) {
  struct requestCase {
    const char* name;
    std::string body;
    const char* want;
  };
  const std::vector<requestCase> cases = {
      {"range at the newest revision, no limit", encodeRangeRequest("/a/", "/a0", 0, 0),
       R"({"key":"L2Ev","range_end":"L2Ew"})"},
      {"range page at a revision", encodeRangeRequest("/a/", "/a0", 17, 500),
       R"({"key":"L2Ev","range_end":"L2Ew","revision":"17","limit":"500"})"},
      {"one key", encodeRangeRequest("/a", "", 0, 0), R"({"key":"L2E="})"},
      {"txn: compare on mod_revision, a put and a delete",
       encodeTxnRequest({{"/a/x", 5}, {"/a/new", 0}},
                        {{"/a/x", std::string("v\0", 2)}, {"/a/y", std::nullopt}}),
       R"({"compare":[{"target":"MOD","key":"L2EveA==","result":"EQUAL","mod_revision":"5"},)"
       R"({"target":"MOD","key":"L2EvbmV3","result":"EQUAL","mod_revision":"0"}],)"
       R"("success":[{"request_put":{"key":"L2EveA==","value":"dgA="}},)"
       R"({"request_delete_range":{"key":"L2EveQ=="}}]})"},
      {"txn without compares", encodeTxnRequest({}, {{"k", ""}}),
       R"({"compare":[],"success":[{"request_put":{"key":"aw==","value":""}}]})"},
      {"watch from a revision", encodeWatchRequest("/a/", "/a0", 9),
       R"({"create_request":{"key":"L2Ev","range_end":"L2Ew","start_revision":"9"}})"},
      {"credentials are escaped", encodeAuthRequest("u\"", "p<"),
       R"({"name":"u\"","password":"p\u003c"})"},
  };
  for (const requestCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.body, c.want);
  }
}

TEST(EtcdAnswers, RangeReadsPagesAndRefusesBadBytes) {
  etcdRange range;
  ASSERT_FALSE(decodeRangeAnswer(
      R"({"header":{"revision":"12"},"kvs":[{"key":"L2Ev","mod_revision":"3","value":"dg=="},)"
      R"({"key":"L2Ew","mod_revision":"12"}],"more":true,"count":"9"})",
      range));
  EXPECT_EQ(range.Revision, 12);
  EXPECT_TRUE(range.More);
  ASSERT_EQ(range.Kvs.size(), 2u);
  EXPECT_EQ(range.Kvs[0], (etcdKeyValue{"/a/", "v", 3}));
  // proto3 leaves out the empty value.
  EXPECT_EQ(range.Kvs[1], (etcdKeyValue{"/a0", "", 12}));

  ASSERT_FALSE(decodeRangeAnswer(R"({"header":{"revision":"4"}})", range));
  EXPECT_TRUE(range.Kvs.empty());
  EXPECT_FALSE(range.More);

  struct badCase {
    const char* name;
    const char* body;
  };
  const std::vector<badCase> bad = {
      {"not JSON", "<html>"},
      {"an array", "[]"},
      {"the gateway's failure", R"({"error":"etcdserver: too many requests","code":14})"},
      {"key not base64", R"({"kvs":[{"key":"!!"}]})"},
      {"revision not a number", R"({"header":{"revision":"x"}})"},
      {"kvs not a list", R"({"kvs":{}})"},
  };
  for (const badCase& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(decodeRangeAnswer(c.body, range).has_value());
  }
}

TEST(EtcdAnswers, TxnAuthAndFailures) {
  etcdTxnResult txn;
  ASSERT_FALSE(
      decodeTxnAnswer(R"({"header":{"revision":"8"},"succeeded":true,"responses":[]})", txn));
  EXPECT_TRUE(txn.Succeeded);
  EXPECT_EQ(txn.Revision, 8);
  // A failed compare leaves "succeeded" out.
  ASSERT_FALSE(decodeTxnAnswer(R"({"header":{"revision":"9"}})", txn));
  EXPECT_FALSE(txn.Succeeded);

  std::string token;
  ASSERT_FALSE(decodeAuthAnswer(R"({"header":{},"token":"abc.12"})", token));
  EXPECT_EQ(token, "abc.12");
  EXPECT_TRUE(decodeAuthAnswer(R"({"header":{}})", token).has_value());

  etcdFailure f =
      decodeFailure(R"({"error":"etcdserver: invalid auth token","message":"m","code":16})");
  EXPECT_EQ(f.Code, etcdCodeUnauthenticated);
  EXPECT_EQ(f.Message, "m");
  f = decodeFailure("502 Bad Gateway");
  EXPECT_EQ(f.Code, 0);
  EXPECT_EQ(f.Message, "502 Bad Gateway");
}

TEST(EtcdAnswers, WatchMessages) {
  etcdWatchMessage m;
  ASSERT_FALSE(decodeWatchMessage(R"({"result":{"header":{"revision":"2"},"created":true}})", m));
  EXPECT_TRUE(m.Created);
  EXPECT_TRUE(m.Events.empty());

  ASSERT_FALSE(decodeWatchMessage(
      R"({"result":{"header":{"revision":"3"},"events":[{"type":"DELETE","kv":{"key":"YS8x","mod_revision":"3"}},)"
      R"({"kv":{"key":"YS8y","create_revision":"3","mod_revision":"3","version":"1","value":"eA=="}}]}})",
      m));
  EXPECT_EQ(m.Revision, 3);
  ASSERT_EQ(m.Events.size(), 2u);
  EXPECT_EQ(m.Events[0], (etcdWatchEvent{true, {"a/1", "", 3}}));
  EXPECT_EQ(m.Events[1], (etcdWatchEvent{false, {"a/2", "x", 3}}));

  ASSERT_FALSE(decodeWatchMessage(
      R"({"result":{"header":{"raft_term":"2"},"canceled":true,"compact_revision":"3"}})", m));
  EXPECT_TRUE(m.Canceled);
  EXPECT_EQ(m.CompactRevision, 3);

  EXPECT_TRUE(decodeWatchMessage(R"({"error":"grpc: the client connection is closing"})", m));
  EXPECT_TRUE(decodeWatchMessage(R"({"result":{"events":[{"type":"PUT"}]}})", m));
}

TEST(EtcdLineSplitter, CutsAtEveryPointAndBoundsALine) {
  const std::string stream = "{\"a\":1}\n\n{\"b\":2}\r\n{\"c\":3}\n";
  const std::vector<std::string> want = {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"};
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    etcdLineSplitter lines(16);
    std::vector<std::string> got;
    for (std::string_view part :
         {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
      ASSERT_TRUE(lines.feed(part));
      while (auto line = lines.next()) got.push_back(*line);
    }
    EXPECT_EQ(got, want);
  }

  etcdLineSplitter lines(8);
  EXPECT_TRUE(lines.feed("12345678"));
  EXPECT_FALSE(lines.feed("9"));
  etcdLineSplitter after(8);
  // A finished short line does not hide a long unfinished one behind it.
  EXPECT_FALSE(after.feed("ok\n123456789"));
}

}  // namespace
