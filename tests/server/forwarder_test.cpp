#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "server/utils/encoding.h"
#include "server/utils/timefmt.h"
#include "tests/server/forwarder_support.h"
#include "tests/support/fakehttp.h"

namespace asio = boost::asio;

namespace {

// The body is two lines joined by one line feed, with none at the end; code further down counts
// lines as line feeds plus one. The third row uses the largest board, value and stamp their types
// can hold, which would show a wrong signed conversion.
TEST(InfluxBody, LinesForOneMessage) {
  struct row {
    const char* name;
    serverMsg msg;
    std::int64_t stamp;
    const char* body;
  };
  const row rows[] = {
      {"light on",
       {7, 513, true},
       1600000000123456789,
       "accelerometer,board=7 value=513 1600000000123456789\n"
       "light,board=7 value=1 1600000000123456789"},
      {"light off",
       {7, 513, false},
       5,
       "accelerometer,board=7 value=513 5\nlight,board=7 value=0 5"},
      {"largest numbers, no suffix or sign",
       {65535, 4294967295u, true},
       9223372036854775807,
       "accelerometer,board=65535 value=4294967295 9223372036854775807\n"
       "light,board=65535 value=1 9223372036854775807"},
      {"zeros", {0, 0, false}, 0, "accelerometer,board=0 value=0 0\nlight,board=0 value=0 0"},
  };
  for (const row& r : rows) EXPECT_EQ(influxBody(r.msg, r.stamp), r.body) << r.name;
}

class Forwarder : public transportTest {
 protected:
  void TearDown() override {
    setInflux(std::nullopt);
    transportTest::TearDown();
  }
  void pointAt(const fakeHttpServer& server, std::string user = "", std::string password = "") {
    setInflux(configInflux{server.address(), "x", std::move(user), std::move(password)});
  }
  noProxyEnv env;
};

TEST_P(Forwarder, WithoutDatabaseSendsAndPrintsNothing) {
  fakeHttpServer server;
  setInflux(std::nullopt);
  EXPECT_EQ(forwardOne(), "");
  EXPECT_EQ(server.connections(), 0u);
}

TEST_P(Forwarder, RequestCarriesExactlyTheWrite) {
  fakeHttpServer server;
  pointAt(server);
  std::int64_t before = nowUnixNanos();
  EXPECT_EQ(forwardOne({7, 513, true}), "");
  std::int64_t after = nowUnixNanos();

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const fakeRequest& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/write?db=x");
  EXPECT_EQ(req.header("Authorization"), "Basic Og==");
  EXPECT_EQ(req.header("Content-Type"), std::nullopt);
  EXPECT_EQ(req.header("Expect"), std::nullopt);
  EXPECT_EQ(req.header("Host"), server.address());
  EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body.size()));
  EXPECT_TRUE(req.header("User-Agent").has_value());

  // One stamp taken at send time serves both lines.
  std::string stamp = req.body.substr(req.body.rfind(' ') + 1);
  std::int64_t t = std::stoll(stamp);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(req.body, influxBody({7, 513, true}, t));
}

TEST_P(Forwarder, CredentialsAndDomainGoInAsTheyStand) {
  fakeHttpServer server;
  setInflux(configInflux{server.address(), "db_1", "user", "p:ss w%rd"});
  EXPECT_EQ(forwardOne({3, 1, false}), "");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/write?db=db_1");
  EXPECT_EQ(reqs[0].header("Authorization"), "Basic " + base64Encode("user:p:ss w%rd"));
}

TEST_P(Forwarder, StatusAbove300IsPrinted) {
  struct row {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* printed;
  };
  const row rows[] = {
      {204, {}, ""},
      {200, {}, ""},
      {300, {}, ""},
      {400, {}, "Influx server returned code 400\n"},
      {401, {}, "Influx server returned code 401\n"},
      {404, {}, "Influx server returned code 404\n"},
      {500, {}, "Influx server returned code 500\n"},
      {307, {{"Location", "/elsewhere"}}, "Influx server returned code 307\n"},
      {308, {{"Location", "/elsewhere"}}, "Influx server returned code 308\n"},
      // Nowhere to go: the redirect answer itself is the last answer.
      {301, {}, "Influx server returned code 301\n"},
  };
  for (const row& r : rows) {
    fakeHttpServer server([&](const fakeRequest&, std::size_t) {
      return fakeAnswer{r.status, r.headers, "", {}};
    });
    pointAt(server);
    EXPECT_EQ(forwardOne(), r.printed) << r.status;
    EXPECT_EQ(server.requests().size(), 1u) << r.status << " must not be followed";
  }
}

