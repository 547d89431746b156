#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/system_faults/fault_client.h"

namespace {

using std::chrono::steady_clock;

const std::string boardKey(16, 'w');

// The addresses attacks come from in these tests: count IPv4 addresses from 127.0.1.1 on (each
// /24 of them one network), and count IPv6 addresses from fd00::/48, each in a /64 of its own
// but all in one /56.
std::vector<std::string> attackers(int v4, int v6) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(v4) + static_cast<std::size_t>(v6));
  for (int i = 0; i < v4; ++i)
    out.push_back("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
  for (int i = 0; i < v6; ++i) out.push_back("fd00:0:0:" + std::to_string(i + 1) + "::7");
  return out;
}

std::string hostOf(const std::string& source) {
  return source.find(':') == std::string::npos ? "127.0.0.1" : "::1";
}

// Lets this process hold as many descriptors as it may.
void raiseOwnDescriptorLimit() {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
}

double secondsSince(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

// Logs in as the administrator (with the browser's cookies, if any): the seconds it took, and
// the cookies the answer set ("" for a failed login).
struct timedLogin {
  double seconds = 0;
  std::string session, device;
};
timedLogin logIn(std::string_view password, std::string_view cookies = {},
                 const std::string& source = {}) {
  const auto start = steady_clock::now();
  auto answer = webExchange(loginPost(password, cookies), hostOf(source), source, 30s);
  timedLogin out;
  out.seconds = secondsSince(start);
  if (answer.status == 307) {
    out.session = cookieOf(answer, "session");
    out.device = cookieOf(answer, "device");
  }
  return out;
}

// The fault: connections that send requests and never read the answers kept their descriptors
// for ever (a connection closed to make room was only half shut, and no deadline watched a write
// that did not move), so at 256 open files the descriptors ran out: boards were refused and the
// administrator got no answer. Now the web share holds, boards decode, the administrator logs in
// and saves, and every connection that stops reading is closed at the write pace.
TEST(HostileWeb, ClientsThatNeverReadTheirAnswersAreClosed) {
  raiseOwnDescriptorLimit();
  // Send buffers of at most 64 KiB in this test's own network: thirty answers of the login page
  // do not fit, so every write of them comes to a stop.
  ASSERT_TRUE(std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 16384 65536");
  sensorgateOptions options;
  options.configJson = fixtureConfig({{5, boardKey}});
  options.openFilesLimit = 256;  // 64 web descriptors
  options.env = {{"SENSORGATE_WRITE_TIMEOUT", "2"}};
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();
  const int before = openDescriptors(server.process->pid());

  std::string pipelined;
  for (int i = 0; i < 30; ++i) pipelined += "GET /login HTTP/1.1\r\nHost: 127.0.0.1:9080\r\n\r\n";
  std::vector<uniqueFd> readers;  // that never read
  for (const auto& source : attackers(20, 0)) {
    for (int i = 0; i < 15; ++i) {
      uniqueFd fd = connectTcp("127.0.0.1", 9080, 2s, source, 4096);
      if (fd && sendAll(fd.get(), pipelined)) readers.push_back(std::move(fd));
    }
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(openDescriptors(server.process->pid()), before + 64);

  EXPECT_TRUE(sendReading(5, boardKey, 81));
  EXPECT_TRUE(server.waitForOutput("ACC: 81, LIGHT: true\n")) << server.output();
  const auto login = logIn(testAdminPassword);
  ASSERT_FALSE(login.session.empty()) << server.output();
  EXPECT_LT(login.seconds, 2.0);
  auto saved = webRequest("POST", "/admin/board", "id=9&keysize=128&key=", login.session);
  EXPECT_EQ(saved.status, 200) << saved.body;

  // Two seconds without a byte taken: every one of them goes, and its descriptor with it (what
  // the kernel still holds for the client to read is no longer the server's).
  EXPECT_LE(waitForDescriptors(server.process->pid(), before + 2, 8s), before + 2);
  const std::string out = server.output();
  EXPECT_EQ(out.find("too many open files"), std::string::npos) << out;
}

// The fault: with one slow connection from each of hundreds of addresses, no address held two,
// so none gave way, and the administrator's login was refused at the door. Now the busiest
// networks give way to a browser from another, and a browser that logged in before (its device
// token) has places kept for it even among the attackers' own addresses.
TEST(HostileWeb, SlowConnectionsFromManyAddressesLeaveBrowsersTheirTurn) {
  raiseOwnDescriptorLimit();
  ASSERT_TRUE(addLocalRoute("fd00::/48"));
  sensorgateOptions options;
  options.configJson = fixtureConfig({});
  options.openFilesLimit = 256;  // 64 web descriptors: 56 for anyone, 4 kept for trusted browsers
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();
  const auto earlier = logIn(testAdminPassword);
  EXPECT_FALSE(earlier.device.empty());

  std::vector<uniqueFd> slow;
  // 127.0.0.1, the administrator's own address, is in the first attacking network.
  auto sources = attackers(0, 120);
  for (int i = 2; i < 250; ++i) sources.push_back("127.0.0." + std::to_string(i));
  for (const auto& source : attackers(250, 0)) sources.push_back(source);
  for (const auto& source : sources) {
    uniqueFd fd = connectTcp(hostOf(source), 9080, 2s, source);
    if (fd && sendAll(fd.get(), "GET /login HTTP/1.1\r\nHost: 127.0.0.1:9080\r\nX-Slow: a"))
      slow.push_back(std::move(fd));
  }

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto trusted = logIn(testAdminPassword, "device=" + earlier.device);
    EXPECT_FALSE(trusted.session.empty()) << server.output();
    EXPECT_LT(trusted.seconds, 2.0);
    const auto stranger = logIn(testAdminPassword, {}, "127.5.0.1");
    EXPECT_FALSE(stranger.session.empty()) << server.output();
    EXPECT_LT(stranger.seconds, 2.0);
  }
  const std::size_t open = static_cast<std::size_t>(std::count_if(
      slow.begin(), slow.end(), [](uniqueFd& fd) { return !peerClosed(fd.get(), 0ms); }));
  EXPECT_LE(open, 60u);
}

// The fault: logins flooded from many addresses waited in one queue, address by address, so the
// administrator waited about one check for each attacking address (and could not even get a
// connection). Now a browser with a device token checks in a lane of its own, and a new browser
// from another network waits about one check for each network ahead of it.
TEST(HostileWeb, LoginsFloodedFromManyAddressesLeaveBrowsersTheirTurn) {
  raiseOwnDescriptorLimit();
  ASSERT_TRUE(addLocalRoute("fd00::/48"));
  sensorgateOptions options;
  // Cost 12: about a quarter of a second a check, so that a queue of them shows.
  options.configJson = fixtureConfigWithHashes({}, {{"admin", fixtureHash(testAdminPassword, 12)}});
  options.openFilesLimit = 256;
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();
  const auto earlier = logIn(testAdminPassword);
  EXPECT_FALSE(earlier.device.empty());

  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  // 127.0.0.1, the administrator's own address, is in the first attacking network.
  auto sources = attackers(100, 50);
  for (int i = 2; i < 102; ++i) sources.push_back("127.0.0." + std::to_string(i));
  flood.reserve(sources.size());
  for (const auto& source : sources) {
    flood.emplace_back([&stop, source] {
      while (!stop) {
        // Turned away at once: a pause, so that the flood's threads leave the server the cores.
        if (webExchange(loginPost("wrong"), hostOf(source), source, 30s).status != 200)
          std::this_thread::sleep_for(50ms);
      }
    });
  }
  std::this_thread::sleep_for(2s);
  const auto trusted = logIn(testAdminPassword, "device=" + earlier.device);
  const auto stranger = logIn(testAdminPassword, {}, "127.5.0.1");
  stop = true;
  server.process->signal(SIGKILL);  // the flood's logins still waiting end at once
  for (auto& t : flood) t.join();
  EXPECT_FALSE(trusted.session.empty()) << server.output();
  EXPECT_LT(trusted.seconds, 2.0);
  EXPECT_FALSE(stranger.session.empty()) << server.output();
  // Three networks flood (127.0.0.0/24, 127.0.1.0/24 and fd00::/56): a few checks ahead.
  EXPECT_LT(stranger.seconds, 4.0);
}

// The fault: partial headers were charged by the bytes that came, while their buffers could hold
// nearly twice that (a buffer doubles when it is full: one that took 449 KiB before the rest came
// grew to 1.7 MiB for 900 KiB), so the memory budget let resident memory grow to about twice its
// limit.
TEST(HostileWeb, PartialHeadersStayWithinTheMemoryBudget) {
  if (sanitized()) GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine";
  raiseOwnDescriptorLimit();
  sensorgateOptions options;
  options.configJson = fixtureConfig({});
  options.env = {{"SENSORGATE_MEMORY_LIMIT_MIB", "32"}};
  options.openFilesLimit = 1024;
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();
  EXPECT_EQ(webRequest("GET", "/login").status, 200);
  const std::size_t before = peakResidentBytes(server.process->pid());

  std::string header = "GET /login HTTP/1.1\r\nHost: 127.0.0.1:9080\r\nX-Big: " +
                       std::string(std::size_t{900} * 1024, 'a');
  const std::string_view first = std::string_view(header).substr(0, std::size_t{449} * 1024);
  const std::string_view rest = std::string_view(header).substr(first.size());
  std::vector<uniqueFd> held;
  for (const auto& source : attackers(100, 0)) {
    uniqueFd fd = connectTcp("127.0.0.1", 9080, 2s, source);
    if (fd && sendAll(fd.get(), first)) held.push_back(std::move(fd));
  }
  std::this_thread::sleep_for(300ms);
  for (auto& fd : held) sendAll(fd.get(), rest);
  std::this_thread::sleep_for(500ms);
  const std::size_t peak = peakResidentBytes(server.process->pid());
  EXPECT_LE(peak, before + (std::size_t{32 + 8} << 20))
      << "before " << (before >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
}

}  // namespace
