#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/system_faults/fault_client.h"

namespace {

// What the server may still hold once hostile clients have gone (glibc keeps some of its arenas'
// pages): a fixed amount, not a share of its size at start, which depends on the libraries it
// maps. Without libcurl it starts at 14.6 MiB instead of 18.8 and holds the same 3 MiB more after.
constexpr std::size_t keptAfterwards = std::size_t{4} << 20;

using std::chrono::steady_clock;

const std::string boardKey(16, 'h');
// Loopback has the whole of 127/8: connections from here come from another client.
const std::string otherClient = "127.0.0.2";

std::size_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Reads one answer (header and a Content-Length body); the status, 0 when none came.
int readStatus(int fd, std::chrono::milliseconds timeout = 10s) {
  const auto until = steady_clock::now() + timeout;
  std::string got;
  for (;;) {
    auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto at = got.find("Content-Length: ");
      std::size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
      if (got.size() >= end + 4 + length)
        return got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : 0;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now());
    if (left.count() <= 0) return 0;
    auto part = readSome(fd, left);
    if (!part || part->empty())
      return got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : 0;
    got += *part;
  }
}

// Something (an answer, or the end) is there to read.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

std::size_t stillOpen(std::vector<uniqueFd>& fds) {
  return static_cast<std::size_t>(std::count_if(
      fds.begin(), fds.end(), [](uniqueFd& fd) { return !peerClosed(fd.get(), 0ms); }));
}

// Idle sockets from a few hosts fill the board connections' share (604 at this open-files
// limit): they give way to newcomers and, while the share is nearly full, get a few seconds to
// identify themselves; a registered board always gets in, and one that has identified itself is
// never closed for them.
TEST(HostileClients, IdleSocketsOfStrangersNeverLockBoardsOut) {
  sensorgateOptions options;
  options.configJson = fixtureConfig({{5, boardKey}, {6, boardKey}});
  options.openFilesLimit = 1024;
  options.env.emplace_back("SENSORGATE_BOARD_HEADER_TIMEOUT", "2");
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();

  uniqueFd known = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(known && sendAll(known.get(), buildFrame(6, boardKey, boardPlaintext(60, 1))));
  ASSERT_TRUE(server.waitForOutput("ACC: 60, LIGHT: true\n")) << server.output();
  std::vector<uniqueFd> idle;
  for (int i = 0; i < 700; ++i) {
    uniqueFd fd = connectTcp("127.0.0.1", 9000, 2s, i % 2 ? "127.0.0.2" : "127.0.0.3");
    if (fd) idle.push_back(std::move(fd));
  }
  ASSERT_EQ(idle.size(), 700u);
  EXPECT_EQ(server.output().find("Too many board connections"), std::string::npos);
  // With the share full of strangers, a board connects and is served at once.
  EXPECT_TRUE(sendReading(5, boardKey, 61));
  EXPECT_TRUE(server.waitForOutput("ACC: 61, LIGHT: true\n", 5s)) << server.output();

  // Their time runs out: the strangers are closed, the board that identified itself is not.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(stillOpen(idle), 0u);
  ASSERT_TRUE(sendAll(known.get(), buildFrame(6, boardKey, boardPlaintext(62, 1))));
  EXPECT_TRUE(server.waitForOutput("ACC: 62, LIGHT: true\n", 5s)) << server.output();
  EXPECT_NE(server.output().find("no header of a registered board in time"), std::string::npos);
}