TEST_P(Forwarder, RedirectsAreFollowedAsGetWithoutBody) {
  for (int code : {301, 302, 303}) {
    fakeHttpServer server([&](const fakeRequest& req, std::size_t) {
      if (req.target == "/write?db=x")
        return fakeAnswer{code, {{"Location", "/moved?db=y"}, {"Set-Cookie", "hop=1"}}, "go", {}};
      return fakeAnswer{404, {}, "", {}};
    });
    pointAt(server);
    EXPECT_EQ(forwardOne(), "Influx server returned code 404\n") << code;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u) << code;
    EXPECT_EQ(reqs[1].method, "GET") << code;
    EXPECT_EQ(reqs[1].target, "/moved?db=y") << code;
    EXPECT_EQ(reqs[1].body, "") << code;
    EXPECT_EQ(reqs[1].header("Content-Length"), std::nullopt) << code;
    EXPECT_EQ(reqs[1].header("Authorization"), "Basic Og==") << "same host keeps it";
    EXPECT_EQ(countOf(reqs[1].header("Cookie").value_or(""), "hop=1"), 1u) << code;
  }
}

TEST_P(Forwarder, AuthorizationStaysBehindWhenRedirectLeavesTheHost) {
  fakeHttpServer other;
  fakeHttpServer server([&](const fakeRequest&, std::size_t) {
    return fakeAnswer{302, {{"Location", "http://" + other.address() + "/write"}}, "", {}};
  });
  pointAt(server, "user", "secret");
  EXPECT_EQ(forwardOne(), "");
  auto reqs = other.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("Authorization"), std::nullopt);
}

TEST_P(Forwarder, TenRedirectsInARowAreFineTheEleventhFails) {
  for (std::size_t redirects : {10u, 11u}) {
    fakeHttpServer server([&](const fakeRequest&, std::size_t index) {
      if (index < redirects)
        return fakeAnswer{301, {{"Location", "/hop" + std::to_string(index + 1)}}, "", {}};
      return fakeAnswer{};
    });
    pointAt(server);
    std::string printed = forwardOne();
    if (redirects == 10) {
      EXPECT_EQ(printed, "");
      EXPECT_EQ(server.requests().size(), 11u);
    } else {
      EXPECT_EQ(printed, "Failed send to influx server\nPOST http://" + server.address() +
                             "/hop10: stopped after 10 redirects\n");
      EXPECT_EQ(server.requests().size(), 11u) << "no request beyond the limit";
    }
  }
}

TEST_P(Forwarder, CookiesComeBackOnLaterRequests) {
  // The jar lives as long as the process, so this cookie has a name no other test sets.
  fakeHttpServer server([](const fakeRequest&, std::size_t index) {
    if (index == 0) return fakeAnswer{204, {{"Set-Cookie", "jarcheck=abc123; Path=/"}}, "", {}};
    return fakeAnswer{};
  });
  pointAt(server);
  EXPECT_EQ(forwardInTurn({{1, 1, true}, {2, 2, false}, {3, 3, true}}), "");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(countOf(reqs[0].header("Cookie").value_or(""), "jarcheck"), 0u);
  for (std::size_t i : {1u, 2u})
    EXPECT_EQ(countOf(reqs[i].header("Cookie").value_or(""), "jarcheck=abc123"), 1u) << i;
}

