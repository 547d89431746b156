#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/sensorgate.h"

namespace {

// Holds [::]:9080 (both address families) the way another server would.
uniqueFd occupyWebPort() {
  uniqueFd fd(::socket(AF_INET6, SOCK_STREAM, 0));
  int off = 0;
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(9080);
  addr.sin6_addr = in6addr_any;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 1) != 0)
    fd.reset();
  return fd;
}

std::string getX() {
  auto fd = connectTcp("127.0.0.1", 9080);
  if (!fd) return {};
  sendAll(fd.get(), "GET /x HTTP/1.1\r\nHost: 127.0.0.1:9080\r\nConnection: close\r\n\r\n");
  return readUntilClosed(fd.get());
}

TEST(webStart, takenPortIsFatal) {
  auto taken = occupyWebPort();
  ASSERT_TRUE(taken);
  sensorgateOptions options;
  options.configJson = fixtureConfig({});
  options.waitForDeviceLink = false;
  sensorgateProcess server(options);
  auto status = server.process->wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  auto out = server.output();
  auto banner = out.find("sensorgate web server");
  auto fatal =
      out.find("\"level\":\"FATAL\",\"prefix\":\"http\",\"file\":\"webserver.cpp\",\"line\":\"");
  ASSERT_NE(banner, std::string::npos) << out;
  ASSERT_NE(fatal, std::string::npos) << out;
  EXPECT_LT(banner, fatal);
  EXPECT_NE(out.find("\"message\":\"listen tcp :9080: bind: address already in use\"}\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("http server started"), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST(webStart, startedLineWithoutEscapesOffTerminal) {
  sensorgateOptions options;
  options.configJson = fixtureConfig({});
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();
  EXPECT_NE(getX().find("HTTP/1.1 404 Not Found\r\n"), std::string::npos);
  auto out = server.output();
  EXPECT_NE(out.find("\xe2\x87\xa8 http server started on [::]:9080\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

// Out of descriptors the listener pauses and retries; once connections close it serves again.
// The shares of the open-files limit keep this from happening; with only 16 the process's own
// eight descriptors leave less than the shares, and boards can take the last ones.
TEST(webStart, acceptRetriesWhenOutOfDescriptors) {
#if defined(SENSORGATE_ADDRESS_SANITIZER)
  // The sanitizers' dynamic type checks probe memory through a pipe; without a spare descriptor
  // the probe fails and they take every object for a broken one and end the process.
  GTEST_SKIP() << "not meaningful in a sanitizer build: its checks need spare descriptors";
#endif
  sensorgateOptions options;
  options.configJson = fixtureConfig({});
  options.openFilesLimit = 16;
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();
  std::vector<uniqueFd> held;
  for (int i = 0; i < 12; ++i) {
    auto fd = connectTcp("127.0.0.1", 9000);
    if (fd) held.push_back(std::move(fd));
  }
  // The boards have taken the last descriptors once their listener fails for lack of them.
  ASSERT_TRUE(server.waitForOutput("Failed accept connection\n")) << server.output();
  for (int i = 0; i < 4; ++i) {
    auto fd = connectTcp("127.0.0.1", 9080);
    if (fd) held.push_back(std::move(fd));
  }
  EXPECT_TRUE(server.waitForOutput(
      "http: Accept error: accept tcp [::]:9080: too many open files; retrying in 5ms\n"))
      << server.output();
  EXPECT_TRUE(server.waitForOutput("; retrying in 10ms\n")) << server.output();
  held.clear();
  EXPECT_NE(getX().find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << server.output();
}

}  // namespace
