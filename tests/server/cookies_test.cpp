/*
 * Runs parseCookieDate and cookieJar through tables of Set-Cookie headers and checks the Cookie
 * header that comes back. Each table case gets a fresh jar: its answers go in one after another
 * through take, then its requests are compared with headerFor. Times are offsets from the fixed t0
 * and are passed into both calls, so no test here sleeps or depends on the day it runs. The tests
 * of the bounds and of threads call the jar directly, since they need loops and its size.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/server/cookies.h"

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// 2015-10-21 07:27:00 UTC, one minute before the Expires dates below.
const system_clock::time_point t0{seconds{1445412420}};

// Numbers are not padded: c10 sorts before c2 as text. A jar that ordered its cookies by name
// instead of by creation would therefore fail the tests that compare a long header.
std::string numbered(const char* stem, int i) {
  return std::string(stem) + std::to_string(i);
}

// Several rows stand in pairs on either side of a limit: years 69 and 70 for the century, 1601 and
// 1600 for the earliest year, 29 February in 2016 and in 2015. When a limit moves, both rows of
// its pair have to move with it.
TEST(CookieDate, ReadsTheFormatsServersWrite) {
  struct row {
    const char* name;
    const char* text;
    // Seconds since 1970 in UTC, negative for earlier dates; nullopt where the text must be
    // refused. The row for 1 January 1970 wants 0, which is not equal to nullopt, so a failed
    // parse cannot pass for the epoch.
    std::optional<std::int64_t> want;
  };
  const row rows[] = {
      {"IMF-fixdate", "Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
      {"RFC 850", "Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"asctime, day padded with a blank", "Sun Nov  6 08:49:37 1994", 784111777},
      {"no weekday, no zone, lower-case month", "21 oct 2015 07:28:00", 1445412480},
      {"month by its first three letters", "21 October 2015 07:28:00 GMT", 1445412480},
      {"one-digit fields", "Sun, 6 Nov 1994 8:49:37 GMT", 784111777},
      {"two-digit year 69 is 2069", "01 Jan 69 00:00:00 GMT", 3124224000},
      {"two-digit year 70 is 1970", "01 Jan 70 00:00:00 GMT", 0},
      {"last second of 9999", "31 Dec 9999 23:59:59 GMT", 253402300799},
      {"first day of 1601", "01 Jan 1601 00:00:00 GMT", -11644473600},
      {"leap day", "Mon, 29 Feb 2016 12:00:00 GMT", 1456747200},
      {"29 February of a common year", "Sun, 29 Feb 2015 12:00:00 GMT", std::nullopt},
      {"31 April", "31 Apr 2015 12:00:00 GMT", std::nullopt},
      {"day 32", "32 Oct 2015 07:28:00 GMT", std::nullopt},
      {"hour 24", "21 Oct 2015 24:00:00 GMT", std::nullopt},
      {"before 1601", "31 Dec 1600 23:59:59 GMT", std::nullopt},
      {"five-digit year", "21 Oct 20150 07:28:00 GMT", std::nullopt},
      {"no time", "Wed, 21 Oct 2015 GMT", std::nullopt},
      {"no month", "Wed, 21 10 2015 07:28:00 GMT", std::nullopt},
      {"not a date", "tomorrow", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // All rows fail on this same line; the streamed name tells which one it was.
  for (const row& r : rows) EXPECT_EQ(parseCookieDate(r.text), r.want) << r.name;
}

// One Set-Cookie header taken from an answer, seconds after t0.
struct answer {
  // The defaults let a case spell out only what it is about. Designated initializers must follow
  // the order of declaration, so moving a member here breaks the tables that name it.
  std::string host = "db.example.com";
  // A cookie set from /write without a Path attribute gets the path "/", so in most cases it goes
  // with any request to the same host.
  std::string path = "/write";
  std::string setCookie;
  // Counted from t0, not from the answer before it.
  int at = 0;
};

// One request made after the answers, and the Cookie header it should carry.
struct request {
  std::string host = "db.example.com";
  std::string path = "/write";
  // The whole header, compared exactly, order and separators included. Empty means that no cookie
  // may be sent.
  std::string want;
  // Counted from t0 as well: a cookie taken at 10 with Max-Age=30 is still wanted at 39 and gone
  // at 40.
  int at = 0;
};

struct jarCase {
  const char* name;
  std::vector<answer> answers;
  std::vector<request> requests;
};

// All answers of a case are taken before its first request, so a table cannot express an answer
// that arrives between two requests. The requests share one jar and run in the order written. A
// mismatch does not stop the loop: the remaining requests and cases are still checked.
void runCases(const std::vector<jarCase>& cases) {
  for (const jarCase& c : cases) {
    // Declared inside the loop so that no cookie of one case can show up in the header of the
    // next.
    cookieJar jar;
    for (const answer& a : c.answers) jar.take(a.host, a.path, a.setCookie, t0 + seconds{a.at});
    for (const request& r : c.requests)
      EXPECT_EQ(jar.headerFor(r.host, r.path, t0 + seconds{r.at}), r.want)
          << c.name << ": " << r.host << r.path << " at +" << r.at << "s";
  }
}

TEST(CookieJar, ParsesSetCookie) {
  runCases({
      {"a cookie comes back", {{.setCookie = "a=1"}}, {{.want = "a=1"}}},
      {"blanks and tabs around name and value go",
       {{.setCookie = " \ta = 1 \t; Path=/"}},
       {{.want = "a=1"}}},
      {"an empty value is a value", {{.setCookie = "a="}}, {{.want = "a="}}},
      {"the value ends at the first semicolon, '=' in it kept",
       {{.setCookie = "a=b=c; d=e"}},
       {{.want = "a=b=c"}}},
      {"no '=': ignored", {{.setCookie = "a"}, {.setCookie = "b; c=d"}}, {{.want = ""}}},
      {"empty name: ignored", {{.setCookie = "=1"}, {.setCookie = " =2"}}, {{.want = ""}}},
      {"attribute names in any case",
       {{.host = "www.example.com", .setCookie = "a=1; pATH=/x; DOMAIN=Example.COM; max-AGE=60"}},
       {{.path = "/x", .want = "a=1"}, {.path = "/x", .want = "", .at = 60}}},
      {"unknown and empty attributes ignored",
       {{.setCookie = "a=1; SameSite=Lax; Priority; ;  ; x=y"}},
       {{.want = "a=1"}}},
      {"HttpOnly changes nothing", {{.setCookie = "a=1; HttpOnly"}}, {{.want = "a=1"}}},
      {"Secure: never sent over plain HTTP, so not kept",
       {{.setCookie = "a=1; Secure"}, {.setCookie = "b=1; secure=yes"}},
       {{.want = ""}}},
      {"Secure cookie does not delete a plain one",
       {{.setCookie = "a=1"}, {.setCookie = "a=; Secure; Max-Age=0"}},
       {{.want = "a=1"}}},
      {"prefixes that promise TLS: ignored",
       {{.setCookie = "__Secure-a=1"}, {.setCookie = "__host-b=1; Path=/"}},
       {{.want = ""}}},
      // The value goes into our own request headers: a line break there would forge headers.
      {"control characters in name or value: ignored",
       {{.setCookie = "a=1\r\nX-Evil: 1"}, {.setCookie = "b\x01=1"}, {.setCookie = "c=\x7f"}},
       {{.want = ""}}},
      {"a tab inside the value is kept", {{.setCookie = "a=1\t2"}}, {{.want = "a=1\t2"}}},
  });
}

// A cookie is identified by name, domain and path, and by whether it is host-only. "a=1" set from
// /write has the default path "/", so "a=2; Path=/" replaces it, while "a=1; Path=/x" is another
// cookie and both are sent to /x. Deletion follows the same identity: "a=; Path=/x; Max-Age=0"
// leaves the "a" stored under "/" alone.
TEST(CookieJar, ReplacesAndDeletes) {
  runCases({
      {"same name, domain and path: replaced",
       {{.setCookie = "a=1"}, {.setCookie = "a=2; Path=/"}},
       {{.want = "a=2"}}},
      {"another path: a second cookie",
       {{.setCookie = "a=1; Path=/x"}, {.setCookie = "a=2"}},
       {{.path = "/x", .want = "a=1; a=2"}}},
      {"host-only and domain cookie of one name: both kept",
       {{.host = "example.com", .setCookie = "a=1"},
        {.host = "example.com", .setCookie = "a=2; Domain=example.com"}},
       {{.host = "example.com", .want = "a=1; a=2"}}},
      {"Max-Age=0 deletes", {{.setCookie = "a=1"}, {.setCookie = "a=; Max-Age=0"}}, {{.want = ""}}},
      {"negative Max-Age deletes",
       {{.setCookie = "a=1"}, {.setCookie = "a=1; Max-Age=-5"}},
       {{.want = ""}}},
      {"a past Expires deletes",
       {{.setCookie = "a=1"}, {.setCookie = "a=; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}},
       {{.want = ""}}},
      {"deleting takes only the cookie of that name and path",
       {{.setCookie = "a=1"},
        {.setCookie = "b=1"},
        {.setCookie = "a=; Path=/x; Max-Age=0"},
        {.setCookie = "b=; Max-Age=0"}},
       {{.want = "a=1"}}},
      {"deleting what is not there stores nothing",
       {{.setCookie = "a=1; Max-Age=0"}},
       {{.want = ""}}},
  });
}

// The moment of expiry already counts as expired: with a date 60 seconds after t0 the cookie is
// sent at 59 and not at 60. Requests at 400000000, more than twelve years on, show that a cookie
// has no end or a very distant one. "10s" is ignored as a whole, not read as 10. The huge Max-Age
// does not fit 64 bits, and the year 9999 lies beyond what a 64-bit count of nanoseconds since
// 1970 can hold, so both would turn negative in careless arithmetic.
TEST(CookieJar, Expires) {
  const std::string date = "21 Oct 2015 07:28:00 GMT";  // t0 + 60 s
  runCases({
      {"IMF-fixdate: kept until then",
       {{.setCookie = "a=1; Expires=Wed, " + date}},
       {{.want = "a=1", .at = 59}, {.want = "", .at = 60}}},
      {"RFC 850",
       {{.setCookie = "a=1; expires=Wednesday, 21-Oct-15 07:28:00 GMT"}},
       {{.want = "a=1", .at = 59}, {.want = "", .at = 60}}},
      {"asctime",
       {{.setCookie = "a=1; Expires=Wed Oct 21 07:28:00 2015"}},
       {{.want = "a=1", .at = 59}, {.want = "", .at = 60}}},
      {"a malformed Expires is ignored: a session cookie",
       {{.setCookie = "a=1; Expires=soon"}, {.setCookie = "b=1; Expires=30 Feb 2015 00:00:00"}},
       {{.want = "a=1; b=1", .at = 400000000}}},
      {"Max-Age counts seconds from the answer",
       {{.setCookie = "a=1; Max-Age=30", .at = 10}},
       {{.want = "a=1", .at = 39}, {.want = "", .at = 40}}},
      {"Max-Age wins over Expires, whatever their order",
       {{.setCookie = "a=1; Max-Age=100; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
        {.setCookie = "b=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT; Max-Age=10"}},
       {{.want = "a=1; b=1", .at = 9}, {.want = "a=1", .at = 10}}},
      {"the last Max-Age counts",
       {{.setCookie = "a=1; Max-Age=10; Max-Age=100"}},
       {{.want = "a=1", .at = 50}}},
      {"a Max-Age that is not a number is ignored",
       {{.setCookie = "a=1; Max-Age=10s"}, {.setCookie = "b=1; Max-Age=-"}},
       {{.want = "a=1; b=1", .at = 400000000}}},
      {"a huge Max-Age does not wrap into the past",
       {{.setCookie = "a=1; Max-Age=99999999999999999999999"}},
       {{.want = "a=1", .at = 400000000}}},
      {"a date past 2262 does not wrap either",
       {{.setCookie = "a=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT"}},
       {{.want = "a=1", .at = 400000000}}},
  });
}

TEST(CookieJar, MatchesDomains) {
  runCases({
      {"host-only: not to a subdomain, nor to the parent",
       {{.host = "example.com", .setCookie = "a=1"},
        {.host = "db.example.com", .setCookie = "b=1"}},
       {{.host = "example.com", .want = "a=1"},
        {.host = "db.example.com", .want = "b=1"},
        {.host = "www.db.example.com", .want = ""}}},
      {"Domain: to the domain and all below it, leading dot dropped",
       {{.host = "db.example.com", .setCookie = "a=1; Domain=.Example.com"}},
       {{.host = "example.com", .want = "a=1"},
        {.host = "www.example.com", .want = "a=1"},
        {.host = "a.b.example.com", .want = "a=1"},
        {.host = "example.org", .want = ""}}},
      {"a host name that merely ends the same does not match",
       {{.host = "db.example.com", .setCookie = "a=1; Domain=example.com"}},
       {{.host = "badexample.com", .want = ""}}},
      {"a foreign domain or one below the host: rejected",
       {{.host = "db.example.com", .setCookie = "a=1; Domain=other.com"},
        {.host = "example.com", .setCookie = "b=1; Domain=db.example.com"}},
       {{.host = "other.com", .want = ""},
        {.host = "db.example.com", .want = ""},
        {.host = "example.com", .want = ""}}},
      {"a top-level domain: rejected",
       {{.host = "db.example.com", .setCookie = "a=1; Domain=com"}},
       {{.host = "other.com", .want = ""}, {.host = "db.example.com", .want = ""}}},
      {"a one-label Domain naming the host itself: host-only",
       {{.host = "localhost", .setCookie = "a=1; Domain=localhost"}},
       {{.host = "localhost", .want = "a=1"}, {.host = "db.localhost", .want = ""}}},
      {"an empty Domain is ignored: host-only",
       {{.host = "db.example.com", .setCookie = "a=1; Domain="}},
       {{.host = "db.example.com", .want = "a=1"}, {.host = "www.db.example.com", .want = ""}}},
      {"the host's case does not matter",
       {{.host = "DB.Example.com", .setCookie = "a=1"}},
       {{.host = "db.example.COM", .want = "a=1"}}},
      {"an IPv4 address: only itself, also with Domain",
       {{.host = "10.0.0.1", .setCookie = "a=1"},
        {.host = "10.0.0.1", .setCookie = "b=1; Domain=10.0.0.1"}},
       {{.host = "10.0.0.1", .want = "a=1; b=1"}, {.host = "110.0.0.1", .want = ""}}},
      {"an IPv4 address cannot set a cookie for its 'parent'",
       {{.host = "10.0.0.1", .setCookie = "a=1; Domain=0.0.1"}},
       {{.host = "10.0.0.1", .want = ""}, {.host = "0.0.1", .want = ""}}},
      {"an IPv6 address: only itself",
       {{.host = "fd00::1", .setCookie = "a=1"},
        {.host = "fd00::1", .setCookie = "b=1; Domain=fd00::1"},
        {.host = "fd00::1", .setCookie = "c=1; Domain=::1"}},
       {{.host = "fd00::1", .want = "a=1; b=1"}, {.host = "::1", .want = ""}}},
  });
}

// The default path is cut before the last slash: /db/v1/write gives /db/v1. That path matches
// itself and whatever continues with a slash, so /db/v1/query gets the cookie and /db/v10 does
// not. A stored path that ends in a slash, such as /a/, needs the request to contain that slash
// too, which /a lacks. A Path without a leading slash does not drop the cookie; it falls back to
// the default path.
TEST(CookieJar, MatchesPaths) {
  runCases({
      {"default path of a request in the root: /",
       {{.path = "/write", .setCookie = "a=1"}},
       {{.path = "/", .want = "a=1"}, {.path = "/query", .want = "a=1"}}},
      {"default path: up to the last slash",
       {{.path = "/db/v1/write", .setCookie = "a=1"}},
       {{.path = "/db/v1", .want = "a=1"},
        {.path = "/db/v1/query", .want = "a=1"},
        {.path = "/db", .want = ""},
        {.path = "/db/v10", .want = ""}}},
      {"default path of an empty or odd request path: /",
       {{.path = "", .setCookie = "a=1"}, {.path = "write", .setCookie = "b=1"}},
       {{.path = "/x", .want = "a=1; b=1"}}},
      {"a Path not starting with '/' is the default path",
       {{.path = "/db/write", .setCookie = "a=1; Path=x"},
        {.path = "/db/write", .setCookie = "b=1; Path="}},
       {{.path = "/db/x", .want = "a=1; b=1"}, {.path = "/x", .want = ""}}},
      {"/a matches /a and below, not /ab",
       {{.setCookie = "a=1; Path=/a"}},
       {{.path = "/a", .want = "a=1"},
        {.path = "/a/b", .want = "a=1"},
        {.path = "/ab", .want = ""},
        {.path = "/", .want = ""}}},
      {"/a/ matches below it, not /a itself",
       {{.setCookie = "a=1; Path=/a/"}},
       {{.path = "/a/b", .want = "a=1"}, {.path = "/a", .want = ""}}},
      {"an empty request path is /",
       {{.setCookie = "a=1; Path=/"}, {.setCookie = "b=1; Path=/x"}},
       {{.path = "", .want = "a=1"}}},
      {"paths compare case and all",
       {{.setCookie = "a=1; Path=/Write"}},
       {{.path = "/write", .want = ""}}},
  });
}

// In the first case /x/y goes before /x, and the two cookies under "/" follow in order of
// creation, b before d. In the last case path length decides first, putting y in front; x then
// precedes z because it is older, although x belongs to a parent domain and z to the host itself.
// Replacing a value does not change a cookie's place in the header.
TEST(CookieJar, OrdersTheHeader) {
  runCases({
      {"longer paths first, then earlier creation",
       {{.setCookie = "b=1; Path=/"},
        {.setCookie = "a=1; Path=/x/y"},
        {.setCookie = "c=1; Path=/x"},
        {.setCookie = "d=1; Path=/"}},
       {{.path = "/x/y/z", .want = "a=1; c=1; b=1; d=1"}}},
      {"a replaced cookie keeps its place",
       {{.setCookie = "a=1"}, {.setCookie = "b=1"}, {.setCookie = "a=2"}},
       {{.want = "a=2; b=1"}}},
      {"cookies of the host and of the domains above it, in one order",
       {{.host = "a.b.example.com", .setCookie = "x=1; Domain=example.com"},
        {.host = "a.b.example.com", .setCookie = "y=1; Domain=b.example.com; Path=/p"},
        {.host = "a.b.example.com", .setCookie = "z=1"}},
       {{.host = "a.b.example.com", .path = "/p", .want = "y=1; x=1; z=1"}}},
  });
}

// The loops are written with the numbers 50 and 21 but compare against cookiesPerDomain and
// cookiesLimit. They assume bounds of 50 and 1000, so changing either constant means changing the
// loops too.
TEST(CookieJar, StaysWithinItsBounds) {
  const auto at = [](int s) { return t0 + seconds{s}; };
  {
    SCOPED_TRACE("the 51st cookie of a domain evicts the oldest");
    cookieJar jar;
    std::string all;
    // Takes 51 cookies, c0 to c50. All carry the same time, so the jar has to tell the oldest by
    // order of arrival and not by its clock.
    for (int i = 0; i <= 50; ++i) {
      jar.take("db.example.com", "/", numbered("c", i) + "=1", at(0));
      // Leaves out c0, the one evicted. The rest are expected in the order they were set.
      if (i > 0) all += (all.empty() ? "" : "; ") + numbered("c", i) + "=1";
    }
    EXPECT_EQ(jar.size(), cookiesPerDomain);
    EXPECT_EQ(jar.headerFor("db.example.com", "/", at(0)), all);
  }
  {
    SCOPED_TRACE("a cookie the server set again counts as new");
    cookieJar jar;
    for (int i = 0; i < 50; ++i) jar.take("db.example.com", "/", numbered("c", i) + "=1", at(0));
    // Setting c0 again makes c1 the oldest, so c50 pushes out c1. The header still starts with c0,
    // because its place there comes from its first creation. The jar thus keeps two orders, and
    // merging them into one would break either this block or the case of the replaced cookie
    // above.
    jar.take("db.example.com", "/", "c0=2", at(0));
    jar.take("db.example.com", "/", "c50=1", at(0));
    const std::string header = jar.headerFor("db.example.com", "/", at(0));
    EXPECT_TRUE(header.starts_with("c0=2; c2=1;")) << header;
  }
  {
    SCOPED_TRACE("the domain's bound holds host-only and domain cookies together");
    cookieJar jar;
    for (int i = 0; i < 50; ++i)
      jar.take("www.example.com", "/", numbered("d", i) + "=1; Domain=example.com", at(0));
    jar.take("example.com", "/", "h=1", at(0));
    EXPECT_EQ(jar.size(), cookiesPerDomain);
    // Only d0 can match this text: in "d10=1" a 1 stands between the d and the 0.
    EXPECT_EQ(jar.headerFor("example.com", "/", at(0)).find("d0=1"), std::string::npos);
  }
  {
    SCOPED_TRACE("expired cookies make room before any live one goes");
    cookieJar jar;
    // The oldest cookie, and without an expiry. Eviction by age alone would take this one first.
    jar.take("db.example.com", "/", "keep=1", at(0));
    for (int i = 0; i < 49; ++i)
      jar.take("db.example.com", "/", numbered("c", i) + "=1; Max-Age=5", at(0));
    // The domain is full with 50 cookies, but at 10 seconds the 49 with Max-Age=5 have expired.
    // They all go, which leaves keep and new.
    jar.take("db.example.com", "/", "new=1", at(10));
    EXPECT_EQ(jar.size(), 2u);
    EXPECT_EQ(jar.headerFor("db.example.com", "/", at(10)), "keep=1; new=1");
  }
  {
    SCOPED_TRACE("name and value up to 4 KiB are kept, one byte more is ignored");
    cookieJar jar;
    // The limit covers name plus value without the '=': one byte of name and cookieSizeLimit - 1
    // of value just fit. The next two lines are one byte over, once through the value and once
    // through the name.
    jar.take("db.example.com", "/", "a=" + std::string(cookieSizeLimit - 1, 'v'), at(0));
    jar.take("db.example.com", "/", "b=" + std::string(cookieSizeLimit, 'v'), at(0));
    jar.take("db.example.com", "/", std::string(cookieSizeLimit, 'n') + "=1", at(0));
    EXPECT_EQ(jar.headerFor("db.example.com", "/", at(0)),
              "a=" + std::string(cookieSizeLimit - 1, 'v'));
  }
  {
    SCOPED_TRACE("a Set-Cookie over 8 KiB is not read at all, nor a Path over 1 KiB");
    cookieJar jar;
    // "a=1; x=" is 7 bytes long, so this header comes to setCookieLimit + 1 and is dropped. The
    // next one is exactly at the limit and is read; its oversized unknown attribute does not cost
    // it the cookie.
    jar.take("db.example.com", "/", "a=1; x=" + std::string(setCookieLimit - 6, 'x'), at(0));
    jar.take("db.example.com", "/", "b=1; x=" + std::string(setCookieLimit - 7, 'x'), at(0));
    // The slash makes this Path one byte longer than cookieAttributeLimit. Only the attribute is
    // ignored: c falls back to the default path "/" and is therefore still sent.
    jar.take("db.example.com", "/", "c=1; Path=/" + std::string(cookieAttributeLimit, 'p'), at(0));
    EXPECT_EQ(jar.headerFor("db.example.com", "/", at(0)), "b=1; c=1");
  }
  {
    SCOPED_TRACE("1000 cookies in all: the oldest of any domain go");
    cookieJar jar;
    // 21 hosts with 50 cookies make 1050, and the 50 over the limit are exactly those of h0. No
    // host exceeds its own bound, so only the overall limit is at work. It also shows that
    // host-only cookies count for their own host and not for example.com, or far fewer would
    // remain.
    for (int d = 0; d < 21; ++d)
      for (int i = 0; i < 50; ++i)
        jar.take(numbered("h", d) + ".example.com", "/", numbered("c", i) + "=1", at(0));
    EXPECT_EQ(jar.size(), cookiesLimit);
    EXPECT_EQ(jar.headerFor("h0.example.com", "/", at(0)), "");
    // The first host after the evicted one still has its c0, so eviction stopped at the right
    // cookie.
    EXPECT_EQ(jar.headerFor("h1.example.com", "/", at(0)).substr(0, 9), "c0=1; c1=");
    EXPECT_EQ(jar.headerFor("h20.example.com", "/", at(0)).substr(0, 9), "c0=1; c1=");
  }
}

// Requests run on several threads at once; the bounds must hold whatever the interleaving.
TEST(CookieJar, SharedBetweenThreads) {
  // Declared before the threads, which hold a reference to it and are joined before it goes out of
  // scope.
  cookieJar jar;
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&jar, t] {
      for (int i = 0; i < 2000; ++i) {
        // The threads walk through the same 30 hosts, starting 7 apart: thread 1 begins at h7,
        // which thread 0 reaches at i = 7. So they keep writing to each other's hosts.
        const std::string host = numbered("h", (t * 7 + i) % 30) + ".example.com";
        jar.take(host, "/", numbered("c", i % 60) + "=" + std::to_string(t), t0);
        // Every third round deletes the cookie just set, which mixes removals with the insertions
        // and lookups of the other threads.
        if (i % 3 == 0) jar.take(host, "/", numbered("c", i % 60) + "=; Max-Age=0", t0);
        (void)jar.headerFor(host, "/write", t0);
      }
    });
  for (std::thread& thread : threads) thread.join();
  // What remains depends on the interleaving, so only upper bounds can be checked, not an exact
  // size or header.
  EXPECT_LE(jar.size(), cookiesLimit);
  for (int d = 0; d < 30; ++d) {
    const std::string header = jar.headerFor(numbered("h", d) + ".example.com", "/", t0);
    // Names and values in this test contain no '=', so the number of these signs is the number of
    // cookies sent.
    EXPECT_LE(static_cast<std::size_t>(std::count(header.begin(), header.end(), '=')),
              cookiesPerDomain);
  }
}

}  // namespace
