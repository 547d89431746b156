#include "server/server/httpurl.h"

#include <gtest/gtest.h>

#include <string>

#include "server/utils/encoding.h"

namespace {

// The rows keep what the server did while libcurl's URL parser read its URLs, but where a row
// says otherwise.
TEST(HttpUrl, PartsOfARequestUrl) {
  struct row {
    const char* name;
    const char* url;
    const char* host;  // empty: refused
    const char* port;
    const char* authority;
    const char* target;
    const char* why;  // part of the reason when refused
  };
  const row rows[] = {
      {"address and port", "http://127.0.0.1:8086/write?db=x", "127.0.0.1", "8086",
       "127.0.0.1:8086", "/write?db=x", ""},
      {"name in any case: the Host header keeps it", "http://Influx.Example/write?db=x",
       "influx.example", "80", "Influx.Example", "/write?db=x", ""},
      {"scheme in upper case", "HTTP://h/w", "h", "80", "h", "/w", ""},
      {"empty port: the default", "http://h:/write", "h", "80", "h", "/write", ""},
      {"port with leading zeros", "http://h:08086/w", "h", "8086", "h:8086", "/w", ""},
      {"port 0 is a port", "http://h:0/w", "h", "0", "h:0", "/w", ""},
      {"port past 65535", "http://h:99999/w", "", "", "", "", "malformed URL"},
      {"two ports", "http://h:8086:1/w", "", "", "", "", "malformed URL"},
      {"IPv6 literal", "http://[::1]:8086/write", "::1", "8086", "[::1]:8086", "/write", ""},
      {"IPv6 literal in upper case, default port", "http://[::FFFF:127.0.0.1]/w",
       "::ffff:127.0.0.1", "80", "[::FFFF:127.0.0.1]", "/w", ""},
      {"IPv6 literal not closed", "http://[::1/w", "", "", "", "", "malformed URL"},
      // libcurl dropped the zone, which no connection to a link-local address can do without.
      {"IPv6 zone: refused", "http://[fe80::1%25eth0]/w", "", "", "", "", "malformed URL"},
      {"IPvFuture", "http://[v1.x]/w", "", "", "", "", "malformed URL"},
      {"userinfo stays out of the Host header", "http://user:pw@h:8086/write?db=x", "h", "8086",
       "h:8086", "/write?db=x", ""},
      {"escapes in the host are decoded", "http://ex%41mple/w", "example", "80", "exAmple", "/w",
       ""},
      {"escaped space in the host", "http://a%20b/w", "", "", "", "", "malformed URL"},
      {"punctuation in the host", "http://a!b/w", "", "", "", "", "malformed URL"},
      {"space in the host", "http://bad host/w", "", "", "", "", "malformed URL"},
      {"IPv4 in a short form is dotted", "http://0x7f.1/w", "127.0.0.1", "80", "127.0.0.1", "/w",
       ""},
      {"dot segments", "http://h/a/../b/./c?db=x", "h", "80", "h", "/b/c?db=x", ""},
      {"dot segments past the root", "http://h/../../w", "h", "80", "h", "/w", ""},
      {"no path", "http://h", "h", "80", "h", "/", ""},
      {"query without a path", "http://h?db=x", "h", "80", "h", "/?db=x", ""},
      {"empty query", "http://h/write?", "h", "80", "h", "/write?", ""},
      {"fragment stays home", "http://h/write?db=a#frag", "h", "80", "h", "/write?db=a", ""},
      {"escapes kept as they are", "http://h/wr%C3%A9te/%7E?db=a%20b", "h", "80", "h",
       "/wr%C3%A9te/%7E?db=a%20b", ""},
      // libcurl sent these bytes as they came; escaped, the database reads the same name.
      {"bytes past ASCII are escaped", "http://h/write?db=\xC3\xA9", "h", "80", "h",
       "/write?db=%C3%A9", ""},
      {"a bare percent sign is escaped", "http://h/write?db=100%", "h", "80", "h",
       "/write?db=100%25", ""},
      {"a bar is escaped", "http://h/write?db=a|b", "h", "80", "h", "/write?db=a%7Cb", ""},
      {"space in the path", "http://h/w w", "", "", "", "", "malformed URL"},
      {"line break in the query", "http://h/w?db=a\nb", "", "", "", "", "malformed URL"},
      {"a domain with a scheme of its own", "http://https://host/write?db=x", "https", "80",
       "https", "//host/write?db=x", ""},
      {"another scheme", "ftp://h/w", "", "", "", "", "unsupported protocol ftp"},
      {"TLS is not spoken", "https://h/w", "", "", "", "", "unsupported protocol https"},
      {"no scheme", "h:8086/write", "", "", "", "", "unsupported protocol"},
      {"not a URL", "write", "", "", "", "", "malformed URL"},
      {"no host", "http://:80/w", "", "", "", "", "no host"},
  };
  for (const row& r : rows) {
    std::string why;
    const auto parts = parseHttpUrl(r.url, why);
    if (*r.host == '\0') {
      EXPECT_FALSE(parts) << r.name;
      EXPECT_NE(why.find(r.why), std::string::npos) << r.name << ": " << why;
      continue;
    }
    ASSERT_TRUE(parts) << r.name << ": " << why;
    EXPECT_EQ(parts->host, r.host) << r.name;
    EXPECT_EQ(parts->port, r.port) << r.name;
    EXPECT_EQ(parts->authority, r.authority) << r.name;
    EXPECT_EQ(parts->target, r.target) << r.name;
  }
}

TEST(HttpUrl, LocationResolvedAgainstTheRequest) {
  const std::string base = "http://h:8086/write?db=x";
  struct row {
    const char* location;
    const char* resolved;  // empty: cannot be followed
  };
  const row rows[] = {
      {"/moved?db=y", "http://h:8086/moved?db=y"},
      {"http://other:1/write", "http://other:1/write"},
      {"hop1", "http://h:8086/hop1"},
      {"../x", "http://h:8086/x"},
      {"//other/x", "http://other/x"},
      {"?q", "http://h:8086/write?q"},
      {"/a/../b/%7Ew", "http://h:8086/b/%7Ew"},
      {"http://[::1]:9/w", "http://[::1]:9/w"},
      {"https://x/", "https://x/"},
      // As a browser sends what it was given: a space in the path %20, in the query '+'.
      {"/a b?c d", "http://h:8086/a%20b?c+d"},
      {"/\xC3\xA9", "http://h:8086/%c3%a9"},
      // libcurl answered http://h:8086/#f; RFC 3986 (5.4.1) keeps the base's path and query.
      {"#f", "http://h:8086/write?db=x#f"},
      {"http://bad host/", ""},
      {"http://[::1/", ""},
  };
  for (const row& r : rows) EXPECT_EQ(resolveLocation(base, r.location), r.resolved) << r.location;
}

TEST(HttpUrl, OriginsOfOneServerCompareEqual) {
  struct row {
    const char* a;
    const char* b;
    bool same;
  };
  const row rows[] = {
      {"http://h/write", "http://h/other?q", true},
      {"http://H:80/x", "http://h/y", true},
      {"http://h:8086/x", "http://h:08086/y", true},
      {"http://user:pw@h/x", "http://h/y", true},
      {"http://[::1]/x", "http://[::1]:80/y", true},
      {"http://h/x", "http://h:81/x", false},
      {"http://h/x", "https://h/x", false},
      {"http://h/x", "http://g/x", false},
      {"http://h/x", "ftp://h/x", false},
  };
  for (const row& r : rows) {
    EXPECT_FALSE(urlOrigin(r.a).empty()) << r.a;
    EXPECT_EQ(urlOrigin(r.a) == urlOrigin(r.b), r.same) << r.a << " / " << r.b;
  }
  EXPECT_EQ(urlOrigin("http://bad host/"), "");
}

TEST(HttpUrl, ProxyFromItsVariable) {
  struct row {
    const char* text;
    const char* host;  // empty: a problem
    const char* port;
    std::string authorization;
    const char* problem;
  };
  const std::string basic = "Proxy-Authorization: Basic ";
  const row rows[] = {
      {"http://user:secret@proxy:3128", "proxy", "3128", basic + base64Encode("user:secret"), ""},
      {"proxy:3128", "proxy", "3128", "", ""},
      {"Proxy", "proxy", "1080", "", ""},
      {"http://us%40er:p%3Ass@proxy", "proxy", "1080", basic + base64Encode("us@er:p:ss"), ""},
      {"http://@proxy:1", "proxy", "1", basic + base64Encode(":"), ""},
      {"http://[::1]:3128", "::1", "3128", "", ""},
      {"https://proxy:443", "", "", "", "unsupported proxy https://proxy:443"},
      {"socks5://proxy", "", "", "", "unsupported proxy"},
      {"http://proxy:99999", "", "", "", "malformed proxy URL"},
      {"bad proxy", "", "", "", "malformed proxy URL"},
  };
  for (const row& r : rows) {
    const proxyRoute route = parseProxy(r.text);
    if (*r.host == '\0') {
      EXPECT_NE(route.problem.find(r.problem), std::string::npos)
          << r.text << ": " << route.problem;
      continue;
    }
    EXPECT_EQ(route.problem, "") << r.text;
    EXPECT_EQ(route.host, r.host) << r.text;
    EXPECT_EQ(route.port, r.port) << r.text;
    EXPECT_EQ(route.authorization, r.authorization) << r.text;
  }
}

}  // namespace
