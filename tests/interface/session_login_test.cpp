#include <ctime>
#include <mutex>

#include <gtest/gtest.h>

#include "server/interface/login.h"
#include "tests/interface/admin_fixture.h"
#include "tests/support/capture.h"

namespace {

class sessionLogin : public adminFixture {
 protected:
  handlerAnswer login(std::string form, std::vector<std::string> cookies = {}) {
    handlerRequest r;
    r.Method = http::verb::post;
    r.Target = "/login";
    r.Form = std::move(form);
    r.Cookies = std::move(cookies);
    // Not guarded, since a login request comes from someone without a session.
    return call(postLogin, r);
  }
  handlerAnswer get(const webHandler& handler, std::vector<std::string> cookies,
                    bool guarded = false) {
    // Leaves method, target and form at their defaults. With guarded set, the handler is reached
    // only if the guard admits the cookies.
    handlerRequest r;
    r.Cookies = std::move(cookies);
    return call(handler, r, guarded);
  }
  // The cookie pair a Set-Cookie header hands back to the server.
  static std::string cookiePair(const std::string& setCookie) {
    // Cuts at the first semicolon, dropping Path, Expires and the other attributes, which a client
    // does not send back.
    return setCookie.substr(0, setCookie.find(';'));
  }
};

TEST_F(sessionLogin, PublicPagesFollowTheLogin) {
  const std::string cookie = loginCookie("admin");
  struct row {
    const char* name;
    webHandler handler;
    std::vector<std::string> cookies;
    int status;
    std::string location;
  };
  // The logged-out row has a validly signed session that is no longer authorised, so it is treated
  // like an anonymous visitor. In the rows for "carol" the session is intact but no such account
  // exists.
  const row rows[] = {
      {"root, anonymous", serveRoot, {}, 307, "/login"},
      {"root, logged in", serveRoot, {cookie}, 307, "/admin"},
      {"root, logged out", serveRoot, {loginCookie("admin", false)}, 307, "/login"},
      {"login page, anonymous", serveLogin, {}, 200, ""},
      {"login page, logged in", serveLogin, {cookie}, 307, "/admin"},
      // A session outliving its account is no login here either, or the browser would bounce
      // between "/admin" and "/login" for good.
      {"root, account gone", serveRoot, {loginCookie("carol")}, 307, "/login"},
      {"login page, account gone", serveLogin, {loginCookie("carol")}, 200, ""},
  };
  for (const auto& r : rows) {
    auto answer = get(r.handler, r.cookies);
    EXPECT_EQ(answer.Status, r.status) << r.name;
    EXPECT_EQ(answer.Location, r.location) << r.name;
    // Looking at these pages must not issue or renew a cookie.
    EXPECT_TRUE(answer.SetCookies.empty()) << r.name;
    if (r.status == 200) {
      EXPECT_EQ(answer.Body, "<p>login page</p>") << r.name;
    }
  }
}

TEST_F(sessionLogin, FailedLoginsAnswerTheLoginPageWithoutCookie) {
  {
    // Held for this block only, so that it is released before the handlers below run.
    stateHold hold;
    configChanged();
    // Both accounts exist but have nothing to compare a password with: one hash cannot be read as
    // bcrypt, the other is absent. Either must end as an ordinary failed login and not as an
    // error.
    config.Admins["broken"] = configAdmin{"broken", std::string("not a bcrypt hash")};
    config.Admins["nohash"] = configAdmin{"nohash", std::nullopt};
  }
  struct row {
    const char* name;
    std::string form;
    std::string logged;
  };
  // A plus sign in a form stands for a blank, so "admin+" arrives as "admin " and the log shows
  // two blanks after it. Names and passwords are compared untrimmed and with their case. The
  // expected texts are those of the JSON log line, where a quote, a tab and the final newline
  // appear as backslash escapes.
  const row rows[] = {
      {"wrong password", "username=admin&password=wrong", "User admin failed to login\\n"},
      {"unknown account", "username=carol&password=adminpw", "User carol failed to login\\n"},
      {"name in another case", "username=Admin&password=adminpw", "User Admin failed to login\\n"},
      {"name with a blank", "username=admin+&password=adminpw", "User admin  failed to login\\n"},
      {"password with a blank", "username=admin&password=adminpw+", "User admin failed to login"},
      {"no password", "username=admin", "User admin failed to login"},
      {"unusable hash", "username=broken&password=x", "User broken failed to login"},
      {"absent hash", "username=nohash&password=", "User nohash failed to login"},
      {"quote and tab in the name", "username=a%22b%09c&password=x",
       "User a\\\"b\\tc failed to login"},
  };
  for (const auto& r : rows) {
    stdoutCapture out;
    auto answer = login(r.form);
    std::string printed = out.text();
    EXPECT_EQ(answer.Status, 200) << r.name;
    EXPECT_EQ(answer.Body, "<p>login page</p>") << r.name;
    EXPECT_TRUE(answer.SetCookies.empty()) << r.name;
    // The closing quote of the message is left out, so rows without the newline compare just the
    // beginning.
    EXPECT_NE(printed.find("\"message\":\"" + r.logged), std::string::npos) << r.name << printed;
    EXPECT_EQ(printed.find("successfully"), std::string::npos) << r.name;
  }
}

TEST_F(sessionLogin, LoginLogoutCycle) {
  stdoutCapture out;
  auto answer = login("username=admin&password=adminpw");
  EXPECT_NE(out.text().find("User admin successfully logged in\\n"), std::string::npos);
  EXPECT_EQ(answer.Status, 307);
  EXPECT_EQ(answer.Location, "/admin");
  ASSERT_EQ(answer.SetCookies.size(), 2u);
  EXPECT_TRUE(answer.SetCookies[0].starts_with("session="));
  EXPECT_NE(answer.SetCookies[0].find("; Path=/; Expires="), std::string::npos);
  EXPECT_NE(answer.SetCookies[0].find("; Max-Age=604800; HttpOnly"), std::string::npos);
  // The browser's device token, a cookie of its own that outlives the session.
  EXPECT_TRUE(answer.SetCookies[1].starts_with("device="));
  EXPECT_NE(answer.SetCookies[1].find("; Path=/; Expires="), std::string::npos);
  EXPECT_NE(answer.SetCookies[1].find("; Max-Age=31536000; HttpOnly; SameSite=Strict"),
            std::string::npos);
  const std::string loggedIn = cookiePair(answer.SetCookies[0]);

  EXPECT_EQ(get(serveConfig, {loggedIn}, true).Status, 200);

  auto logout = get(serveLogout, {loggedIn}, true);
  EXPECT_EQ(logout.Status, 307);
  EXPECT_EQ(logout.Location, "/login");
  ASSERT_EQ(logout.SetCookies.size(), 1u);
  EXPECT_NE(logout.SetCookies[0].find("; Max-Age=2592000"), std::string::npos);
  EXPECT_EQ(logout.SetCookies[0].find("HttpOnly"), std::string::npos);
  const std::string loggedOut = cookiePair(logout.SetCookies[0]);

  auto after = get(serveConfig, {loggedOut}, true);
  EXPECT_EQ(after.Status, 307);
  EXPECT_EQ(after.Location, "/login");

  // The logged-out cookie still names the account.
  handlerRequest probe;
  probe.Cookies = {loggedOut};
  http::request<http::string_body> raw{http::verb::get, "/", 11};
  raw.insert(http::field::cookie, loggedOut);
  webContext ctx(raw);
  ctx.Sessions = &store;
  EXPECT_EQ(sessionUsername(lookupSession(ctx)), "admin");
  EXPECT_FALSE(sessionAuthorised(lookupSession(ctx)));
}

// The fault: a login in the same second as an earlier one, since logged out, signed the very
// cookie that the logout had revoked, and was refused at once.
TEST_F(sessionLogin, ALoginAfterALogoutInTheSameSecondStays) {
  auto first = login("username=admin&password=adminpw");
  ASSERT_EQ(first.Status, 307);
  const std::string firstCookie = cookiePair(first.SetCookies.at(0));
  ASSERT_EQ(get(serveLogout, {firstCookie}, true).Status, 307);
  auto second = login("username=admin&password=adminpw");
  ASSERT_EQ(second.Status, 307);
  const std::string secondCookie = cookiePair(second.SetCookies.at(0));
  EXPECT_NE(secondCookie, firstCookie);
  EXPECT_EQ(get(serveConfig, {secondCookie}, true).Status, 200);
  EXPECT_EQ(get(serveConfig, {firstCookie}, true).Status, 307);
}

TEST_F(sessionLogin, SaveFailureStillRedirectsWithoutCookie) {
  // Without a key no cookie can be signed. The password was right, so the answer is still the
  // redirect to "/admin", but the next guarded request comes without a cookie and ends at the
  // login page.
  store.Key.clear();
  stdoutCapture out;
  auto answer = login("username=admin&password=adminpw");
  EXPECT_EQ(answer.Status, 307);
  EXPECT_EQ(answer.Location, "/admin");
  EXPECT_TRUE(answer.SetCookies.empty());
  // Expected with a real newline, unlike the login messages, whose newline is escaped inside a
  // JSON string.
  EXPECT_NE(out.text().find("Failed to save session\n"), std::string::npos);
}

TEST_F(sessionLogin, GuardAdmitsOnlyLiveAccounts) {
  struct row {
    const char* name;
    std::vector<std::string> cookies;
    bool admitted;
  };
  // Builds the cookie of a logged-in "bob" by hand, so that the fingerprint can be left out or
  // taken from another hash while all else is as it should be. The stamp is the current time, to
  // keep age from being the reason for a refusal.
  auto signedFor = [this](std::optional<std::string> fingerprint) {
    webSession session;
    session.Values["username"] = std::string("bob");
    session.Values["authorised"] = true;
    if (fingerprint) session.Values[std::string(sessionFingerprintName)] = *fingerprint;
    std::string value;
    EXPECT_FALSE(encodeSessionCookie(store, session, std::time(nullptr), value));
    return "session=" + value;
  };
  // Admission needs an authorised session, an existing account and a fingerprint that fits the
  // account's present password hash. Each refused row lacks at least one of these.
  const row rows[] = {
      {"logged in", {loginCookie("bob")}, true},
      {"no cookie", {}, false},
      {"logged out", {loginCookie("bob", false)}, false},
      {"account never existed", {loginCookie("mallory")}, false},
      {"made before sessions carried the password's fingerprint", {signedFor(std::nullopt)}, false},
      {"logged in with another password",
       {signedFor(sessionFingerprint(store, "$2a$04$old"))},
       false},
  };
  for (const auto& r : rows) {
    bool ran = false;
    // Sets a flag besides answering, so the test can tell a handler that was held back from one
    // that ran before the redirect. The coroutine reaches the flag through the lambda's capture,
    // so route has to live until call returns.
    webHandler route = [&ran](webContext& ctx) -> boost::asio::awaitable<void> {
      ran = true;
      ctx.text(200, "ran");
      co_return;
    };
    auto answer = get(route, r.cookies, true);
    EXPECT_EQ(ran, r.admitted) << r.name;
    EXPECT_EQ(answer.Status, r.admitted ? 200 : 307) << r.name;
    if (!r.admitted) {
      EXPECT_EQ(answer.Location, "/login") << r.name;
    }
  }

  // A deleted account loses its access with the very next request.
  const std::string bob = loginCookie("bob");
  handlerRequest del;
  del.Method = http::verb::delete_;
  del.Params = {{"name", "bob"}};
  del.Cookies = {loginCookie("admin")};
  ASSERT_EQ(call(deleteUser, del, true).Status, 200);
  EXPECT_EQ(get(serveConfig, {bob}, true).Status, 307);
}

TEST_F(sessionLogin, CrossSiteChangesAreRefused) {
  struct row {
    const char* name;
    http::verb method;
    std::string host;
    std::optional<std::string> origin;
    bool refused;
  };
  // Host and origin must agree in name, ignoring case, and in port. A Host without a port takes
  // the default of the origin's scheme, so "gate.example" fits both http on 80 and https on 443,
  // but not port 8443. A Host with a port is taken literally: "gate.example:80" does not fit an
  // https origin. The suffix row would pass if the texts were compared by prefix. Requests without
  // an Origin header and plain reads are let through.
  const row rows[] = {
      {"no origin", http::verb::post, "127.0.0.1:9080", std::nullopt, false},
      {"same origin", http::verb::post, "127.0.0.1:9080", "http://127.0.0.1:9080", false},
      {"same origin, name case differs", http::verb::delete_, "Gate.Example:9080",
       "http://gate.example:9080", false},
      {"default http port", http::verb::post, "gate.example", "http://gate.example", false},
      {"explicit port 80", http::verb::post, "gate.example", "http://gate.example:80", false},
      {"TLS front proxy keeps the Host header", http::verb::post, "gate.example",
       "https://gate.example", false},
      {"https origin against an explicit port 80", http::verb::post, "gate.example:80",
       "https://gate.example", true},
      {"https origin on another port", http::verb::post, "gate.example",
       "https://gate.example:8443", true},
      {"https through a proxy on 443", http::verb::post, "gate.example:443", "https://gate.example",
       false},
      {"ipv6 literal", http::verb::post, "[::1]:9080", "http://[::1]:9080", false},
      {"other host", http::verb::post, "127.0.0.1:9080", "http://evil.example:9080", true},
      {"other port", http::verb::patch, "127.0.0.1:9080", "http://127.0.0.1:9081", true},
      {"host without port against 9080", http::verb::put, "127.0.0.1", "http://127.0.0.1:9080",
       true},
      {"null origin", http::verb::post, "127.0.0.1:9080", "null", true},
      {"malformed origin", http::verb::delete_, "127.0.0.1:9080", "127.0.0.1:9080", true},
      {"no host header", http::verb::post, "", "http://127.0.0.1:9080", true},
      {"suffix trick", http::verb::post, "127.0.0.1:9080", "http://127.0.0.1:9080.evil.example",
       true},
      {"reading is never refused", http::verb::get, "127.0.0.1:9080", "http://evil.example", false},
  };
  for (const auto& r : rows) {
    http::request<http::string_body> raw{r.method, "/admin/user", 11};
    if (!r.host.empty()) raw.set(http::field::host, r.host);
    if (r.origin) raw.set(http::field::origin, *r.origin);
    webContext ctx(raw);
    EXPECT_EQ(refuseCrossSite(ctx), r.refused) << r.name;
    // The check writes the refusal itself, so a caller that gets true has an answer already and
    // must not write another. When it returns false the response must be untouched.
    EXPECT_EQ(ctx.Started, r.refused) << r.name;
    if (r.refused) {
      EXPECT_EQ(ctx.Response.result_int(), 403u) << r.name;
      EXPECT_EQ(ctx.Response.body(), "{\"message\":\"Forbidden\"}\n") << r.name;
    }
  }
}

// Without an Origin, the Referer tells where a request comes from; Sec-Fetch-Site, which no page
// can set, overrules both.
TEST_F(sessionLogin, CrossSiteSignalsBesidesTheOrigin) {
  using opt = std::optional<std::string_view>;
  struct row {
    const char* name;
    opt origin, referer, fetchSite;
    bool crossSite;
  };
  const row rows[] = {
      {"nothing said", {}, {}, {}, false},
      {"own referer", {}, "http://127.0.0.1:9080/admin", {}, false},
      {"own referer with a query", {}, "http://127.0.0.1:9080?x=1", {}, false},
      {"foreign referer", {}, "http://evil.example/page", {}, true},
      {"foreign referer, same host other port", {}, "http://127.0.0.1:8080/", {}, true},
      {"foreign referer that starts alike", {}, "http://127.0.0.1:9080.evil.example/", {}, true},
      {"unreadable referer", {}, "about:blank", {}, true},
      {"origin wins over referer", "http://127.0.0.1:9080", "http://evil.example/", {}, false},
      {"same-origin fetch", {}, {}, "same-origin", false},
      {"typed in or a bookmark", {}, {}, "none", false},
      {"cross-site fetch", {}, {}, "cross-site", true},
      {"same-site fetch is another origin", {}, {}, "same-site", true},
      {"cross-site fetch with a matching origin", "http://127.0.0.1:9080", {}, "cross-site", true},
      {"same-origin fetch with a foreign referer", {}, "http://evil.example/", "same-origin", true},
  };
  for (const auto& r : rows) {
    requestOrigin from{r.origin, r.referer, r.fetchSite, "127.0.0.1:9080"};
    EXPECT_EQ(crossSiteRequest(from), r.crossSite) << r.name;
  }

  // The logout is a GET that changes something: refused from another site like a POST.
  for (bool changes : {true, false}) {
    http::request<http::string_body> raw{http::verb::get, "/admin/logout", 11};
    raw.set(http::field::host, "127.0.0.1:9080");
    raw.set("Sec-Fetch-Site", "cross-site");
    webContext ctx(raw);
    EXPECT_EQ(refuseCrossSite(ctx, changes), changes);
  }
}

}  // namespace
