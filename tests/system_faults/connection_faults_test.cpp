#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/system_faults/fault_client.h"

namespace {

const std::string boardKey(16, 'q');

sensorgateOptions linkAndWeb(std::optional<rlim_t> openFiles = std::nullopt) {
  sensorgateOptions options;
  options.configJson = fixtureConfig({{5, boardKey}});
  options.waitForWeb = true;
  options.openFilesLimit = openFiles;
  return options;
}

// Both listeners in working order: a frame is decoded and the login page is served.
void expectServing(sensorgateProcess& server, std::uint32_t acc) {
  EXPECT_TRUE(sendReading(5, boardKey, acc));
  EXPECT_TRUE(server.waitForOutput("ACC: " + std::to_string(acc) + ", LIGHT: true\n", 10s))
      << server.output().substr(server.output().size() > 4000 ? server.output().size() - 4000 : 0);
  EXPECT_EQ(webRequest("GET", "/login").status, 200);
}

// Connections held open on both ports, far more than the open-files limit allows: each port
// stops at its share (web connections beyond theirs are closed at once, board connections that
// never identified themselves make room for the newer ones), so the process never runs out of
// descriptors: a change is saved meanwhile, and both ports serve once the connections close.
TEST(SystemFaults, FloodsOnBothPortsStopAtTheirShares) {
  sensorgateProcess server(linkAndWeb(256));  // 64 web connections, 128 boards
  ASSERT_TRUE(server.ready) << server.output();
  const int idle = openDescriptors(server.process->pid());

  std::vector<uniqueFd> held;
  for (int i = 0; i < 200; ++i) {
    for (std::uint16_t port : {9000, 9080}) {
      uniqueFd fd = connectTcp("127.0.0.1", port, 1s);
      if (fd) held.push_back(std::move(fd));
    }
  }
  EXPECT_TRUE(
      server.waitForOutput("closed: it had sent no header of a registered board, and the "
                           "board connections were full",
                           10s))
      << server.output();
  // A connection that has sent nothing keeps its place for its first second; after that the
  // oldest of them makes room for the administrator.
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(openDescriptors(server.process->pid()), idle + 64 + 128 + 2);
  const std::string cookie = loginCookie();
  ASSERT_FALSE(cookie.empty()) << server.output();
  EXPECT_EQ(webRequest("POST", "/admin/board", "id=12&keysize=128&key=", cookie).status, 200);
  EXPECT_EQ(server.output().find("too many open files"), std::string::npos) << server.output();

  held.clear();
  EXPECT_LE(waitForDescriptors(server.process->pid(), idle), idle);
  expectServing(server, 77);
  EXPECT_EQ(server.process->wait(0ms), std::nullopt);
}

// A client that dribbles the start of its request one byte at a time and then vanishes holds
// nothing once it is gone, and others are served while it dribbles.
TEST(SystemFaults, ByteAtATimeClientThatVanishes) {
  struct dribble {
    const char* name;
    std::uint16_t port;
    std::string bytes;
  };
  const dribble cases[] = {
      {"web request header", 9080,
       "GET /login HTTP/1.1\r\nHost: 127.0.0.1:9080\r\nAccept: */*\r\n"},
      {"board frame header", 9000, std::string("\x05\x00\x20", 3)},
  };
  sensorgateProcess server(linkAndWeb());
  ASSERT_TRUE(server.ready) << server.output();
  const int idle = openDescriptors(server.process->pid());
  std::uint32_t acc = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uniqueFd slow = connectTcp("127.0.0.1", c.port);
    ASSERT_TRUE(slow);
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
      ASSERT_TRUE(sendAll(slow.get(), c.bytes.substr(i, 1)));
      std::this_thread::sleep_for(20ms);
      if (i == c.bytes.size() / 2) expectServing(server, ++acc);
    }
    resetConnection(slow);
    EXPECT_LE(waitForDescriptors(server.process->pid(), idle), idle);
    expectServing(server, ++acc);
  }
}

// Ten thousand connections of random bytes on each port, one after the other; the server stays
// up, serves, and has let go of every one of them.
TEST(SystemFaults, TenThousandGarbageConnectionsOnEachPort) {
  sensorgateProcess server(linkAndWeb());
  ASSERT_TRUE(server.ready) << server.output();
  const int idle = openDescriptors(server.process->pid());
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);

  for (std::uint16_t port : {9000, 9080}) {
    SCOPED_TRACE(port);
    int refused = 0;
    std::mt19937 rng(seed + port);
    // One connection after another, each cut off its own way.
    for (int i = 0; i < 10000; ++i) {
      uniqueFd fd = connectTcp("127.0.0.1", port, 5s);
      if (!fd) {
        ++refused;
        continue;
      }
      std::string junk(rng() % 200, '\0');
      for (auto& ch : junk) ch = static_cast<char>(rng());
      sendAll(fd.get(), junk);
      if (rng() % 2)
        resetConnection(fd);
      else
        ::shutdown(fd.get(), SHUT_WR), readUntilClosed(fd.get(), 2s);
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(server.process->wait(0ms), std::nullopt) << "the server ended";
    EXPECT_LE(waitForDescriptors(server.process->pid(), idle, 20s), idle);
  }
  expectServing(server, 4242);
}

}  // namespace