TEST_P(Forwarder, CookieJarKeepsTheNewestFiftyOfAHostWithinTheirSize) {
  // Every answer sets twenty new cookies, and one over 4 KiB (that the library alone would keep
  // and send).
  fakeHttpServer server([](const fakeRequest&, std::size_t index) {
    fakeAnswer answer;
    const std::string round = std::to_string(index);
    for (int i = 0; i < 20; ++i)
      answer.headers.push_back({"Set-Cookie", "bound" + round + "_" + std::to_string(i) + "=v"});
    answer.headers.push_back({"Set-Cookie", "huge" + round + "=" + std::string(4092, 'h')});
    return answer;
  });
  pointAt(server);
  EXPECT_EQ(forwardInTurn(std::vector<serverMsg>(6, serverMsg{1, 1, true})), "");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 6u);
  const std::string last = reqs[5].header("Cookie").value_or("");
  // The jar holds this host's cookies of other tests too, all older than these.
  EXPECT_EQ(countOf(last, "="), 50u);
  EXPECT_EQ(countOf(last, "bound"), 50u);
  EXPECT_EQ(countOf(last, "huge"), 0u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(countOf(last, "bound4_" + std::to_string(i) + "="), 1u) << i;
    EXPECT_EQ(countOf(last, "bound3_" + std::to_string(i) + "="), 1u) << i;
    EXPECT_EQ(countOf(last, "bound0_" + std::to_string(i) + "="), 0u) << i;
  }
}

asio::awaitable<void> sendBoard(std::uint16_t board) {
  // Value and light follow from the board number, so a test can work out the expected lines from
  // the board alone. The message is a local of this coroutine and therefore lives until sendData
  // has finished.
  serverMsg msg{board, static_cast<std::uint32_t>(board) * 10, board % 2 == 1};
  co_await sendData(msg);
}

// The lines of each request, the requests in the order of their first stamps (requests on
// several connections may arrive in any order).
std::vector<std::vector<std::string>> linesOfRequests(const fakeHttpServer& server) {
  std::vector<std::vector<std::string>> all;
  for (const fakeRequest& req : server.requests()) {
    std::vector<std::string>& lines = all.emplace_back();
    // The condition is <= because the last line has no line feed: for "a\nb" the search fails at
    // 2, min gives the end 3, and the next start, 4, ends the loop. An empty body would yield one
    // empty line, on which the stamp parsing below throws, so this helper needs requests that
    // carry points.
    for (std::size_t at = 0; at <= req.body.size();) {
      std::size_t end = std::min(req.body.find('\n', at), req.body.size());
      lines.push_back(req.body.substr(at, end - at));
      at = end + 1;
    }
  }
  auto firstStamp = [](const std::vector<std::string>& lines) {
    return std::stoll(lines[0].substr(lines[0].rfind(' ') + 1));
  };
  // Stamps are compared as numbers; as text, a shorter number could sort after a longer one.
  std::sort(all.begin(), all.end(),
            [&](const auto& a, const auto& b) { return firstStamp(a) < firstStamp(b); });
  return all;
}

TEST_P(Forwarder, FramesOfOneTurnShareARequest) {
  struct row {
    const char* name;
    int senders;
    std::vector<std::size_t> requestLines;
  };
  const row rows[] = {
      {"one sender: the request of its own two lines", 1, {2}},
      {"many in one turn: the first at once, the rest together", 10, {2, 18}},
      {"more than one request holds", 2600, {2, writeLineLimit, 2 * 2600 - 2 - writeLineLimit}},
  };
  for (const row& r : rows) {
    fakeHttpServer server;
    pointAt(server);
    std::string printed;
    {
      stdoutCapture out;
      asio::io_context io;  // one thread: the senders' turn is the same for all of them
      for (int i = 0; i < r.senders; ++i)
        asio::co_spawn(io, sendBoard(static_cast<std::uint16_t>(i % 60000)), asio::detached);
      io.run();
      printed = out.text();
    }
    EXPECT_EQ(printed, "") << r.name;
    auto requests = linesOfRequests(server);
    std::vector<std::size_t> counts;
    for (const auto& lines : requests) counts.push_back(lines.size());
    EXPECT_EQ(counts, r.requestLines) << r.name;
    // In the order the frames came, each frame's two lines together with a stamp of its own.
    std::size_t frame = 0;
    std::set<std::string> stamps;
    for (const auto& lines : requests) {
      for (std::size_t i = 0; i + 1 < lines.size(); i += 2, ++frame) {
        const std::string stamp = lines[i].substr(lines[i].rfind(' ') + 1);
        const std::uint16_t board = static_cast<std::uint16_t>(frame % 60000);
        EXPECT_EQ(lines[i] + "\n" + lines[i + 1],
                  influxBody({board, board * 10u, board % 2 == 1}, std::stoll(stamp)))
            << r.name << ", frame " << frame;
        EXPECT_TRUE(stamps.insert(stamp).second) << r.name << ", frame " << frame;
      }
    }
    EXPECT_EQ(frame, static_cast<std::size_t>(r.senders)) << r.name;
  }
}

