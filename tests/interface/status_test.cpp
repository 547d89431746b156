#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "server/interface/etag.h"
#include "server/interface/status.h"
#include "server/server/devicelink.h"
#include "server/server/history.h"
#include "server/utils/encoding.h"
#include "tests/interface/admin_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/sensorgate.h"

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

TEST(entityTag, noneMatchNames) {
  const std::string tag = entityTag("{\"boards\":[]}");
  // Drops the W/ prefix and leaves the quoted part, which is the strong form of the same tag.
  const std::string opaque = tag.substr(2);
  ASSERT_TRUE(tag.starts_with("W/\"") && tag.ends_with('"')) << tag;
  EXPECT_EQ(entityTag("{\"boards\":[]}"), tag) << "equal bodies, equal tags";
  EXPECT_NE(entityTag("{\"boards\":[] }"), tag);

  // The match ignores W/ and looks at whole list members. In the unterminated case the quote
  // opened before "a" is closed by the first quote of the real tag, so the tag does not stand as a
  // member of its own.
  const struct {
    const char* name;
    std::string field;
    bool names;
  } cases[] = {
      {"the tag itself", tag, true},
      {"strong form of the same tag: weak comparison", opaque, true},
      {"in a list", "\"a\", " + tag + ", \"b\"", true},
      {"list without blanks", "\"a\"," + tag, true},
      {"any", "*", true},
      {"another tag", "W/\"0000000000000000\"", false},
      {"the tag without quotes", opaque.substr(1, opaque.size() - 2), false},
      {"unterminated before the tag", "\"a, " + tag, false},
      {"empty", "", false},
      {"a comma only", " , ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(noneMatchNames(c.field, tag), c.names) << c.name;
}

TEST(boardsView, jsonForm) {
  boardView quiet;
  quiet.ID = 7;
  quiet.LastSeen = timeStamp{0, 0, 0};
  boardView busy;
  busy.ID = 65535;
  busy.LastSeen = timeStamp{1700000000, 500000000, 3600};
  busy.Sealed = true;
  busy.Counter = 18446744073709551615u;  // beyond a JSON reader's exact numbers
  busy.State.Frames = 12;
  busy.State.Reading = boardReading{513, true, busy.LastSeen};
  busy.State.Connections = 2;
  busy.State.Address = "[::1]:40000";
  busy.State.Failure = boardFailure{"Connection failed <x> device #65535", timeStamp{1700000001}};

  EXPECT_EQ(boardsJson({}), R"({"boards":[]})");
  EXPECT_EQ(boardsJson({quiet, busy}),
            R"({"boards":[{"ID":7,"LastSeen":"1970-01-01T00:00:00Z","Sealed":false,)"
            R"("Counter":null,"Frames":0,"Reading":null,)"
            R"("Connections":0,"Address":null,"Failure":null},)"
            R"({"ID":65535,"LastSeen":"2023-11-14T23:13:20.5+01:00","Sealed":true,)"
            R"("Counter":"18446744073709551615","Frames":12,)"
            R"("Reading":{"Acc":513,"Light":true,"Stamp":"2023-11-14T23:13:20.5+01:00"},)"
            R"("Connections":2,"Address":"[::1]:40000",)"
            R"("Failure":{"Text":"Connection failed \u003cx\u003e device #65535",)"
            R"("Stamp":"2023-11-14T22:13:21Z"}}]})");
  EXPECT_EQ(json::parse(boardsJson({quiet, busy}, true)), json::parse(boardsJson({quiet, busy})));
  EXPECT_NE(boardsJson({quiet}, true).find("\n    {\n      \"ID\": 7,\n"), std::string::npos);
}

// Sixteen bytes, a valid AES-128 key, so frames of board 7 can be decrypted.
const std::string key7("0123456789abcdef", 16);
const std::string key9(20, 'k');  // no AES key size: every frame of board 9 fails

// The status routes over the fixture's accounts, with boards 7 and 9 registered and a device link
// on a loopback port of its own, run in this process.
class statusRoutes : public adminFixture {
 protected:
  void SetUp() override {
    adminFixture::SetUp();
    {
      stateHold hold;
      configChanged();
      boardStates.clear();
      for (std::uint16_t id : {7, 9}) readingHistory().forget(id);
      for (const auto& [id, key] : {std::pair{7, key7}, std::pair{9, key9}}) {
        auto board = std::make_shared<configBoard>();
        board->ID = static_cast<std::uint16_t>(id);
        board->KEY = key;
        board->KEY16 = hexEncode(key);
        board->LastSeen = localAt(0);
        config.Boards.emplace(board->ID, std::move(board));
      }
    }
    acceptor.open(tcp::v4());
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    auto accepting = [this]() -> asio::awaitable<void> {
      for (;;) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        asio::co_spawn(io, serveConnection(std::move(socket)), asio::detached);
      }
    };
    asio::co_spawn(io, accepting, asio::detached);
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    io.stop();
    runner.join();
    adminFixture::TearDown();
  }

  handlerAnswer get(const webHandler& handler, std::vector<std::string> cookies) {
    handlerRequest r;
    r.Cookies = std::move(cookies);
    return call(handler, r, true);
  }
  // The board's member of GET /admin/boards once ready(board) holds, or the last one seen.
  json::object boardOnceReady(std::uint16_t id,
                              const std::function<bool(const json::object&)>& ready) {
    json::object last;
    // Polls for up to about five seconds and returns the last view even then, so a failing
    // assertion can print it. If the board is not listed the object stays empty, and a condition
    // that reads a member with at() would throw.
    for (int i = 0; i < 500; ++i) {
      auto view = get(serveBoards, {loginCookie("admin")}).json();
      for (const auto& b : view.at("boards").as_array())
        if (b.at("ID").to_number<int>() == id) last = b.as_object();
      if (ready(last)) break;
      std::this_thread::sleep_for(10ms);
    }
    return last;
  }
  // The client's own end of the connection is what the server sees as the board's address. IPv4
  // only, which suits the loopback listener.
  static std::string localAddress(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }

  stdoutCapture console;  // the device link's lines
  asio::io_context io;
  // Declared after the io_context it uses, and so destroyed before it.
  tcp::acceptor acceptor{io};
  std::thread runner;
  std::uint16_t port = 0;
};

TEST_F(statusRoutes, loginRequired) {
  for (const auto& handler : {webHandler(serveBoards), webHandler(serveSession)}) {
    // Two ways of not being logged in: no cookie at all, and a signed session that is not
    // authorised.
    for (const auto& cookies : {std::vector<std::string>{}, {loginCookie("admin", false)}}) {
      auto answer = get(handler, cookies);
      EXPECT_EQ(answer.Status, 307);
      EXPECT_EQ(answer.Location, "/login");
      EXPECT_TRUE(answer.Body.empty());
    }
  }
}

TEST_F(statusRoutes, sessionNamesTheLoggedInAccount) {
  for (const char* name : {"admin", "bob"}) {
    auto answer = get(serveSession, {loginCookie(name)});
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.ContentType, "application/json; charset=UTF-8");
    EXPECT_EQ(answer.Body, std::string(R"({"username":")") + name + "\"}\n");
  }
}

