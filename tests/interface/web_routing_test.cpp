#include <filesystem>

#include <gtest/gtest.h>

#include "server/interface/router.h"
#include "tests/interface/web_fixture.h"

namespace {

struct routingCase {
  const char* method;
  const char* target;
  int anonymous;  // status without a login, and with the cookie of a deleted account
  int loggedIn;   // status with a logged-in session cookie
  const char* loggedInLocation = "/login";
};

// 307 points at "/login" unless the row says otherwise.
const routingCase routingCases[] = {
    {"GET", "/admin", 307, 200},
    {"POST", "/admin", 307, 200},
    {"PUT", "/admin", 307, 404},
    {"HEAD", "/admin", 307, 404},
    {"GET", "/admin/", 307, 404},
    {"GET", "/admin/x/y", 307, 404},
    {"GET", "/admin/logs/", 307, 404},
    {"GET", "/admin/log", 307, 404},
    {"DELETE", "/admin/user/", 307, 404},
    {"DELETE", "/admin/user/bob/x", 307, 404},
    {"GET", "/admin/nothing", 307, 404},
    {"GET", "/admin/user", 405, 405},
    {"GET", "/admin/user/bob", 405, 405},
    {"POST", "/admin/logs", 405, 405},
    {"PUT", "/admin/boards", 405, 405},
    {"DELETE", "/admin/board/7/history", 405, 405},
    {"DELETE", "/admin/session", 405, 405},
    {"GET", "/admin/boards/7", 307, 404},
    {"BREW", "/admin", 405, 405},
    {"BREW", "/admin/x", 405, 405},
    {"POST", "/", 405, 405},
    {"HEAD", "/", 405, 405},
    {"PUT", "/login", 405, 405},
    {"HEAD", "/login", 405, 405},
    {"GET", "/login/", 404, 404},
    {"GET", "/adminx", 404, 404},
    {"GET", "/x", 404, 404},
    {"GET", "/Admin", 404, 404},           // no case folding
    {"GET", "/admin/../login", 307, 404},  // no path clean-up: still under /admin/
    {"GET", "/%61dmin", 307, 200},         // routed on the decoded path
    {"GET", "/admin?x=/login", 307, 200},  // the query plays no part
    {"GET", "/", 307, 307, "/admin"},
    {"GET", "/login", 200, 307, "/admin"},
    // The absolute form a forward proxy sends is routed by its path.
    {"GET", "http://127.0.0.1:9080/admin", 307, 200},
    {"GET", "http://127.0.0.1:9080/admin/nothing", 307, 404},
    {"DELETE", "http://127.0.0.1:9080/admin/user/", 307, 404},
    {"GET", "http://127.0.0.1:9080/admin/user/bob", 405, 405},
    {"BREW", "http://127.0.0.1:9080/admin", 405, 405},
    {"GET", "http://127.0.0.1:9080/login", 200, 307, "/admin"},
    {"GET", "http://127.0.0.1:9080/", 307, 307, "/admin"},
    {"GET", "http://127.0.0.1:9080", 307, 307, "/admin"},  // an empty path is "/"
    {"POST", "http://127.0.0.1:9080/", 405, 405},
    {"GET", "http://127.0.0.1:9080/x", 404, 404},
    {"GET", "HTTP://127.0.0.1:9080/%61dmin?x=/login", 307, 200},
    // Last: a logout ends the cookie it was made with.
    {"GET", "/admin/logout", 307, 307},
};

class webRouting : public webFixture {};

TEST_F(webRouting, examplesTable) {
  const std::string cookie = loginCookie();
  ASSERT_FALSE(cookie.empty());
  // Signed as well as any, but naming an account that is gone.
  const std::string deleted = loginCookie("deleted");
  enum class visitor { anonymous, loggedIn, deletedAccount };
  for (const auto& c : routingCases) {
    for (auto who : {visitor::anonymous, visitor::loggedIn, visitor::deletedAccount}) {
      const bool login = who == visitor::loggedIn;
      SCOPED_TRACE(std::string(c.method) + " " + c.target +
                   (login                            ? " logged in"
                    : who == visitor::deletedAccount ? " deleted account"
                                                     : " anonymous"));
      std::vector<std::string> headers;
      if (login) headers.push_back(cookie);
      if (who == visitor::deletedAccount) headers.push_back(deleted);
      auto answer = request(c.method, c.target, headers);
      int want = login ? c.loggedIn : c.anonymous;
      ASSERT_EQ(answer.status(), want);
      EXPECT_FALSE(answer.has(http::field::allow));
      if (want == 307) {
        EXPECT_EQ(answer.header(http::field::location), login ? c.loggedInLocation : "/login");
      }
      if (want == 200) {
        // Without a login the only page is the login page; with one, the administration page.
        EXPECT_EQ(answer.Response.body(), login ? pageText : loginPageText);
        EXPECT_EQ(answer.header(http::field::content_type), "text/html; charset=utf-8");
      }
    }
  }
}

TEST_F(webRouting, invalidEscapeInPathIsBadRequest) {
  for (const char* target : {"/admin%zz", "/admin%2", "/%"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(request("GET", target).status(), 400);
  }
}

TEST_F(webRouting, missingPageIsNotFound) {
  std::filesystem::remove("server/templates/head.html");
  auto answer = request("GET", "/admin", {loginCookie()});
  EXPECT_EQ(answer.status(), 404);
  EXPECT_EQ(answer.Response.body(), "{\"message\":\"Not Found\"}\n");
}

boost::asio::awaitable<void> noop(webContext&) {
  co_return;
}

TEST(webRouter, precedenceAndParameters) {
  webRouter r;
  addRoute(r, "GET", "/a/*", noop);
  addRoute(r, "GET", "/a/:name", noop);
  addRoute(r, "GET", "/a/b", noop);
  addRoute(r, "DELETE", "/a/:name/x/:id", noop);
  addRoute(r, "POST", "/a/*", noop);

  struct {
    const char* method;
    const char* path;
    int status;
    std::map<std::string, std::string, std::less<>> params;
  } cases[] = {
      {"GET", "/a/b", 0, {}},
      {"GET", "/a/c", 0, {{"name", "c"}}},
      {"GET",
       "/a/b\xc3\xbc"
       "c",
       0,
       {{"name",
         "b\xc3\xbc"
         "c"}}},
      {"GET", "/a/", 0, {}},
      {"GET", "/a/c/d", 0, {}},
      {"POST", "/a/b", 405, {}},  // the literal wins, and it has no POST
      {"POST", "/a/c/d", 0, {}},
      {"DELETE", "/a/1/x/2", 0, {{"name", "1"}, {"id", "2"}}},
      {"DELETE", "/a/1/x/", 405, {}},  // empty parameter: only the catch-all matches
      {"GET", "/a", 404, {}},
      {"GET", "/b", 404, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = matchRoute(r, c.method, c.path);
    EXPECT_EQ(m.Status, c.status);
    EXPECT_EQ(m.Params, c.params);
    EXPECT_EQ(m.Route != nullptr, c.status == 0);
  }
}

TEST(webRouter, laterRegistrationReplaces) {
  webRouter r;
  addRoute(r, "GET", "/x", noop, routeGuard::none);
  addRoute(r, "GET", "/x", noop, routeGuard::login);
  auto m = matchRoute(r, "GET", "/x");
  ASSERT_NE(m.Route, nullptr);
  EXPECT_EQ(m.Route->Guard, routeGuard::login);
  EXPECT_EQ(r.Paths.size(), 1u);
}

}  // namespace