asio::awaitable<void> sendLater(std::uint16_t board, std::chrono::milliseconds after) {
  // The delay puts the send into a later turn of the loop than the coroutines that start at once.
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await timer.async_wait(asio::use_awaitable);
  co_await sendBoard(board);
}

TEST_P(Forwarder, FrameNeverWaitsForAnotherRequestsAnswer) {
  // The first request is answered only once the second has come: had the second frame waited for
  // the first answer, neither would be answered in time, and both would print the refusal.
  std::atomic<bool> secondCame{false};
  fakeHttpServer server([&](const fakeRequest&, std::size_t index) {
    if (index == 1) {
      secondCame = true;
      return fakeAnswer{};
    }
    for (int i = 0; i < 500 && !secondCame; ++i) std::this_thread::sleep_for(10ms);
    return fakeAnswer{secondCame ? 204 : 503, {}, "", {}};
  });
  pointAt(server);
  std::string printed;
  {
    stdoutCapture out;
    asio::io_context io;
    asio::co_spawn(io, sendBoard(1), asio::detached);
    asio::co_spawn(io, sendLater(2, 100ms), asio::detached);
    io.run();
    printed = out.text();
  }
  EXPECT_EQ(printed, "");
  auto requests = linesOfRequests(server);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].size(), 2u) << "a frame of its own turn";
}

TEST_P(Forwarder, SilentDatabaseHoldsNoMoreThanTheLimitOfRequests) {
  // Every answer waits until the test lets go: frames that come one by one, a turn each, would
  // each start a request of their own; past the limit they gather into one write instead.
  std::atomic<bool> answer{false};
  fakeHttpServer server([&](const fakeRequest&, std::size_t) {
    for (int i = 0; i < 1000 && !answer; ++i) std::this_thread::sleep_for(10ms);
    return fakeAnswer{};
  });
  pointAt(server);
  constexpr int senders = writesInFlightLimit + 30;
  std::string printed;
  std::size_t held = 0;
  {
    stdoutCapture out;
    asio::io_context io;
    for (int i = 0; i < senders; ++i)
      asio::co_spawn(io, sendLater(static_cast<std::uint16_t>(i), std::chrono::milliseconds(2 * i)),
                     asio::detached);
    std::thread loop([&io] { io.run(); });
    server.waitForRequests(writesInFlightLimit, 10s);
    std::this_thread::sleep_for(2 * senders * 1ms + 300ms);  // every sender has come
    held = server.requests().size();
    answer = true;
    loop.join();
    printed = out.text();
  }
  EXPECT_EQ(printed, "");
  // Senders whose timers fire in one turn share a request anyway; the bound holds either way.
  EXPECT_LE(held, static_cast<std::size_t>(writesInFlightLimit));
  auto requests = linesOfRequests(server);
  if (held == static_cast<std::size_t>(writesInFlightLimit)) {
    EXPECT_EQ(requests.size(), held + 1)
        << "the frames that came while every request was taken went out together";
  }
  std::size_t lines = 0;
  for (const auto& r : requests) lines += r.size();
  EXPECT_EQ(lines, 2u * senders);
}

