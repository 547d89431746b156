#include "server/server/httpclient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/utils/encoding.h"
#include "tests/server/forwarder_support.h"
#include "tests/support/fakehttp.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

/// What the raw server does with one request.
struct rawAnswer {
  std::string bytes;         // written as they stand
  bool closeAfter = false;   // then closes the connection without a word
  bool neverAnswer = false;  // holds the connection open and silent
};

/// A server that answers each request (the index-th of its life) with bytes of the script's
/// choosing, to show the client the answers real servers give that a tidy test server never does.
class rawServer {
 public:
  explicit rawServer(std::function<rawAnswer(std::size_t)> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      throw std::runtime_error("raw server cannot listen");
    port_ = ntohs(at.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  rawServer(const rawServer&) = delete;
  rawServer& operator=(const rawServer&) = delete;
  ~rawServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard hold(lock_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    for (std::thread& t : workers_) t.join();
    ::close(fd_);
  }

  std::string url(const std::string& path = "/write?db=x") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::size_t connections() const { return connections_.load(); }
  std::size_t requests() const { return requests_.load(); }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int fd = ::accept(fd_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      std::lock_guard hold(lock_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string in;
    char chunk[4096];
    for (;;) {
      std::size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        if (std::size_t at = in.find("Content-Length: "); at != std::string::npos && at < end)
          length = std::stoul(in.substr(at + 16));
        if (in.size() >= end + 4 + length) {
          in.erase(0, end + 4 + length);
          rawAnswer answer = script_(requests_++);
          if (answer.neverAnswer) {
            while (!stopping_ && ::read(fd, chunk, sizeof chunk) > 0) {
            }
            break;
          }
          if (!answer.bytes.empty() && ::write(fd, answer.bytes.data(), answer.bytes.size()) < 0)
            break;
          if (answer.closeAfter) break;
          continue;
        }
      }
      ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) break;
      in.append(chunk, static_cast<std::size_t>(got));
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  std::function<rawAnswer(std::size_t)> script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0}, requests_{0};
  std::mutex lock_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

asio::awaitable<void> postInto(std::string url, std::chrono::milliseconds limit,
                               httpOutcome& outcome) {
  const std::string body = "accelerometer,board=1 value=1 1";
  const std::string authorization;
  outcome = co_await httpPost(url, body, authorization, limit);
}

/// Posts to url on an io_context of its own (so a pool of its own) after each pause.
std::vector<httpOutcome> postInTurn(const std::string& url, int count,
                                    std::chrono::milliseconds pause = 0ms,
                                    std::chrono::milliseconds limit = 20s) {
  std::vector<httpOutcome> outcomes(static_cast<std::size_t>(count));
  asio::io_context io;
  auto all = [&]() -> asio::awaitable<void> {
    for (httpOutcome& outcome : outcomes) {
      co_await postInto(url, limit, outcome);
      if (pause > 0ms) std::this_thread::sleep_for(pause);  // the loop does nothing else
    }
  };
  asio::co_spawn(io, all(), asio::detached);
  io.run();
  return outcomes;
}

const std::string noContent = "HTTP/1.1 204 No Content\r\n\r\n";

/// count header lines of about 100 bytes each.
std::string manyFields(int count) {
  std::string fields;
  for (int i = 0; i < count; ++i)
    fields += "X-Field-" + std::to_string(i) + ": " + std::string(88, 'a') + "\r\n";
  return fields;
}

class HttpClient : public ::testing::Test {
 protected:
  noProxyEnv env;
};

TEST_F(HttpClient, AnswersAsServersWriteThem) {
  struct row {
    const char* name;
    std::string answer;  // to the first request; the second gets a plain 204
    long status;         // 0: the request fails
    const char* reason;  // part of the failure
    std::size_t connections;
  };
  const row rows[] = {
      {"plain", noContent, 204, "", 1},
      {"a body of known length", "HTTP/1.1 400 Bad\r\nContent-Length: 5\r\n\r\nhello", 400, "", 1},
      {"a chunked body",
       "HTTP/1.1 500 Oops\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\n\r\n",
       500, "", 1},
      {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + noContent, 204, "", 1},
      {"a field longer than 64 KiB",
       "HTTP/1.1 204 No Content\r\nX-Long: " + std::string(100000, 'a') + "\r\n\r\n", 204, "", 1},
      // The next request would read these bytes as its answer.
      {"bytes after an answer without a body", noContent + "stray", 204, "", 2},
      {"an HTTP/1.0 answer", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "", 2},
      {"a header past the limit",
       "HTTP/1.1 204 No Content\r\nX-Long: " + std::string(300000, 'a') + "\r\n\r\n", 0, "answer",
       2},
      {"not HTTP", "SSH-2.0-server\r\n\r\n", 0, "answer", 2},
      // However the bytes come: the first piece once let through most of a second limit.
      {"many fields past the limit", "HTTP/1.1 204 No Content\r\n" + manyFields(2600) + "\r\n", 0,
       "header limit", 2},
      // The parser waits for these to end, keeping every byte.
      {"a trailer with no end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: " +
           std::string(300000, 'a'),
       0, "header limit", 2},
      {"a chunk size line with no end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(300000, 'x'), 0,
       "header limit", 2},
      // Fields of a trailer are no part of the header.
      {"a redirect in the trailer",
       "HTTP/1.1 302 Found\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nLocation: /elsewhere\r\n\r\n",
       302, "", 1},
      // Either would pass for a success, and the reading would be taken as stored.
      {"a status below 100", "HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n", 0, "bad status", 2},
      {"a switch of protocols never asked for",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n", 0,
       "bad status", 2},
      // This one would pass for a refusal, and the reading would be dropped.
      {"a status above 599", "HTTP/1.1 700 Odd\r\nContent-Length: 0\r\n\r\n", 0, "bad status", 2},
  };
  for (const row& r : rows) {
    rawServer server([&](std::size_t index) {
      if (index == 0) return rawAnswer{r.answer};
      return rawAnswer{noContent};
    });
    auto outcomes = postInTurn(server.url(), 2);
    if (r.status) {
      EXPECT_FALSE(outcomes[0].error) << r.name << ": " << outcomes[0].error.value_or("");
      EXPECT_EQ(outcomes[0].status, r.status) << r.name;
    } else {
      EXPECT_NE(outcomes[0].error.value_or("").find(r.reason), std::string::npos)
          << r.name << ": " << outcomes[0].error.value_or("no error, status ")
          << (outcomes[0].error ? "" : std::to_string(outcomes[0].status));
    }
    EXPECT_FALSE(outcomes[1].error) << r.name << ": " << outcomes[1].error.value_or("");
    EXPECT_EQ(outcomes[1].status, 204) << r.name;
    EXPECT_EQ(server.connections(), r.connections) << r.name;
  }
}

TEST_F(HttpClient, AnAnswerThatEndsWithItsConnection) {
  rawServer server([](std::size_t index) {
    if (index == 0) return rawAnswer{"HTTP/1.0 200 OK\r\n\r\nthe whole body", true};
    return rawAnswer{noContent};
  });
  auto outcomes = postInTurn(server.url(), 2);
  EXPECT_FALSE(outcomes[0].error) << outcomes[0].error.value_or("");
  EXPECT_EQ(outcomes[0].status, 200);
  EXPECT_EQ(outcomes[1].status, 204);
  EXPECT_EQ(server.connections(), 2u);
}

TEST_F(HttpClient, KeptConnectionThatTheServerClosedIsReplaced) {
  struct row {
    const char* name;
    rawAnswer second;  // what the server does with the second request on the first connection
    std::chrono::milliseconds pause;
    std::size_t requests;
  };
  const row rows[] = {
      // Closed while idle: seen before the request goes out.
      {"closed after the first answer", {noContent}, 300ms, 2},
      // Closed as the request arrived: sent once more, on a new connection.
      {"closed on the next request", {"", true}, 0ms, 3},
  };
  for (const row& r : rows) {
    rawServer server([&](std::size_t index) {
      if (index == 0) return rawAnswer{noContent, r.pause > 0ms};
      if (index == 1 && r.pause == 0ms) return r.second;
      return rawAnswer{noContent};
    });
    auto outcomes = postInTurn(server.url(), 2, r.pause);
    for (const httpOutcome& outcome : outcomes) {
      EXPECT_FALSE(outcome.error) << r.name << ": " << outcome.error.value_or("");
      EXPECT_EQ(outcome.status, 204) << r.name;
    }
    EXPECT_EQ(server.requests(), r.requests) << r.name;
    EXPECT_EQ(server.connections(), 2u) << r.name;
  }
}

TEST_F(HttpClient, NewConnectionClosedWithoutAnswerIsNotSentAgain) {
  rawServer server([](std::size_t) { return rawAnswer{"", true}; });
  auto outcomes = postInTurn(server.url(), 1);
  ASSERT_TRUE(outcomes[0].error);
  EXPECT_NE(outcomes[0].error->find("POST " + server.url() + ": no answer"), std::string::npos)
      << *outcomes[0].error;
  EXPECT_EQ(server.requests(), 1u);
}

TEST_F(HttpClient, SilentServerEndsAtTheTimeLimit) {
  // The second case comes right after an answered request: the loop's watch of the limits was
  // just let go, and must be taken up again.
  for (std::size_t silent : {0u, 1u}) {
    rawServer server([&](std::size_t index) {
      if (index == silent) return rawAnswer{"", false, true};
      return rawAnswer{noContent};
    });
    const auto start = std::chrono::steady_clock::now();
    auto outcomes = postInTurn(server.url(), 3, 0ms, 1500ms);
    const auto took = std::chrono::steady_clock::now() - start;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (i == silent) {
        ASSERT_TRUE(outcomes[i].error) << silent;
        EXPECT_NE(outcomes[i].error->find("time limit"), std::string::npos) << *outcomes[i].error;
      } else {
        // The silent connection is dropped, not kept for the next request.
        EXPECT_EQ(outcomes[i].status, 204)
            << silent << " " << i << " " << outcomes[i].error.value_or("");
      }
    }
    EXPECT_GE(took, 1500ms) << silent;
    EXPECT_LT(took, 10s) << silent << ": the limit is looked at every second";
    EXPECT_EQ(server.connections(), 2u) << silent;
  }
}

TEST_F(HttpClient, HostThatDropsConnectionAttemptsEndsAtTheTimeLimit) {
  // A listener whose queue of connections not yet accepted is full drops further attempts
  // without a word, as a firewall in front of the database does: the attempt hangs in the
  // kernel's retries until the write's limit cuts it.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/write";

  const auto start = std::chrono::steady_clock::now();
  auto outcomes = postInTurn(url, 1, 0ms, 1500ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(filler);
  ::close(listener);
  ASSERT_TRUE(outcomes[0].error);
  EXPECT_NE(outcomes[0].error->find("connecting to 127.0.0.1 port " +
                                    std::to_string(ntohs(at.sin_port)) + " timed out"),
            std::string::npos)
      << *outcomes[0].error;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 10s) << "the limit is looked at every second";
}

TEST_F(HttpClient, ProxyCredentialsComeFromItsUrl) {
  fakeHttpServer proxy;
  const std::string setting = "http://agent:p%40ss@" + proxy.address();
  scopedEnv set("HTTP_PROXY", setting.c_str());
  auto outcomes = postInTurn("http://influx.invalid:8086/write?db=x", 1);
  EXPECT_FALSE(outcomes[0].error) << outcomes[0].error.value_or("");
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "http://influx.invalid:8086/write?db=x");
  EXPECT_EQ(reqs[0].header("Host"), "influx.invalid:8086");
  EXPECT_EQ(reqs[0].header("Proxy-Authorization"), "Basic " + base64Encode("agent:p@ss"));
}

TEST(NoProxy, WhichHostsGoStraight) {
  struct row {
    const char* host;
    const char* list;
    bool straight;
  };
  const row rows[] = {
      {"db.example.com", "", false},
      {"db.example.com", "*", true},
      {"db.example.com", "example.com", true},
      {"db.example.com", ".example.com", true},
      {"example.com", ".example.com", true},
      {"badexample.com", "example.com", false},
      {"db.example.com", "other.org, example.com", true},
      {"db.example.com", " other.org ,\texample.com ", true},
      {"db.example.com", "db.example.com.other", false},
      {"db.example.com", "EXAMPLE.COM", true},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "1.2.3", false},  // addresses are never matched as domains
      {"::1", "[::1]", true},
      {"fd00::5", "fd00::/8", true},
      {"fe80::5", "fd00::/8", false},
      {"10.1.2.3", "10.0.0.0/99", false},
  };
  for (const row& r : rows)
    EXPECT_EQ(bypassesProxy(r.host, r.list), r.straight) << r.host << " / " << r.list;
}

}  // namespace