// The original fault: connections that each dribble a header held every descriptor, so boards
// were refused and a change could not be saved. At the cap, the flood's extra connections are
// closed at once, boards are untouched, and an administrator from another address gets a place.
TEST(HostileClients, SlowlorisAtTheWebCapLeavesBoardsAndAdministratorServed) {
  sensorgateOptions options;
  options.configJson = fixtureConfig({{5, boardKey}});
  options.openFilesLimit = 256;  // 64 web descriptors: 56 for anyone, 4 kept for trusted browsers
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();

  std::vector<uniqueFd> slow;
  for (int i = 0; i < 100; ++i) {
    uniqueFd fd = connectTcp("127.0.0.1", 9080, 5s, otherClient);
    ASSERT_TRUE(fd) << i;
    ASSERT_TRUE(sendAll(fd.get(), "GET /login HTTP/1.1\r\nHost: 127.0.0.1:9080\r\nX-Slow: a"));
    slow.push_back(std::move(fd));
  }
  // The places kept for trusted browsers hold strangers only until they would have sent a
  // whole header.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(stillOpen(slow), 60u);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(stillOpen(slow), 56u);

  for (std::uint32_t acc : {71u, 72u}) {
    EXPECT_TRUE(sendReading(5, boardKey, acc));
    EXPECT_TRUE(server.waitForOutput("ACC: " + std::to_string(acc) + ", LIGHT: true\n"))
        << server.output();
  }
  const std::string cookie = loginCookie();
  ASSERT_FALSE(cookie.empty()) << server.output();
  auto saved = webRequest("POST", "/admin/board", "id=9&keysize=128&key=", cookie);
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(readWholeFile(server.dir.file("config.json")).find("\"9\":{\"ID\":9"),
            std::string::npos);
  // The flood gave up a place for the administrator's first connection; the second found the
  // place that the first had left.
  EXPECT_EQ(stillOpen(slow), 55u);
  const std::string out = server.output();
  EXPECT_EQ(out.find("too many open files"), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed"), std::string::npos) << out;
}

// Past the first byte a request's header has 2 s here, and its body must bring 1 KiB in every
// 2 s; a connection waiting between requests has no limit.
TEST(HostileClients, RequestsThatStallAreCutOff) {
  sensorgateOptions options;
  options.configJson = fixtureConfig({});
  options.env = {{"SENSORGATE_HEADER_TIMEOUT", "2"}, {"SENSORGATE_BODY_TIMEOUT", "2"}};
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();

  const std::string postHead =
      "POST /login HTTP/1.1\r\nHost: 127.0.0.1:9080\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ";
  // Sends first, then piece every pause, count times (or until the server closes), and reads.
  struct row {
    const char* name;
    std::string first;
    std::string piece;
    std::chrono::milliseconds pause;
    int count;
    int status;
    std::chrono::milliseconds earliest;
  };
  const std::string form = "username=admin&password=" + std::string(5980, 'p');
  const row rows[] = {
      {"a header sent a byte at a time",
       "GET /login HTTP/1.1\r\nHost: 127.0.0.1:9080\r\nX-A: ", "a", 300ms, 40, 408, 2s},
      {"a body that stops", postHead + "100000\r\n\r\n" + std::string(2000, 'a'), "", 0ms, 0, 408,
       2s},
      {"a body below the pace", postHead + "100000\r\n\r\n", std::string(200, 'a'), 500ms, 40, 408,
       2s},
      {"a slow body that keeps the pace", postHead + std::to_string(form.size()) + "\r\n\r\n", "",
       0ms, 0, 200, 0ms},
  };
  std::vector<std::future<void>> running;
  for (const auto& r : rows) {
    running.push_back(std::async(std::launch::async, [&r, &form] {
      SCOPED_TRACE(r.name);
      uniqueFd fd = connectTcp("127.0.0.1", 9080);
      ASSERT_TRUE(fd);
      const auto start = steady_clock::now();
      ASSERT_TRUE(sendAll(fd.get(), r.first));
      if (r.status == 200) {
        for (std::size_t at = 0; at < form.size(); at += 1000) {
          std::this_thread::sleep_for(500ms);
          ASSERT_TRUE(sendAll(fd.get(), form.substr(at, 1000)));
        }
      }
      for (int i = 0; i < r.count && !readable(fd.get()); ++i) {
        std::this_thread::sleep_for(r.pause);
        if (!sendAll(fd.get(), r.piece)) break;
      }
      EXPECT_EQ(readStatus(fd.get()), r.status);
      EXPECT_GE(steady_clock::now() - start, r.earliest);
      EXPECT_LE(steady_clock::now() - start, 9s);
    }));
  }
  // Meanwhile a kept-alive connection waits longer than either limit between two requests.
  uniqueFd kept = connectTcp("127.0.0.1", 9080);
  ASSERT_TRUE(kept);
  const std::string get = "GET /login HTTP/1.1\r\nHost: 127.0.0.1:9080\r\n\r\n";
  ASSERT_TRUE(sendAll(kept.get(), get));
  EXPECT_EQ(readStatus(kept.get()), 200);
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(sendAll(kept.get(), get));
  EXPECT_EQ(readStatus(kept.get()), 200);
  for (auto& r : running) r.get();
}

// With a limit of 16 MiB: partial frames below it are all held; partial headers that take the
// total over it are the largest holders and are closed with 431; more partial frames than fit
// close some boards. Once the connections are gone the memory goes back to the system.
TEST(HostileClients, PartialRequestsAndFramesStayWithinTheMemoryLimit) {
  sensorgateOptions options;
  options.configJson = fixtureConfig({{5, boardKey}});
  options.env = {{"SENSORGATE_MEMORY_LIMIT_MIB", "16"}};
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();
  EXPECT_TRUE(sendReading(5, boardKey, 1));
  EXPECT_EQ(webRequest("GET", "/login").status, 200);
  ASSERT_TRUE(server.waitForOutput("ACC: 1, LIGHT: true\n"));
  std::this_thread::sleep_for(2s);
  const std::size_t before = residentBytes(server.process->pid());

  const std::string partialFrame = frameHeader(5, 65535) + std::string(65534, 'f');
  auto holdFrames = [&](int count, std::vector<uniqueFd>& into) {
    for (int i = 0; i < count; ++i) {
      uniqueFd fd = connectTcp("127.0.0.1", 9000);
      ASSERT_TRUE(fd);
      ASSERT_TRUE(sendAll(fd.get(), partialFrame));
      into.push_back(std::move(fd));
    }
  };
  std::vector<uniqueFd> boards;
  holdFrames(150, boards);  // 9.4 MiB
  ASSERT_TRUE(server.process->waitForCount("message length 65535\n", 150)) << server.output();

  std::vector<uniqueFd> headers;
  int refused = 0;
  const std::string bigHeader = "GET /login HTTP/1.1\r\nHost: 127.0.0.1:9080\r\nX-Big: " +
                                std::string(std::size_t{900} * 1024, 'a');
  for (int i = 0; i < 24; ++i) {
    uniqueFd fd = connectTcp("127.0.0.1", 9080, 5s, otherClient);
    ASSERT_TRUE(fd);
    sendAll(fd.get(), bigHeader);
    headers.push_back(std::move(fd));
  }
  for (auto& fd : headers)
    if (readStatus(fd.get(), 300ms) == 431) ++refused;
  // About seven headers fit beside the frames; the others were answered as too large.
  EXPECT_GE(refused, 16);
  EXPECT_LE(refused, 20);
  EXPECT_EQ(server.output().find("memory for partial frames"), std::string::npos);
  EXPECT_EQ(stillOpen(boards), 150u);

  holdFrames(150, boards);
  ASSERT_TRUE(
      server.waitForOutput("closed: the memory for partial frames of all connections is "
                           "used up\n"))
      << server.output();
  EXPECT_TRUE(sendReading(5, boardKey, 2));  // a whole frame is never held back
  EXPECT_TRUE(server.waitForOutput("ACC: 2, LIGHT: true\n")) << server.output();
  const std::size_t during = residentBytes(server.process->pid());

  boards.clear();
  headers.clear();
  if (sanitized()) GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine";
  std::size_t after = 0;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(500ms);
    after = residentBytes(server.process->pid());
    if (after <= before + keptAfterwards) break;
  }
  EXPECT_LE(after, before + keptAfterwards) << "before " << before << ", during " << during;
}

