#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "server/interface/request.h"
#include "server/interface/webserver.h"

namespace {

struct parsed {
  boost::beast::error_code Error;
  // HTTP status the parser chose for a refusal; 0 when it chose none, which alone does not mean
  // success, since Error may still be set.
  int Refusal = 0;
  bool Done = false;
  webRequest Request;
};

// Feeds raw to a fresh parser with the server's limits, in pieces of step bytes, as a
// connection would hand them over.
parsed parse(std::string_view raw, std::size_t step = 1 << 16) {
  webRequestParser parser(webHeaderLimit, webBodyLimit);
  // Bytes the parser has not used yet. A put may stop in the middle of a line, and those bytes
  // must be offered again together with what follows them.
  std::string pending;
  parsed out;
  for (std::size_t at = 0; at < raw.size() && !out.Error;) {
    pending.append(raw.substr(at, step));
    at += step;
    while (!pending.empty()) {
      auto used = parser.put(boost::asio::buffer(pending), out.Error);
      pending.erase(0, used);
      // Not a failure but a request for the next piece. It has to be cleared, or the outer loop
      // would take it for an error and stop.
      if (out.Error == http::error::need_more) {
        out.Error = {};
        break;
      }
      // A put that uses nothing would repeat forever on the same bytes, so the loop leaves and
      // waits for the next piece.
      if (out.Error || parser.is_done() || used == 0) break;
    }
    // Whatever follows a complete message stays unread, so a test may append bytes that some of
    // its cases do not need.
    if (parser.is_done()) break;
  }
  out.Done = parser.is_done();
  out.Refusal = parser.refusal();
  out.Request = parser.release();
  return out;
}

TEST(webRequestParser, keepsFieldsOfAnySizeUpToTheLimit) {
  const std::string big(std::size_t{512} * 1024, 'v');
  // With pieces of 1000 bytes the 524288-byte value is spread over more than 500 puts, so it must
  // survive being cut at many places.
  auto r = parse("POST /a?b HTTP/1.1\r\nHost: h\r\nX-Big: " + big +
                     "\r\nx-custom: one\r\nX-Custom: two\r\nContent-Length: 3\r\n\r\nabc",
                 1000);
  ASSERT_FALSE(r.Error) << r.Error.message();
  ASSERT_TRUE(r.Done);
  EXPECT_EQ(r.Request.method(), http::verb::post);
  EXPECT_EQ(r.Request.method_string(), "POST");
  EXPECT_EQ(r.Request.target(), "/a?b");
  EXPECT_EQ(r.Request.version(), 11u);
  EXPECT_EQ(r.Request["x-big"], big);
  // Names match without regard to case, and of two fields with the same name the first one is
  // returned: "one", not "two".
  EXPECT_EQ(r.Request["X-CUSTOM"], "one");
  EXPECT_EQ(r.Request.find(http::field::content_length)->value(), "3");
  EXPECT_EQ(r.Request.find("x-none"), r.Request.end());
  // Indexing a field that is absent gives an empty text, so only find can tell absent from empty.
  EXPECT_EQ(r.Request[http::field::cookie], "");
  EXPECT_EQ(r.Request.body(), "abc");
  std::vector<std::string> names;
  // Iteration gives the fields in the order they arrived, duplicates included and spelled as sent.
  for (const webField& f : r.Request) names.emplace_back(f.name_string());
  EXPECT_EQ(names,
            (std::vector<std::string>{"Host", "X-Big", "x-custom", "X-Custom", "Content-Length"}));
}

TEST(webRequestParser, headerLimitCountsTheWholeHeader) {
  // A header of exactly n bytes, the blank line included: small fields while there is room,
  // then one that fills the rest.
  auto headerOf = [](std::size_t n, bool manyFields) {
    std::string head = "GET /x HTTP/1.1\r\nHost: h\r\n";
    while (manyFields && head.size() + 10 + 32 <= n) head += "X-Ab: 12\r\n";
    head += "X-Fill: ";
    head.append(n - head.size() - 4, 'f');
    return head + "\r\n\r\n";
  };
  struct {
    const char* name;
    std::string raw;
    bool accepted;
  } cases[] = {
      {"one field filling the limit", headerOf(webHeaderLimit, false), true},
      {"one field a byte over", headerOf(webHeaderLimit + 1, false), false},
      {"many fields filling the limit", headerOf(webHeaderLimit, true), true},
      {"many fields a byte over", headerOf(webHeaderLimit + 1, true), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.raw);
    if (c.accepted) {
      EXPECT_FALSE(r.Error) << r.Error.message();
      EXPECT_TRUE(r.Done);
    } else {
      // One byte more than the limit must give this very error, whether one field or the sum of
      // many goes over it.
      EXPECT_EQ(r.Error, http::error::header_limit);
    }
  }
}

TEST(webRequestParser, chunkedBodyIsJoinedAndTrailersDropped) {
  // Chunks of 3 and 2 bytes join to "abcde", and the extension after the size is ignored. Pieces
  // of 5 bytes cut through size lines, data and trailer alike. "Chunked" with a capital shows that
  // the coding name is matched without regard to case.
  auto r = parse(
      "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nHost: other\r\nCookie: session=x\r\n\r\n",
      5);
  ASSERT_FALSE(r.Error) << r.Error.message();
  EXPECT_TRUE(r.Done);
  EXPECT_EQ(r.Request.body(), "abcde");
  // The trailer names another Host and a session cookie. Neither may reach the request, or a
  // sender could change host or login after the head was judged.
  EXPECT_EQ(r.Request.count(http::field::host), 1u);
  EXPECT_EQ(r.Request[http::field::host], "h");
  EXPECT_EQ(r.Request.find(http::field::cookie), r.Request.end());
}

TEST(webRequestParser, refusedHeads) {
  struct {
    const char* name;
    std::string head;  // up to the fields; the blank line is added
    // 0 means the head is accepted.
    int status;
  } cases[] = {
      {"1.1 with Host", "GET / HTTP/1.1\r\nHost: gate:9080", 0},
      {"1.1 without Host", "GET / HTTP/1.1", 400},
      {"1.0 without Host", "GET / HTTP/1.0", 0},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a", 400},
      {"two Hosts in 1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b", 400},
      {"empty Host", "GET / HTTP/1.1\r\nHost:", 0},
      {"IPv6 Host", "GET / HTTP/1.1\r\nHost: [::1]:9080", 0},
      {"escaped name in Host", "GET / HTTP/1.1\r\nHost: g%61te", 0},
      {"Host with a path", "GET / HTTP/1.1\r\nHost: gate/x", 400},
      {"Host with user", "GET / HTTP/1.1\r\nHost: u@gate", 400},
      {"Host with a blank", "GET / HTTP/1.1\r\nHost: ga te", 400},
      {"Host with a bad port", "GET / HTTP/1.1\r\nHost: gate:90x", 400},
      {"Host with an open bracket", "GET / HTTP/1.1\r\nHost: [::1", 400},
      {"Host with a broken escape", "GET / HTTP/1.1\r\nHost: gate%4", 400},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked", 0},
      {"gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip", 400},
      {"chunked, identity", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity",
       400},
      {"xchunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked", 400},
      {"empty", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:", 400},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked", 400},
      {"chunked with a parameter", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked;a=b",
       400},
      {"gzip on a second line",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip", 400},
      {"gzip, then chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked", 501},
      {"in 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked", 400},
      {"after Content-Length",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked", 400},
      {"gzip before Content-Length",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 3", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the fields and adds an empty chunked body, which completes the chunked case. Requests
    // without a body are done at the blank line and leave it unread.
    auto r = parse(c.head + "\r\n\r\n0\r\n\r\n");
    if (c.status == 0) {
      EXPECT_FALSE(r.Error) << r.Error.message();
      EXPECT_EQ(r.Refusal, 0);
    } else {
      EXPECT_TRUE(r.Error);
      // Refusals the framing parser makes itself carry no status of their own: they are 400.
      EXPECT_EQ(r.Refusal == 0 ? 400 : r.Refusal, c.status);
    }
  }
}

TEST(webRequest, requestPath) {
  struct {
    const char* target;
    const char* path;
  } cases[] = {
      {"/admin", "/admin"},
      {"/admin?x=/login", "/admin"},
      {"/", "/"},
      {"http://gate:9080/admin/user", "/admin/user"},
      {"HTTP://gate/login?pretty", "/login"},
      {"https://[::1]:9080/x/y", "/x/y"},
      {"http://gate", "/"},
      {"http://gate?x=/admin", "/"},
      {"http://gate//admin", "//admin"},
      {"http:/admin", "http:/admin"},  // not absolute form: left for the router to refuse
      {"*", "*"},
      {"gate:9080", "gate:9080"},
      {"://gate/admin", "://gate/admin"},
      {"1http://gate/admin", "1http://gate/admin"},
  };
  for (const auto& c : cases) EXPECT_EQ(requestPath(c.target), c.path) << c.target;
}

// Without a Connection field the version decides: 1.1 stays open, 1.0 closes. The tokens are
// matched in any case and anywhere in a list, and close wins when keep-alive is given as well.
TEST(webRequest, keepAlive) {
  struct {
    unsigned version;
    std::vector<std::string> connection;
    bool keepAlive;
  } cases[] = {
      {11, {}, true},
      {11, {"close"}, false},
      {11, {"Upgrade, CLOSE"}, false},
      {11, {"keep-alive", "close"}, false},
      {10, {}, false},
      {10, {"Keep-Alive"}, true},
      {10, {"foo", "keep-alive"}, true},
  };
  for (const auto& c : cases) {
    webRequest r(http::verb::get, "/", c.version);
    // insert adds a line for each value where set would replace the one before, so several values
    // really arrive as separate fields.
    for (const auto& v : c.connection) r.insert(http::field::connection, "Connection", v);
    EXPECT_EQ(r.keep_alive(), c.keepAlive)
        << c.version << " " << ::testing::PrintToString(c.connection);
  }
}

TEST(webRequest, copiesARequestBuiltInMemory) {
  http::request<http::string_body> beast{http::verb::delete_, "/admin/user/bob", 10};
  beast.set(http::field::host, "gate");
  // Two cookie lines are inserted so that the copy can be seen to keep repeated fields apart
  // instead of merging them or keeping the last.
  beast.insert(http::field::cookie, "a=1");
  beast.insert(http::field::cookie, "b=2");
  beast.insert("X-Own", "yes");
  beast.body() = "body";
  webRequest r(beast);
  EXPECT_EQ(r.method(), http::verb::delete_);
  EXPECT_EQ(r.method_string(), "DELETE");
  EXPECT_EQ(r.target(), "/admin/user/bob");
  EXPECT_EQ(r.version(), 10u);
  EXPECT_EQ(r.count(http::field::cookie), 2u);
  EXPECT_EQ(r["x-own"], "yes");
  // A name that Beast has no constant for is reported as unknown, so such a field can be told
  // apart only by its text.
  EXPECT_EQ(r.find("X-Own")->name(), http::field::unknown);
  EXPECT_EQ(r.body(), "body");
}

TEST(webRequest, whatTheStartOfARequestAsksFor) {
  constexpr auto none = std::string_view::npos;
  struct {
    const char* name;
    std::string_view bytes;
    std::size_t skip;
    bool complete;
    int status;
    std::size_t minorAt;
  } cases[] = {
      {"a plain request line", "GET / HTTP/1.1\r\nHost: a\r\n", 0, true, 0, none},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n", 0, true, 0, none},
      {"one empty line in front", "\r\nGET / HTTP/1.1\r\n", 2, true, 0, none},
      {"several, one a bare LF", "\r\n\n\r\nGET / HTTP/1.1\r\n", 5, true, 0, none},
      {"only empty lines so far", "\r\n\r\n", 4, false, 0, none},
      {"a line not yet whole", "GET / HTTP/1.", 0, false, 0, none},
      {"a CR alone waits for its LF", "\r", 0, false, 0, none},
      {"a later minor version reads as 1.1", "GET / HTTP/1.2\r\n", 0, true, 0, 13},
      {"and after an empty line", "\r\nPOST /x HTTP/1.9\n", 2, true, 0, 15},
      {"another major version", "GET / HTTP/2.0\r\n", 0, true, 505, none},
      {"a version below 1", "GET / HTTP/0.9\r\n", 0, true, 505, none},
      // Forms the parser refuses itself (400) are left to it.
      {"two-digit minor", "GET / HTTP/1.10\r\n", 0, true, 0, none},
      {"no version", "GET /\r\n", 0, true, 0, none},
      {"lower-case name", "GET / http/2.0\r\n", 0, true, 0, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = examineRequestStart(c.bytes);
    EXPECT_EQ(start.Skip, c.skip);
    EXPECT_EQ(start.LineComplete, c.complete);
    EXPECT_EQ(start.Status, c.status);
    EXPECT_EQ(start.MinorAt, c.minorAt);
  }
}

TEST(webRequest, hostNamesTheInterfaceAnswersTo) {
  const auto names = webHostNamesFrom("gate.example.org, Other.Example  third", "Box");
  struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:9080", true},
      {"192.0.2.7", true},  // any address: a name's owner cannot point an address elsewhere
      {"[::1]:9080", true},
      {"[2001:db8::7]", true},
      {"localhost:9080", true},
      {"LocalHost", true},
      {"app.localhost", true},
      {"box", true},  // the machine's own name
      {"gate.example.org:443", true},
      {"GATE.example.org.", true},
      {"other.example", true},
      {"third:9080", true},
      {"", true},  // a request whose target has no authority
      {"evil.example", false},
      {"evil.example:9080", false},
      {"gate.example.org.evil.example", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"[not-an-address]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, names), c.allowed) << c.host;
  EXPECT_TRUE(hostAllowed("evil.example", webHostNamesFrom("*", "")));
  EXPECT_FALSE(hostAllowed("evil.example", webHostNamesFrom("", "")));
}

// A DNS-rebinding page reaches the interface under its own name: refused before anything runs.
TEST(webRequestParser, refusesHostNamesNotAllowed) {
  const auto names = webHostNamesFrom("gate", "");
  for (const char* host : {"gate:9080", "evil.example"}) {
    SCOPED_TRACE(host);
    webRequestParser parser(webHeaderLimit, webBodyLimit);
    parser.allowHosts(&names);
    boost::beast::error_code ec;
    const std::string raw = "GET / HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
    parser.put(boost::asio::buffer(raw), ec);
    EXPECT_EQ(parser.refusal(), std::string_view(host) == "gate:9080" ? 0 : 400);
  }
}

}  // namespace