TEST_F(statusRoutes, boardsBeforeAnyFrame) {
  auto answer = get(serveBoards, {loginCookie("admin")});
  ASSERT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.ContentType, "application/json; charset=UTF-8");
  const std::string never = R"("LastSeen":"1970-01-01T00:00:00Z","Sealed":false,"Counter":null,)"
                            R"("Frames":0,"Reading":null,)"
                            R"("Connections":0,"Address":null,"Failure":null})";
  EXPECT_EQ(answer.Body, R"({"boards":[{"ID":7,)" + never + R"(,{"ID":9,)" + never + "]}\n");
}

TEST_F(statusRoutes, readingsConnectionsAndFailuresOfBoards) {
  auto board7 = connectTcp("127.0.0.1", port);
  ASSERT_TRUE(board7);
  const std::string from7 = localAddress(board7.get());
  for (std::uint32_t acc : {10u, 20u, 513u})
    ASSERT_TRUE(sendAll(board7.get(), buildFrame(7, key7, boardPlaintext(acc, acc == 513))));
  // Waiting for the third frame makes sure that the reading looked at below is the last one sent,
  // 513 with the light on, and not one of the two before it.
  auto live = boardOnceReady(7, [](const json::object& b) {
    return b.contains("Frames") && b.at("Frames").to_number<int>() == 3;
  });
  ASSERT_EQ(live.at("Frames").to_number<int>(), 3) << live;
  const auto& reading = live.at("Reading").as_object();
  EXPECT_EQ(reading.at("Acc").to_number<int>(), 513);
  EXPECT_EQ(reading.at("Light").as_bool(), true);
  EXPECT_EQ(reading.at("Stamp"), live.at("LastSeen")) << "stamped as its event log entry";
  EXPECT_EQ(live.at("Connections").to_number<int>(), 1);
  EXPECT_EQ(live.at("Address").as_string(), from7);
  EXPECT_TRUE(live.at("Failure").is_null());

  // Leaving between two frames is the normal end of a connection, not a failure.
  board7.reset();
  // The server notices the closed connection at some later moment, so the count is polled instead
  // of read once.
  auto left = boardOnceReady(
      7, [](const json::object& b) { return b.at("Connections").to_number<int>() == 0; });
  EXPECT_EQ(left.at("Connections").to_number<int>(), 0) << left;
  EXPECT_EQ(left.at("Address").as_string(), from7) << "the address of the latest connection stays";
  EXPECT_TRUE(left.at("Failure").is_null()) << left;
  EXPECT_EQ(left.at("Reading"), live.at("Reading"));

  // Each row fails at a different stage. A payload of 33 bytes leaves 17 of ciphertext, not a
  // multiple of the 16-byte block. The second announces 48 bytes but sends 3 before closing. The
  // third has an acceptable length, and the 20-byte key makes the decryption fail.
  const struct {
    const char* name;
    std::uint16_t id;
    std::string sent;
    std::string failure;  // %P: the board's address
  } bad[] = {
      {"ciphertext not whole blocks", 7, frameHeader(7, 33) + std::string(33, 'x'),
       "ciphertext of 17 bytes is not a whole number of blocks"},
      {"closed inside a payload", 7, frameHeader(7, 48) + "abc", "Connection failed %P device #7"},
      {"key of 20 bytes", 9, frameHeader(9, 32) + std::string(32, 'y'),
       "Decryption failed %P device #9"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto fd = connectTcp("127.0.0.1", port);
    ASSERT_TRUE(fd);
    std::string want = c.failure;
    // The address can be filled in only now, as the local port is chosen on connecting.
    if (auto at = want.find("%P"); at != std::string::npos)
      want.replace(at, 2, localAddress(fd.get()));
    ASSERT_TRUE(sendAll(fd.get(), c.sent));
    // Closing is what ends the row that is cut short, since the server would otherwise keep
    // waiting for the rest of the payload.
    fd.reset();
    // Waits for this very text, because board 7 still shows the failure of the previous row when
    // the next one starts.
    auto failed = boardOnceReady(c.id, [&](const json::object& b) {
      return b.at("Failure").is_object() && b.at("Failure").at("Text").as_string() == want;
    });
    ASSERT_TRUE(failed.at("Failure").is_object()) << failed;
    EXPECT_EQ(failed.at("Failure").at("Text").as_string(), want);
    auto stamp = parseRFC3339(failed.at("Failure").at("Stamp").as_string());
    ASSERT_TRUE(stamp);
    // Allows five seconds between the failure and this check.
    EXPECT_NEAR(static_cast<double>(stamp->Seconds), static_cast<double>(std::time(nullptr)), 5);
  }
  // The condition is true at once, so this takes the first view. No wait is needed, as all
  // failures have been seen above.
  auto after = boardOnceReady(7, [](const json::object&) { return true; });
  EXPECT_EQ(after.at("Frames").to_number<int>(), 3) << "a failed frame is not counted";
  EXPECT_EQ(after.at("Reading"), live.at("Reading")) << "nor does it replace the reading";
}

TEST_F(statusRoutes, oneConnectionSpeakingForTwoBoards) {
  auto fd = connectTcp("127.0.0.1", port);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(sendAll(fd.get(), buildFrame(7, key7, boardPlaintext(1, 0))));
  auto first =
      boardOnceReady(7, [](const json::object& b) { return b.at("Frames").to_number<int>() == 1; });
  EXPECT_EQ(first.at("Connections").to_number<int>(), 1);
  // A header of board 9 moves the connection over to it.
  ASSERT_TRUE(sendAll(fd.get(), frameHeader(9, 32)));
  auto moved = boardOnceReady(
      9, [](const json::object& b) { return b.at("Connections").to_number<int>() == 1; });
  EXPECT_EQ(moved.at("Connections").to_number<int>(), 1) << moved;
  // Board 9 was already seen with the connection, so board 7 must have given it up by now;
  // otherwise one connection would count twice.
  EXPECT_EQ(boardOnceReady(7, [](const json::object&) { return true; }).at("Connections"), 0);
  fd.reset();
  auto ended = boardOnceReady(
      9, [](const json::object& b) { return b.at("Connections").to_number<int>() == 0; });
  EXPECT_EQ(ended.at("Connections").to_number<int>(), 0) << ended;
  // Closing must lower the count of board 9 alone. Board 7 had already been reduced when the
  // connection moved and must not be reduced again.
  EXPECT_EQ(boardOnceReady(7, [](const json::object&) { return true; }).at("Connections"), 0);
}

// A board's readings, connections and failures, and the boards changed since a poll: what the
// administration page asks for once it has the rest.
TEST_F(statusRoutes, historyOfABoard) {
  auto history = [this](const std::string& id, const std::string& query = "") {
    handlerRequest r;
    r.Target = "/admin/board/" + id + "/history" + query;
    r.Params = {{"id", id}};
    r.Cookies = {loginCookie("admin")};
    return call(serveHistory, r, true);
  };
  EXPECT_EQ(history("abc").Status, 406);
  EXPECT_EQ(history("8").Body, "Not found");
  EXPECT_EQ(history("7", "?since=x").Body, "Invalid since");
  // The process's history outlives a test: numbers go on from where an earlier test left them.
  const auto empty = history("7").json();
  const auto base = empty.at("Next").to_number<int>();
  EXPECT_EQ(serialize(empty), R"({"ID":7,"From":)" + std::to_string(base) + R"(,"Next":)" +
                                  std::to_string(base) +
                                  R"(,"Readings":[],"Connections":[],"Failures":[]})");

  auto board7 = connectTcp("127.0.0.1", port);
  ASSERT_TRUE(board7);
  const std::string from7 = localAddress(board7.get());
  for (std::uint32_t acc : {10u, 20u, 513u})
    ASSERT_TRUE(sendAll(board7.get(), buildFrame(7, key7, boardPlaintext(acc, acc == 20))));
  boardOnceReady(7, [](const json::object& b) { return b.at("Frames").to_number<int>() == 3; });
  auto all = history("7").json().as_object();
  EXPECT_EQ(all.at("From").to_number<int>(), base);
  EXPECT_EQ(all.at("Next").to_number<int>(), base + 3);
  const auto& readings = all.at("Readings").as_array();
  ASSERT_EQ(readings.size(), 3u);
  EXPECT_EQ(readings[1].at("Acc").to_number<int>(), 20);
  EXPECT_EQ(readings[1].at("Light").as_bool(), true);
  EXPECT_EQ(readings[2].at("Light").as_bool(), false);
  const auto latest = boardOnceReady(7, [](const json::object&) { return true; });
  EXPECT_EQ(parseRFC3339(readings[2].at("Stamp").as_string())->Seconds,
            parseRFC3339(latest.at("Reading").at("Stamp").as_string())->Seconds);
  auto fresh = history("7", "?since=" + std::to_string(base + 2)).json();
  ASSERT_EQ(fresh.at("Readings").as_array().size(), 1u);
  EXPECT_EQ(fresh.at("Readings").at(0).at("Acc").to_number<int>(), 513);
  auto recent = [this](const std::string& query) {
    handlerRequest r;
    r.Target = "/admin/boards/recent?" + query;
    r.Cookies = {loginCookie("admin")};
    return call(serveRecent, r, true);
  };
  EXPECT_EQ(recent("ids=7,9,8&points=2").Body,
            R"({"boards":[{"ID":7,"Next":)" + std::to_string(base + 3) +
                R"(,"Acc":[20,513]},{"ID":9,"Next":0,"Acc":[]}]})" + "\n")
      << "the newest, oldest first; an unregistered ID left out";
  for (const char* bad : {"ids=7,x", "ids=7,,9", "ids=7&points=0", "ids=7&points=1001"})
    EXPECT_EQ(recent(bad).Status, 406) << bad;
  const auto& open = all.at("Connections").at(0);
  EXPECT_EQ(open.at("Address").as_string(), from7);
  EXPECT_TRUE(open.at("Closed").is_null());

  ASSERT_TRUE(sendAll(board7.get(), frameHeader(7, 33) + std::string(33, 'x')));
  board7.reset();
  boardOnceReady(7, [](const json::object& b) { return b.at("Failure").is_object(); });
  auto after = history("7").json();
  const auto& closed = after.at("Connections").at(0);
  EXPECT_FALSE(closed.at("Closed").is_null());
  EXPECT_EQ(closed.at("Failure").as_string(),
            "ciphertext of 17 bytes is not a whole number of blocks");
  EXPECT_EQ(after.at("Failures").at(0).at("Text"), closed.at("Failure"));
  EXPECT_EQ(after.at("Readings").as_array().size(), 3u) << "a failed frame adds no reading";
}

TEST_F(statusRoutes, boardsSinceAPollAnswerOnlyWhatChanged) {
  auto since = [this](const std::string& n) {
    handlerRequest r;
    r.Target = "/admin/boards?since=" + n;
    r.Cookies = {loginCookie("admin")};
    return call(serveBoards, r, true);
  };
  EXPECT_EQ(since("-1").Status, 406);
  auto first = since("0").json();
  ASSERT_EQ(first.at("boards").as_array().size(), 2u) << "0 asks for every board";
  const auto generation = first.at("generation").to_number<std::uint64_t>();
  const auto registry = first.at("registry").to_number<std::uint64_t>();
  const std::string quiet = since(std::to_string(generation)).Body;
  EXPECT_EQ(quiet, R"({"generation":)" + std::to_string(generation) + R"(,"registry":)" +
                       std::to_string(registry) + R"(,"boards":[]})" + "\n");
  EXPECT_EQ(since(std::to_string(generation + 1000)).json().at("boards").as_array().size(), 2u)
      << "a number this run never gave: every board";

  auto board9 = connectTcp("127.0.0.1", port);
  ASSERT_TRUE(board9);
  // Board 9's key fits no AES size: its frame fails, but its LastSeen moved, and that shows.
  ASSERT_TRUE(sendAll(board9.get(), frameHeader(9, 32) + std::string(32, 'y')));
  json::value changed;
  for (int i = 0; i < 500; ++i) {
    changed = since(std::to_string(generation)).json();
    if (!changed.at("boards").as_array().empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  const auto& boards = changed.at("boards").as_array();
  ASSERT_EQ(boards.size(), 1u) << changed;
  EXPECT_EQ(boards[0].at("ID").to_number<int>(), 9);
  EXPECT_GT(changed.at("generation").to_number<std::uint64_t>(), generation);
  EXPECT_EQ(changed.at("registry").to_number<std::uint64_t>(), registry)
      << "frames do not change the registry";
}

// A board alone can keep millions of readings; one answer holds the newest of them, and says
// where they start.
TEST_F(statusRoutes, aHistoryAnswerHoldsTheNewestReadingsWithinItsLimit) {
  std::uint64_t next = 0;
  {
    stateHold hold;
    for (std::uint32_t n = 0; n < historyAnswerLimit + 5; ++n)
      readingHistory().add(9, 1700000000000000000 + std::int64_t{n} * 1000000, n, false);
    next = readingHistory().since(9, 0).Next;
  }
  handlerRequest r;
  r.Target = "/admin/board/9/history";
  r.Params = {{"id", "9"}};
  r.Cookies = {loginCookie("admin")};
  const auto answer = call(serveHistory, r, true).json();
  EXPECT_EQ(answer.at("Next").to_number<std::uint64_t>(), next);
  EXPECT_EQ(answer.at("From").to_number<std::uint64_t>(), next - historyAnswerLimit);
  const auto& readings = answer.at("Readings").as_array();
  ASSERT_EQ(readings.size(), historyAnswerLimit);
  EXPECT_EQ(readings.back().at("Acc").to_number<std::uint32_t>(), historyAnswerLimit + 4);
}

}  // namespace