// The fault: the event loop's record of each socket, made when the socket opened, lay between
// that connection's buffers, and once thousands of connections had closed every page holding a
// record stayed resident (11 MiB here, on top of 12). Records are now made in runs ahead of the
// connections, and the pages the connections used go back.
TEST(HostileClients, ThousandsOfPartialRequestsAndFramesGiveTheirMemoryBack) {
  if (sanitized()) GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine";
  constexpr int each = 1500;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 2 * each + 200) GTEST_SKIP() << "needs " << 2 * each + 200 << " descriptors";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  sensorgateOptions options;
  options.configJson = fixtureConfig({{5, boardKey}});
  options.env = {{"SENSORGATE_MEMORY_LIMIT_MIB", "16"}};
  options.openFilesLimit = 4 * each + 400;  // a web share of 1600, and room for the boards
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();
  EXPECT_TRUE(sendReading(5, boardKey, 1));
  EXPECT_EQ(webRequest("GET", "/login").status, 200);
  ASSERT_TRUE(server.waitForOutput("ACC: 1, LIGHT: true\n"));
  std::this_thread::sleep_for(2s);
  const std::size_t before = residentBytes(server.process->pid());

  // 6 MiB of partial frames and 12 MiB of partial headers: the largest headers go to keep the
  // whole within 16 MiB.
  const std::string partialFrame = frameHeader(5, 4096) + std::string(4000, 'f');
  const std::string partialHeader = "GET /login HTTP/1.1\r\nHost: 127.0.0.1:9080\r\nX-Big: " +
                                    std::string(std::size_t{8} * 1024, 'a');
  std::vector<uniqueFd> held;
  for (int i = 0; i < each; ++i) {
    uniqueFd board = connectTcp("127.0.0.1", 9000);
    ASSERT_TRUE(board) << i;
    ASSERT_TRUE(sendAll(board.get(), partialFrame));
    held.push_back(std::move(board));
    uniqueFd web = connectTcp("127.0.0.1", 9080, 5s, otherClient);
    ASSERT_TRUE(web) << i;
    sendAll(web.get(), partialHeader);
    held.push_back(std::move(web));
  }
  ASSERT_TRUE(server.process->waitForCount("message length 4096\n", each, 30s)) << server.output();
  std::this_thread::sleep_for(1s);
  const std::size_t during = residentBytes(server.process->pid());

  held.clear();
  std::size_t after = 0;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(500ms);
    after = residentBytes(server.process->pid());
    if (after <= before + keptAfterwards) break;
  }
  EXPECT_LE(after, before + keptAfterwards) << "before " << before << ", during " << during;
}

