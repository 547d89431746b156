#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/fakehttp.h"
#include "tests/support/sensorgate.h"

namespace {

const std::string key7 = "0123456789ABCDEF";

// The service manager's side of readiness: a datagram socket in the abstract namespace (of the
// test's own network namespace, so nothing lands on disk), named by NOTIFY_SOCKET.
struct notifySocket {
  std::string name;
  uniqueFd fd;

  explicit notifySocket(std::string socketName) : name(std::move(socketName)) {
    fd.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0) fd.reset();
  }
  std::string variable() const { return "@" + name; }

  // The next datagram, or "" when none comes in time.
  std::string next(std::chrono::milliseconds timeout = 10s) const {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    char buf[512];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uintmax_t queuedBytes(const tempDir& dir) {
  std::uintmax_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("forward-queue")))
    if (entry.path().extension() == ".queue") bytes += entry.file_size();
  return bytes;
}

// Every signal that stops the server stops it gracefully: the service manager hears READY=1
// once both ports listen and STOPPING=1 when the stop begins, every board's LastSeen reaches
// config.json and the readings the database did not take stay queued on disk for the next
// start. SIGHUP is one of them, so that systemd's restart after it loses nothing.
TEST(SystemSignals, EveryStopSignalStopsGracefullyAndTellsTheServiceManager) {
  // A database that is down for now: every reading waits in the queue.
  fakeHttpServer database([](const fakeRequest&, std::size_t) {
    fakeAnswer answer;
    answer.status = 503;
    return answer;
  });
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    notifySocket manager("sensorgate-test-notify-" + std::to_string(sig));
    ASSERT_TRUE(manager.fd);
    sensorgateOptions options;
    options.configJson =
        fixtureConfig({{7, key7}}, {{"admin", testAdminPassword}},
                      "{\"domain\":\"" + database.address() +
                          "\",\"database\":\"sensors\",\"username\":\"\",\"password\":\"\"}");
    for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY"})
      options.env.emplace_back(name, "");
    options.env.emplace_back("NOTIFY_SOCKET", manager.variable());
    options.waitForDeviceLink = false;
    options.waitForWeb = false;
    sensorgateProcess gate(options);

    ASSERT_EQ(manager.next(), "READY=1") << gate.output();
    EXPECT_TRUE(connectTcp("127.0.0.1", 9000)) << "the board port listens once ready is told";
    EXPECT_TRUE(connectTcp("127.0.0.1", 9080)) << "the web port listens once ready is told";

    uniqueFd board = connectTcp("127.0.0.1", 9000);
    ASSERT_TRUE(board);
    ASSERT_TRUE(sendAll(board.get(), buildFrame(7, key7, boardPlaintext(1, 1))));
    ASSERT_TRUE(gate.waitForOutput("Influx server returned code 503\n")) << gate.output();

    gate.process->signal(sig);
    EXPECT_EQ(manager.next(), "STOPPING=1") << gate.output();
    EXPECT_EQ(gate.process->wait(15s), 0) << gate.output();
    EXPECT_NE(gate.output().find("Server stopped; 2 points wait in the forward queue for the next "
                                 "start\n"),
              std::string::npos)
        << gate.output();
    const std::string config = readFile(gate.dir.file("config.json"));
    EXPECT_EQ(countOf(config, "1970-01-01T00:00:00Z"), 0u) << config;
    EXPECT_GT(queuedBytes(gate.dir), 0u);
    EXPECT_EQ(manager.next(200ms), "") << "each state is told once";
  }
}

}  // namespace
