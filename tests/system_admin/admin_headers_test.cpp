/*
 * Checks the caching and framing headers on the administration and login answers of a running
 * server. One login supplies a cookie, then a table of requests is sent in order, each row naming
 * the expected status and whether the answer is a page. A last request outside that area serves as
 * the counterpart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system_faults/fault_client.h"

namespace {

// Every kind of answer of the administration group and the login page says that no cache may
// keep it; the two pages also say that no other site may frame them.
TEST(adminHeaders, AnswersAreNeitherCachedNorFramed) {
  sensorgateOptions options;
  options.configJson = fixtureConfig({});
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();
  const std::string cookie = loginCookie();
  ASSERT_FALSE(cookie.empty());
  const std::string login = std::string("username=admin&password=") + testAdminPassword;
  struct row {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
    bool withCookie;
    int status;
    // True for answers that must carry the framing headers; on the others those headers must be
    // absent.
    bool page;
  };
  // The rows share one cookie, so the logout comes last, after the rows that need the session.
  const row rows[] = {
      {"the administration page", "GET", "/admin", "", true, 200, true},
      {"the page after the login's redirect", "POST", "/admin", login, true, 200, true},
      {"the login page", "GET", "/login", "", false, 200, true},
      {"a failed login", "POST", "/login", "username=admin&password=x", false, 200, true},
      {"a login", "POST", "/login", login, false, 307, false},
      {"the configuration view", "GET", "/admin/config", "", true, 200, false},
      {"the event log", "GET", "/admin/logs", "", true, 200, false},
      {"a change", "POST", "/admin/board", "id=3&keysize=128&key=", true, 200, false},
      {"a refused change", "POST", "/admin/board", "id=x", true, 406, false},
      {"not logged in", "GET", "/admin/config", "", false, 307, false},
      {"an unknown administration path", "GET", "/admin/nothing", "", true, 404, false},
      {"a wrong method", "GET", "/admin/user", "", true, 405, false},
      {"the logout", "GET", "/admin/logout", "", true, 307, false},
  };
  for (const auto& r : rows) {
    // Names the row in a failure message, since all rows share the same checks.
    SCOPED_TRACE(r.name);
    auto a = webRequest(r.method, r.target, r.body, r.withCookie ? cookie : std::string());
    EXPECT_EQ(a.status, r.status);
    // The surrounding line breaks make the match cover a whole header line, so a longer value such
    // as "no-store, private" would fail.
    EXPECT_NE(a.headers.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << a.headers;
    const bool framed = a.headers.find("\r\nX-Frame-Options: DENY\r\n") != std::string::npos;
    const bool policy = a.headers.find("\r\nContent-Security-Policy: frame-ancestors 'none'\r\n") !=
                        std::string::npos;
    EXPECT_EQ(framed, r.page) << a.headers;
    EXPECT_EQ(policy, r.page) << a.headers;
  }
  // Outside the administration nothing changes.
  auto other = webRequest("GET", "/x");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.headers.find("Cache-Control"), std::string::npos);
}

}  // namespace
