#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/system_faults/fault_client.h"

namespace {

sensorgateOptions adminServer() {
  sensorgateOptions options;
  options.configJson = fixtureConfig({}, {{"admin", testAdminPassword}, {"carol", "carol-pw"}});
  return options;
}

// The session cookie is admitted to the administration.
bool admitted(std::string_view cookie) {
  return webRequest("GET", "/admin/config", {}, cookie).status == 200;
}

// A cookie copied before the password changed, before the account was deleted and made again,
// or before its browser logged out, is refused from then on; the browser that changed the
// password stays logged in.
TEST(sessions, EndWithThePasswordAndWithTheLogout) {
  sensorgateProcess server(adminServer());
  ASSERT_TRUE(server.ready) << server.output();

  const std::string copied = loginCookie();
  const std::string changer = loginCookie();
  ASSERT_TRUE(admitted(copied));
  auto changed = webRequest("POST", "/admin/user", "username=admin&password=new-pw", changer);
  ASSERT_EQ(changed.status, 200) << changed.body;
  const std::string renewed = sessionCookieOf(changed);
  EXPECT_FALSE(renewed.empty()) << changed.headers;
  EXPECT_NE(changed.headers.find("; Max-Age=604800; HttpOnly"), std::string::npos);
  EXPECT_FALSE(admitted(copied));
  EXPECT_FALSE(admitted(changer));
  EXPECT_TRUE(admitted(renewed));
  EXPECT_EQ(webRequest("GET", "/", {}, copied).headers.find("Location: /admin\r\n"),
            std::string::npos);
  EXPECT_TRUE(loginCookie(10s, "admin", testAdminPassword).empty());
  EXPECT_FALSE(loginCookie(10s, "admin", "new-pw").empty());

  const std::string carol = loginCookie(10s, "carol", "carol-pw");
  ASSERT_TRUE(admitted(carol));
  EXPECT_EQ(webRequest("DELETE", "/admin/user/carol", {}, renewed).status, 200);
  EXPECT_EQ(webRequest("POST", "/admin/user", "username=carol&password=carol-pw", renewed).status,
            200);
  EXPECT_FALSE(admitted(carol));
  EXPECT_TRUE(admitted(loginCookie(10s, "carol", "carol-pw")));

  const std::string leaving = loginCookie(10s, "admin", "new-pw");
  ASSERT_TRUE(admitted(leaving));
  auto logout = webRequest("GET", "/admin/logout", {}, leaving);
  EXPECT_EQ(logout.status, 307);
  EXPECT_FALSE(admitted(leaving));
  EXPECT_FALSE(admitted(sessionCookieOf(logout)));
  EXPECT_TRUE(admitted(renewed));
}

// The fault: the list of logged-out cookies lived in memory only, so a restart (a kill -9 and
// the unit's restart included) let a logged-out cookie back in. The list is kept beside
// config.json now.
TEST(sessions, ALogoutOutlivesARestart) {
  sensorgateProcess server(adminServer());
  ASSERT_TRUE(server.ready) << server.output();
  const std::string first = loginCookie();
  const std::string second = loginCookie();
  ASSERT_TRUE(admitted(first));
  ASSERT_EQ(webRequest("GET", "/admin/logout", {}, first).status, 307);
  ASSERT_FALSE(admitted(first));

  server.process->signal(SIGTERM);
  ASSERT_TRUE(server.process->wait(15s));
  ASSERT_TRUE(server.restart()) << server.output();
  EXPECT_FALSE(admitted(first));
  EXPECT_TRUE(admitted(second));
  ASSERT_EQ(webRequest("GET", "/admin/logout", {}, second).status, 307);

  ASSERT_TRUE(server.restart()) << server.output();  // kill -9 first
  EXPECT_FALSE(admitted(first));
  EXPECT_FALSE(admitted(second));
  EXPECT_TRUE(admitted(loginCookie()));
}

// The fault: a login in the same second as an earlier login of the account that has since
// logged out signed the very cookie that was refused, so the browser was sent back to the login
// page at once.
TEST(sessions, LoggingInAgainWithinASecondOfALogoutStays) {
  sensorgateProcess server(adminServer());
  ASSERT_TRUE(server.ready) << server.output();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string cookie = loginCookie();
    ASSERT_TRUE(admitted(cookie));
    EXPECT_EQ(webRequest("GET", "/admin/logout", {}, cookie).status, 307);
    const std::string again = loginCookie();
    EXPECT_NE(again, cookie);
    EXPECT_TRUE(admitted(again));
    EXPECT_NE(webRequest("GET", "/", {}, again).headers.find("Location: /admin\r\n"),
              std::string::npos);
  }
}

}  // namespace