// The administrator logs in from one address while another address floods the login with wrong
// passwords: checks are taken address by address, so the flood costs the administrator about
// one check, and the flood's surplus is failed at once, without a check.
TEST(HostileClients, OneAddressFloodingLoginsDoesNotHoldUpAnother) {
  sensorgateOptions options;
  options.configJson = fixtureConfigWithHashes({}, {{"admin", fixtureHash(testAdminPassword, 10)}});
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 32; ++i) {
    flood.emplace_back([&] {
      while (!stop) {
        auto a =
            webRequest("POST", "/login", "username=admin&password=wrong", {}, 30s, otherClient);
        if (a.status == 200 && a.body.find("<form") != std::string::npos) ++answered;
      }
    });
  }
  std::this_thread::sleep_for(1s);
  std::vector<std::chrono::milliseconds> took;
  for (int i = 0; i < 3; ++i) {
    const auto start = steady_clock::now();
    EXPECT_FALSE(loginCookie(30s).empty());
    took.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start));
  }
  const auto floodStart = answered.load();
  std::this_thread::sleep_for(1s);
  const int inOneSecond = answered.load() - floodStart;
  stop = true;
  for (auto& t : flood) t.join();
  for (auto t : took) EXPECT_LT(t, 2s);
  // Two threads check at most some 33 passwords a second at cost 10; the rest were failed at once,
  // each with the same page and line as any failed login.
  EXPECT_GT(inOneSecond, 66);
  const auto failed = static_cast<std::size_t>(answered.load());
  EXPECT_TRUE(server.process->waitForCount("User admin failed to login", failed));
  EXPECT_EQ(countOf(server.output(), "User admin failed to login"), failed);
}

// A failed login takes as long whatever failed: an unknown name or an unusable stored hash cost
// one bcrypt check at the full cost, as a wrong password does.
TEST(HostileClients, FailedLoginsTakeAsLongWhateverFailed) {
  sensorgateOptions options;
  options.configJson = fixtureConfigWithHashes(
      {}, {{"admin", fixtureHash(testAdminPassword, 14)}, {"broken", "not a bcrypt hash"}});
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();
  const std::pair<const char*, const char*> kinds[] = {
      {"wrong password", "username=admin&password=wrong"},
      {"unknown name", "username=nobody&password=wrong"},
      {"unusable hash", "username=broken&password=wrong"},
  };
  std::map<std::string, std::vector<double>> seconds;
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, form] : kinds) {
      const auto start = steady_clock::now();
      EXPECT_EQ(webRequest("POST", "/login", form, {}, 30s).status, 200) << name;
      seconds[name].push_back(std::chrono::duration<double>(steady_clock::now() - start).count());
    }
  }
  auto fastest = [&](const char* name) {
    return *std::min_element(seconds[name].begin(), seconds[name].end());
  };
  const double wrong = fastest("wrong password");
  for (const char* name : {"unknown name", "unusable hash"}) {
    EXPECT_LT(fastest(name), 2 * wrong) << name;
    EXPECT_GT(fastest(name), wrong / 2) << name;
  }
}

}  // namespace