TEST_P(Forwarder, EveryFrameOfAFailedSharedRequestPrintsItsLines) {
  std::uint16_t closed = freeLoopbackPort();
  struct row {
    const char* name;
    std::function<std::string()> database;  // the Domain
    std::string each;                       // what each frame prints
  };
  std::unique_ptr<fakeHttpServer> failing;
  const row rows[] = {
      {"refused connection", [&] { return "127.0.0.1:" + std::to_string(closed); },
       "Failed send to influx server\nPOST http://127.0.0.1:" + std::to_string(closed) +
           "/write?db=x: "},
      {"answered 500",
       [&] {
         failing = std::make_unique<fakeHttpServer>([](const fakeRequest&, std::size_t) {
           return fakeAnswer{500, {}, "", {}};
         });
         return failing->address();
       },
       "Influx server returned code 500\n"},
  };
  for (const row& r : rows) {
    setInflux(configInflux{r.database(), "x", "", ""});
    std::string printed;
    {
      stdoutCapture out;
      asio::io_context io;
      for (std::uint16_t board = 1; board <= 5; ++board)
        asio::co_spawn(io, sendBoard(board), asio::detached);
      io.run();
      printed = out.text();
    }
    EXPECT_EQ(countOf(printed, r.each), 5u) << r.name << ": " << printed;
    if (failing) {
      EXPECT_EQ(failing->requests().size(), 2u) << r.name;
    }
  }
}

// An error with no answer means retry, whatever the status field holds. Among answers, up to 300
// counts as delivered, matching what the forwarder leaves unprinted; 408, 429 and the 5xx codes
// are worth another try, and the remaining rows are refused, since the same points would get the
// same answer.
TEST(WriteFate, StatusDecidesWhetherPointsAreSentAgain) {
  struct row {
    const char* name;
    bool failed;
    long status;
    writeFate fate;
  };
  const row rows[] = {
      {"no answer", true, 0, writeFate::retry},
      {"stored", false, 204, writeFate::delivered},
      {"ok", false, 200, writeFate::delivered},
      {"300 is not reported either", false, 300, writeFate::delivered},
      {"redirect not followed", false, 307, writeFate::refused},
      {"bad line protocol", false, 400, writeFate::refused},
      {"credentials", false, 401, writeFate::refused},
      {"no such database", false, 404, writeFate::refused},
      {"timed out at the server", false, 408, writeFate::retry},
      {"too many requests", false, 429, writeFate::retry},
      {"server error", false, 500, writeFate::retry},
      {"unavailable", false, 503, writeFate::retry},
      {"last 5xx", false, 599, writeFate::retry},
  };
  for (const row& r : rows) {
    httpOutcome outcome;
    if (r.failed) outcome.error = "POST http://x/write: refused";
    outcome.status = r.status;
    EXPECT_EQ(fateOf(outcome), r.fate) << r.name;
  }
}

