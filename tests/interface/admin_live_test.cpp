#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "server/config/configjson.h"
#include "server/config/password.h"
#include "server/interface/webserver.h"
#include "tests/interface/admin_fixture.h"
#include "tests/interface/web_fixture.h"

namespace asio = boost::asio;

namespace {

// The administration handlers behind a real listener on 127.0.0.1, with the fixture's accounts.
class adminLive : public adminFixture {
 protected:
  void SetUp() override {
    adminFixture::SetUp();
    // Port 0 lets the system pick a free port, which is read from the returned endpoint.
    auto bound = startInterface(io.get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(std::holds_alternative<asio::ip::tcp::endpoint>(bound))
        << std::get<std::string>(bound);
    port = std::get<asio::ip::tcp::endpoint>(bound).port();
    // Started after the listener, since run() returns at once on a context without work.
    for (int i = 0; i < 2; ++i) runners.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    // Makes run() return although the listener is still waiting. The joins must precede the
    // fixture's TearDown, so that no handler runs while the directory and the password cost
    // change.
    io.stop();
    for (auto& t : runners) t.join();
    adminFixture::TearDown();
  }

  std::string rawRequest(std::string_view method, std::string_view target, std::string_view body,
                         const std::string& cookie) {
    std::string raw = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!cookie.empty()) raw += "Cookie: " + cookie + "\r\n";
    if (!body.empty()) {
      raw += "Content-Type: application/x-www-form-urlencoded\r\n";
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return raw + "\r\n" + std::string(body);
  }
  // Opens a new connection for each call and blocks until the answer is read; a failed connect or
  // send gives a default wireAnswer.
  wireAnswer send(std::string_view method, std::string_view target, std::string_view body = {},
                  const std::string& cookie = {}) {
    auto fd = connectTcp("127.0.0.1", port);
    if (!fd || !sendAll(fd.get(), rawRequest(method, target, body, cookie))) return {};
    return readAnswer(fd.get());
  }

  asio::io_context io;
  std::vector<std::thread> runners;
  std::uint16_t port = 0;
};

TEST_F(adminLive, ConcurrentChangesAllReachTheFile) {
  const std::string cookie = loginCookie("admin");
  constexpr int clients = 8, perClient = 5;
  std::vector<std::thread> threads;
  // Each request has its own slot, so the threads need no lock. Boards use their id, c * 5 + i, so
  // client 2 with i = 3 writes slot 13; the accounts follow in slots 40 to 47.
  std::vector<int> statuses(clients * perClient + clients, 0);
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < perClient; ++i) {
        int id = c * perClient + i;
        statuses[id] =
            send("POST", "/admin/board", "id=" + std::to_string(id) + "&keysize=128", cookie)
                .status();
      }
      statuses[clients * perClient + c] =
          send("POST", "/admin/user", "username=user" + std::to_string(c) + "&password=pw", cookie)
              .status();
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 200) << "request " << i;

  configMain saved;
  // Read back from the file, because 200 answers alone would not reveal a late save that overwrote
  // newer changes with older ones.
  ASSERT_FALSE(decodeConfig(saved, configText()));
  EXPECT_EQ(saved.Boards.size(), static_cast<std::size_t>(clients * perClient));
  for (int c = 0; c < clients; ++c) EXPECT_TRUE(saved.Admins.contains("user" + std::to_string(c)));
  stateHold hold;
  EXPECT_EQ(config.Boards.size(), saved.Boards.size());
  EXPECT_EQ(config.Admins.size(), saved.Admins.size());
}

TEST_F(adminLive, LoginStormDoesNotHoldUpOtherRequests) {
  {
    // A costlier hash, so that twenty verifications keep the password pool busy for seconds.
    stateHold hold;
    // The cost is stored in the hash, so checks against this account stay slow after passwordCost
    // is back at 4. Each step doubles the work: 12 takes 256 times as long as 4.
    passwordCost = 12;
    ASSERT_FALSE(newPassword(config.Admins["admin"], "adminpw"));
    passwordCost = 4;
  }
  // Keeps the connections open with their answers unread until the other request has been timed.
  std::vector<uniqueFd> logins;
  for (int i = 0; i < 20; ++i) {
    logins.push_back(connectTcp("127.0.0.1", port));
    ASSERT_TRUE(logins.back());
    ASSERT_TRUE(sendAll(logins.back().get(),
                        rawRequest("POST", "/login", "username=admin&password=wrong", "")));
  }
  // Gives the server time to take up the logins, so that the next request arrives behind them.
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  auto view = send("GET", "/admin/config", {}, loginCookie("admin"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(view.status(), 200);
  EXPECT_LT(took, 500ms) << "a request waited behind password checks";

  for (auto& fd : logins) {
    auto answer = readAnswer(fd.get());
    // A wrong password brings back the login page with status 200.
    EXPECT_EQ(answer.status(), 200);
    EXPECT_EQ(answer.Response.body(), "<p>login page</p>");
  }
}

TEST_F(adminLive, ForeignOriginIsRefusedBeforeTheLoginCheck) {
  struct row {
    const char* name;
    std::string method, target;
    std::string header;  // what the request says of where it comes from; empty: nothing
    bool withCookie;
    int status;
  };
  const row rows[] = {
      {"login from another site", "POST", "/login", "Origin: http://evil.example", false, 403},
      {"change from another site", "POST", "/admin/board", "Origin: http://evil.example", true,
       403},
      {"change from another site, not logged in", "POST", "/admin/board",
       "Origin: http://evil.example", false, 403},
      {"change from an opaque origin", "POST", "/admin/user", "Origin: null", true, 403},
      {"change from the same origin", "POST", "/admin/board", "Origin: http://127.0.0.1", true,
       200},
      {"change without origin", "POST", "/admin/board", "", true, 200},
      {"change with a foreign referer", "POST", "/admin/board", "Referer: http://evil.example/x",
       true, 403},
      {"change with its own referer", "POST", "/admin/board", "Referer: http://127.0.0.1/admin",
       true, 200},
      {"logout from another site", "GET", "/admin/logout", "Sec-Fetch-Site: cross-site", true, 403},
      {"logout with a foreign referer", "GET", "/admin/logout", "Referer: http://evil.example/",
       true, 403},
      {"reading from another site", "GET", "/admin/config", "Sec-Fetch-Site: cross-site", true,
       200},
      // Last: it logs the fixture's cookie out.
      {"logout from the page", "GET", "/admin/logout", "Sec-Fetch-Site: same-origin", true, 307},
  };
  for (const auto& r : rows) {
    std::string raw =
        r.method + " " + r.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!r.header.empty()) raw += r.header + "\r\n";
    if (r.withCookie) raw += "Cookie: " + loginCookie("admin") + "\r\n";
    std::string body =
        r.method == "POST" ? "id=1&keysize=128&username=admin&password=adminpw" : std::string();
    if (!body.empty())
      raw += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    auto fd = connectTcp("127.0.0.1", port);
    ASSERT_TRUE(fd && sendAll(fd.get(), raw));
    auto answer = readAnswer(fd.get());
    EXPECT_EQ(answer.status(), r.status) << r.name;
    if (r.status == 403) {
      EXPECT_EQ(answer.Response.body(), "{\"message\":\"Forbidden\"}\n") << r.name;
    }
  }
}

}  // namespace
