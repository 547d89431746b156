#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fakehttp.h"
#include "tests/support/influx.h"
#include "tests/system_faults/fault_client.h"

namespace {

const std::string keyA(16, 'a');
const std::string keyB = "0123456789abcdef01234567";

std::string influxJson(const std::string& domain) {
  return "{\"domain\":\"" + domain +
         "\",\"database\":\"sensors\",\"username\":\"\",\"password\":\"\"}";
}

sensorgateOptions gatewayFor(const std::string& domain) {
  sensorgateOptions options;
  options.configJson =
      fixtureConfig({{21, keyA}, {22, keyB}}, {{"admin", testAdminPassword}}, influxJson(domain));
  for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY"})
    options.env.emplace_back(name, "");
  return options;
}

// Two boards on connections of their own, each sending count readings (acc = base + i) one
// after the other on that connection.
struct boardPair {
  uniqueFd a, b;
  bool send(std::uint32_t base, int count) {
    a = connectTcp("127.0.0.1", 9000);
    b = connectTcp("127.0.0.1", 9000);
    if (!a || !b) return false;
    std::string framesA, framesB;
    for (int i = 0; i < count; ++i) {
      framesA += buildFrame(21, keyA, boardPlaintext(base + i, 1));
      framesB += buildFrame(22, keyB, boardPlaintext(base + 100 + i, 0));
    }
    return sendAll(a.get(), framesA) && sendAll(b.get(), framesB);
  }
};

bool allDecoded(sensorgateProcess& server, std::uint32_t base, int count,
                std::chrono::milliseconds timeout) {
  for (int i = 0; i < count; ++i) {
    if (!server.waitForOutput("ACC: " + std::to_string(base + i) + ", LIGHT: true\n", timeout) ||
        !server.waitForOutput("ACC: " + std::to_string(base + 100 + i) + ", LIGHT: false\n",
                              timeout))
      return false;
  }
  return true;
}

// A database that is gone, slow or refusing holds up nothing but the forwarded points: every
// frame is still decoded and logged, the boards stay connected, and the web interface answers.
TEST(SystemFaults, DatabaseFailuresCostOnlyTheForwardedPoints) {
  struct dbCase {
    const char* name;
    std::function<std::string()> start;  // the database's domain
    const char* report;                  // what the server says about each lost point
  };
  std::unique_ptr<fakeHttpServer> slow;
  const dbCase cases[] = {
      {"refusing connections", [] { return "127.0.0.1:" + std::to_string(freeLoopbackPort()); },
       "Failed send to influx server"},
      {"answering after 5 s",
       [&slow] {
         slow = std::make_unique<fakeHttpServer>([](const fakeRequest&, std::size_t) {
           fakeAnswer answer;
           answer.delay = 5s;
           answer.status = 204;
           return answer;
         });
         return slow->address();
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sensorgateProcess server(gatewayFor(c.start()));
    ASSERT_TRUE(server.ready) << server.output();
    boardPair boards;
    ASSERT_TRUE(boards.send(1000, 2));
    // While the database holds the boards' first points, other clients are served at once.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(webRequest("GET", "/login").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_TRUE(allDecoded(server, 1000, 2, 20s)) << server.output();
    if (*c.report) {
      EXPECT_GE(countOf(server.output(), c.report), 4u) << server.output();
    }
    // The same connections carry on.
    std::string more = buildFrame(21, keyA, boardPlaintext(2000, 1));
    ASSERT_TRUE(sendAll(boards.a.get(), more));
    EXPECT_TRUE(server.waitForOutput("ACC: 2000, LIGHT: true\n", 15s)) << server.output();
    EXPECT_EQ(countOf(server.output(), "Connection closed"), 0u) << server.output();
  }
}

// The database stops while boards send: the points before the stop are stored, the later ones
// are reported as failed sends (and queued), and every frame is decoded either way.
TEST(SystemFaults, DatabaseStoppedWhileBoardsSend) {
  influxServer db;
  ASSERT_TRUE(db.ready()) << db.output();
  sensorgateProcess server(gatewayFor(db.domain()));
  ASSERT_TRUE(server.ready) << server.output();

  boardPair first;
  ASSERT_TRUE(first.send(1000, 3));
  ASSERT_TRUE(allDecoded(server, 1000, 3, 10s)) << server.output();
  std::vector<influxPoint> stored;
  for (int i = 0; i < 50 && stored.size() < 6; ++i) {
    stored = db.points("accelerometer");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(stored.size(), 6u);

  db.stop();
  std::string later;
  for (int i = 0; i < 3; ++i) later += buildFrame(21, keyA, boardPlaintext(3000 + i, 1));
  ASSERT_TRUE(sendAll(first.a.get(), later));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(server.waitForOutput("ACC: " + std::to_string(3000 + i) + ", LIGHT: true\n", 20s))
        << server.output();
  EXPECT_TRUE(server.process->waitForCount("Failed send to influx server", 3, 10s))
      << server.output();
  EXPECT_EQ(countOf(server.output(), "Connection closed"), 0u) << server.output();
  EXPECT_EQ(webRequest("GET", "/login").status, 200);
}

}  // namespace