// Units are powers of 1024 in either spelling, so 2G, 2GB and 2GiB all give 2147483648. The number
// must be plain digits directly followed by the unit. Overflow is refused in both places it can
// occur: in the digits themselves, and in the multiplication, where 17179869184 is 2^34 and times
// 2^30 gives 2^64, one more than 64 bits can hold.
TEST(QueueLimit, SizesWithUnits) {
  struct row {
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  const row rows[] = {
      {"1073741824", 1073741824},
      {"64K", 64 << 10},
      {"64k", 64 << 10},
      {"512M", std::uint64_t{512} << 20},
      {"2G", std::uint64_t{2} << 30},
      {"2GiB", std::uint64_t{2} << 30},
      {"2GB", std::uint64_t{2} << 30},
      {"1T", std::uint64_t{1} << 40},
      {"", std::nullopt},
      {"G", std::nullopt},
      {"-1G", std::nullopt},
      {"1.5G", std::nullopt},
      {"1 G", std::nullopt},
      {"1X", std::nullopt},
      {"1Gx", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"17179869184G", std::nullopt},  // 2^64 bytes: does not fit
  };
  for (const row& r : rows) EXPECT_EQ(parseByteSize(r.text), r.bytes) << r.text;
}

TEST_P(Forwarder, SteadyTrafficReusesOneConnection) {
  fakeHttpServer server;
  pointAt(server);
  std::vector<serverMsg> msgs(8, serverMsg{5, 10, true});
  EXPECT_EQ(forwardInTurn(msgs), "");
  EXPECT_EQ(server.requests().size(), 8u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST_P(Forwarder, HostNameIsResolved) {
  fakeHttpServer server;
  setInflux(configInflux{"localhost:" + std::to_string(server.port()), "x", "", ""});
  EXPECT_EQ(forwardInTurn({{1, 1, true}, {2, 2, false}}), "");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_P(Forwarder, ConnectionsClosedAfterEachAnswerAreReplaced) {
  // Each new connection tends to get the descriptor number of the one just closed; a client that
  // mixed up the two would miss the answers on the new one.
  fakeHttpServer server([](const fakeRequest&, std::size_t) {
    return fakeAnswer{204, {{"Connection", "close"}}, "", {}};
  });
  pointAt(server);
  std::vector<serverMsg> msgs(6, serverMsg{5, 10, true});
  EXPECT_EQ(forwardInTurn(msgs), "");
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(server.connections(), 6u);
}

asio::awaitable<void> tick(std::atomic<int>& ticks, const std::atomic<int>& done, int total) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Ends once every counted send is done; without that condition the timer would keep io.run()
  // from returning.
  while (done.load() < total) {
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
    ++ticks;
  }
}

// The message is taken by reference, so the caller must keep it alive until the coroutine has
// ended. The counter rises only after sendData has returned, so a coroutine destroyed while
// waiting is not counted.
asio::awaitable<void> sendCounted(const serverMsg& msg, std::atomic<int>& done) {
  co_await sendData(msg);
  ++done;
}

TEST_P(Forwarder, SlowDatabaseHoldsUpNoThread) {
  constexpr int calls = 20;
  fakeHttpServer server([](const fakeRequest&, std::size_t) {
    return fakeAnswer{204, {}, "", std::chrono::seconds(2)};
  });
  pointAt(server);
  std::vector<serverMsg> msgs;
  for (int i = 0; i < calls; ++i) msgs.push_back({static_cast<std::uint16_t>(i), 1, true});

  std::atomic<int> ticks = 0, done = 0;
  stdoutCapture out;
  asio::io_context io;  // one thread: a blocking send would stop everything
  for (const serverMsg& msg : msgs) asio::co_spawn(io, sendCounted(msg, done), asio::detached);
  asio::co_spawn(io, tick(ticks, done, calls), asio::detached);
  auto start = std::chrono::steady_clock::now();
  io.run();
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(done.load(), calls);
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_GE(ticks.load(), 20) << "the timer must keep firing while the answers are awaited";
  std::size_t lines = 0;
  for (const fakeRequest& req : server.requests()) lines += countOf(req.body, "\n") + 1;
  EXPECT_EQ(lines, 2u * calls) << "every frame's lines were written";
  // The answers take longer than a frame waits: the frames went on, and one line says so.
  EXPECT_EQ(out.text(),
            "Influx server has not answered within 1000 ms: frames go on without waiting for it, "
            "their points kept in the forward queue\n");
}

asio::awaitable<void> sendSeries(std::uint16_t board, int count, std::atomic<int>& done) {
  for (int i = 0; i < count; ++i) {
    // The value counts up within a board, which makes every pair of board and value unique and
    // lets the test below spot a lost or repeated write.
    serverMsg msg{board, static_cast<std::uint32_t>(i), i % 2 == 0};
    co_await sendData(msg);
    ++done;
  }
}

TEST_P(Forwarder, ConcurrentSendersOnSeveralThreadsAllGetTheirAnswer) {
  // Answers reach whichever io thread sees the socket first; a lost readiness event or a
  // completion handed to the wrong request shows as a hang, a missing or a doubled write.
  constexpr int senders = 24, each = 25;
  fakeHttpServer server;
  pointAt(server);
  std::atomic<int> done = 0;
  stdoutCapture out;
  {
    asio::io_context io;
    for (int s = 0; s < senders; ++s)
      asio::co_spawn(io, sendSeries(static_cast<std::uint16_t>(s), each, done), asio::detached);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(done.load(), senders * each);
  EXPECT_EQ(out.text(), "");
  std::map<std::string, int> seen;
  for (const fakeRequest& req : server.requests()) {
    for (std::size_t at = 0; at < req.body.size();) {
      std::size_t end = std::min(req.body.find('\n', at), req.body.size());
      std::string line = req.body.substr(at, end - at);
      if (line.starts_with("accelerometer,"))
        ++seen[line.substr(0, line.rfind(' '))];  // board and value, without the stamp
      at = end + 1;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(senders * each));
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key;
}

TEST_P(Forwarder, LoopDestroyedWithRequestsInFlight) {
  fakeHttpServer slow([](const fakeRequest&, std::size_t) {
    return fakeAnswer{204, {}, "", std::chrono::seconds(3)};
  });
  pointAt(slow);
  std::atomic<int> done = 0;
  {
    const std::vector<serverMsg> msgs(5, serverMsg{1, 1, true});
    asio::io_context io;
    for (const serverMsg& msg : msgs) asio::co_spawn(io, sendCounted(msg, done), asio::detached);
    io.run_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(done.load(), 0);
  // The first goes alone, the four others of the same turn together.
  EXPECT_TRUE(slow.waitForRequests(2));

  // The next loop gets a client of its own that works as the first did.
  fakeHttpServer server;
  pointAt(server);
  EXPECT_EQ(forwardOne(), "");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_P(Forwarder, FailedRequestPrintsTheTwoLines) {
  std::uint16_t closed = freeLoopbackPort();
  struct row {
    const char* name;
    std::string domain;
    std::string url;
    const char* reason;  // part of the second line
  };
  const row rows[] = {
      {"refused", "127.0.0.1:" + std::to_string(closed),
       "http://127.0.0.1:" + std::to_string(closed) + "/write?db=x", "connect"},
      // The HTTP library alone would take "write" for the host name.
      {"empty domain leaves no host", "", "http:///write?db=x", "no host"},
      {"domain that is only a path", "/write", "http:///write/write?db=x", "no host"},
      {"not a URL", "bad host", "http://bad host/write?db=x", "URL"},
  };
  for (const row& r : rows) {
    setInflux(configInflux{r.domain, "x", "", ""});
    std::string printed = forwardOne();
    std::string head = "Failed send to influx server\nPOST " + r.url + ": ";
    EXPECT_EQ(printed.substr(0, head.size()), head) << r.name << ": " << printed;
    EXPECT_EQ(countOf(printed, "\n"), 2u) << r.name << ": " << printed;
    EXPECT_GE(countOf(printed.substr(head.size()), r.reason), 1u) << r.name << ": " << printed;
  }
}

TEST_P(Forwarder, ProxyComesFromTheEnvironment) {
  for (const char* variable : {"HTTP_PROXY", "http_proxy"}) {
    fakeHttpServer proxy;
    scopedEnv set(variable, ("http://" + proxy.address()).c_str());
    setInflux(configInflux{"influx.invalid:8086", "x", "", ""});
    EXPECT_EQ(forwardOne(), "") << variable;
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 1u) << variable;
    EXPECT_EQ(reqs[0].target, "http://influx.invalid:8086/write?db=x") << variable;
    EXPECT_EQ(reqs[0].header("Authorization"), "Basic Og==") << variable;
  }
}

TEST_P(Forwarder, ProxyIsSkippedWhereItDoesNotApply) {
  struct row {
    const char* name;
    std::vector<std::pair<const char*, bool>> vars;  // variable, whether it names the proxy
    const char* noProxy;
  };
  const row rows[] = {
      {"NO_PROXY names the host", {{"HTTP_PROXY", true}, {"NO_PROXY", false}}, "127.0.0.1"},
      {"no_proxy names the host", {{"http_proxy", true}, {"no_proxy", false}}, "127.0.0.1"},
      {"ALL_PROXY alone is not a proxy for the database", {{"ALL_PROXY", true}}, nullptr},
      {"HTTPS_PROXY is not for plain HTTP", {{"HTTPS_PROXY", true}}, nullptr},
  };
  for (const row& r : rows) {
    fakeHttpServer proxy, database;
    std::string proxyUrl = "http://" + proxy.address();
    std::vector<std::unique_ptr<scopedEnv>> set;
    for (auto [variable, isProxy] : r.vars)
      set.push_back(std::make_unique<scopedEnv>(variable, isProxy ? proxyUrl.c_str() : r.noProxy));
    pointAt(database);
    EXPECT_EQ(forwardOne(), "") << r.name;
    EXPECT_EQ(database.requests().size(), 1u) << r.name;
    EXPECT_EQ(proxy.requests().size(), 0u) << r.name;
  }
}

SENSORGATE_ON_EVERY_TRANSPORT(Forwarder);

}  // namespace
