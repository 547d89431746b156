#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "server/config/password.h"
#include "server/interface/admin.h"
#include "server/interface/login.h"
#include "server/server/eventlog.h"
#include "server/server/framecounters.h"
#include "server/utils/encoding.h"
#include "server/utils/json.h"
#include "server/utils/text.h"
#include "tests/interface/admin_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/influx.h"

namespace json = boost::json;

namespace {

constexpr const char* sentinel = "not written";

class adminHandlers : public adminFixture {
 protected:
  // Runs a handler as the logged-in "admin", with config.json replaced by a sentinel first so
  // that the answer tells whether the file was written.
  struct outcome {
    handlerAnswer answer;
    bool written;
  };
  outcome run(const webHandler& handler, http::verb method, std::string form,
              std::map<std::string, std::string, std::less<>> params = {}) {
    std::ofstream(dir.file("config.json"), std::ios::trunc) << sentinel;
    handlerRequest r;
    r.Method = method;
    r.Form = std::move(form);
    r.Params = std::move(params);
    // Made anew for each request, so the fingerprint comes from the current hash even after an
    // earlier request changed the password.
    r.Cookies = {loginCookie("admin")};
    outcome out{call(handler, r, true), false};
    out.written = configText() != sentinel;
    return out;
  }
  // No router checks the verb here, so tests also fetch views with it, passing serveConfig or
  // serveLogs and an empty form.
  outcome postForm(const webHandler& handler, std::string form) {
    return run(handler, http::verb::post, std::move(form));
  }
  // The comparison is exact, so "Bob_1" is not found when the view lists "bob_1".
  static bool lists(const json::value& view, std::string_view name) {
    for (const auto& a : view.at("admins").as_array())
      if (a.as_string() == name) return true;
    return false;
  }
  // Returns a copy, because callers pass temporary views that are gone at the end of the
  // expression.
  static std::optional<json::object> board(const json::value& view, std::int64_t id) {
    for (const auto& b : view.at("boards").as_array())
      if (b.at("ID").to_number<std::int64_t>() == id) return b.as_object();
    return std::nullopt;
  }
  // Looks at the account in memory, not in the file; a missing account counts as a mismatch.
  bool passwordIs(const std::string& name, std::string_view password) {
    stateHold hold;
    auto it = config.Admins.find(name);
    return it != config.Admins.end() && checkPassword(it->second, password);
  }
  // Puts a board straight into config without saving, replacing one with the same id. KEY16 is
  // computed before key is moved away.
  void addBoard(std::uint16_t id, std::string key) {
    stateHold hold;
    configChanged();
    auto b = std::make_shared<configBoard>();
    b->ID = id;
    b->KEY16 = hexEncode(key);
    b->KEY = std::move(key);
    // A recognisable time, so that a test can see whether a key change leaves LastSeen alone.
    b->LastSeen = localAt(1234567890);
    config.Boards[id] = std::move(b);
  }
};

struct formRow {
  const char* name;
  std::string form;
  int status;
  std::string message;  // the plain-text answer; empty for a JSON view
};

// Status 200 demands a JSON view and a rewritten file; any other status demands the exact message
// and an untouched file.
void expectRow(const formRow& r, const handlerAnswer& answer, bool written) {
  EXPECT_EQ(answer.Status, r.status) << r.name;
  if (r.status == 200) {
    EXPECT_EQ(answer.ContentType, "application/json; charset=UTF-8") << r.name;
    EXPECT_TRUE(written) << r.name << ": a change is saved at once";
  } else {
    EXPECT_EQ(answer.Body, r.message) << r.name;
    EXPECT_EQ(answer.ContentType, "text/plain; charset=UTF-8") << r.name;
    EXPECT_FALSE(written) << r.name << ": a refused request must not touch the file";
  }
}

TEST_F(adminHandlers, PostUserAnswers) {
  const std::string invalid = "Invalid username. Allowed symbols: a-z 0-9 _";
  // The form decoder turns "+" into a blank and %E2%84%AA into U+212A, whose lower-case form is
  // the ASCII letter k. The row "a-b" has neither a valid name nor a password, so its message
  // shows which check comes first.
  const formRow rows[] = {
      {"new account, name lower-cased", "username=Bob_1&password=pw", 200, ""},
      {"kelvin sign lower-cases to k", "username=%E2%84%AA&password=pw", 200, ""},
      {"digits and underscore", "username=_9_&password=pw", 200, ""},
      {"blank", "username=a+b&password=pw", 406, invalid},
      {"hyphen", "username=a-b&password=pw", 406, invalid},
      {"dot", "username=a.b&password=pw", 406, invalid},
      {"non-ascii letter", "username=j%C3%B6rg&password=pw", 406, invalid},
      {"invalid utf-8", "username=ab%FF&password=pw", 406, invalid},
      {"empty name", "username=&password=pw", 406, invalid},
      {"name checked before password", "username=a-b", 406, invalid},
      {"new account without password", "username=carol", 406, "No password"},
      {"existing account without password", "username=bob", 200, ""},
      {"another's password", "username=bob&password=new", 406, "Can't change other user passwords"},
      {"another's password, upper-case name", "username=BOB&password=new", 406,
       "Can't change other user passwords"},
  };
  for (const auto& r : rows) {
    auto [answer, written] = postForm(postUser, r.form);
    expectRow(r, answer, written);
  }
  // Read after the loop, so it shows the sum of the rows: the accepted names in lower case, and no
  // "carol", whose request was refused.
  auto view = postForm(serveConfig, "").answer.json();
  EXPECT_TRUE(lists(view, "bob_1"));
  EXPECT_TRUE(lists(view, "k"));
  EXPECT_FALSE(lists(view, "Bob_1"));
  EXPECT_FALSE(lists(view, "carol"));
  // One row for bob was accepted without a password and two with a password were refused, so the
  // hash from SetUp must still hold.
  EXPECT_TRUE(passwordIs("bob", "bobpw"));
  EXPECT_TRUE(passwordIs("bob_1", "pw"));
  EXPECT_EQ(configText().find("\"hash\":\"$2"), std::string::npos) << "hashes are base64";
}

TEST_F(adminHandlers, OwnPasswordChangeNeedsTheNewPasswordToLogIn) {
  const std::string longPassword(80, 'x');
  ASSERT_EQ(postForm(postUser, "username=admin&password=" + longPassword).answer.Status, 200);
  EXPECT_FALSE(passwordIs("admin", "adminpw"));
  EXPECT_TRUE(passwordIs("admin", longPassword));
  EXPECT_TRUE(passwordIs("admin", longPassword.substr(0, 72))) << "bcrypt reads 72 bytes";

  // These calls are unguarded and carry no cookie, as from a client that has not logged in yet.
  handlerRequest login;
  login.Method = http::verb::post;
  login.Form = "username=admin&password=adminpw";
  // A refused login also answers 200, so the status to look for on success is the 307 redirect
  // below.
  EXPECT_EQ(call(postLogin, login).Status, 200) << "old password refused";
  login.Form = "username=admin&password=" + longPassword;
  EXPECT_EQ(call(postLogin, login).Status, 307);
}

// Tries both ways to a new hash, changing an existing account and creating one; neither may leave
// a trace in config. The cost is global, and TearDown puts it back.
TEST_F(adminHandlers, HashFailureIsReported) {
  // A cost bcrypt refuses makes newPassword fail the way a broken random source would.
  passwordCost = 99;
  stdoutCapture out;
  auto [answer, written] = postForm(postUser, "username=admin&password=new");
  EXPECT_EQ(answer.Status, 406);
  EXPECT_EQ(answer.Body, "Failed to hash");
  EXPECT_FALSE(written);
  EXPECT_NE(out.text().find("Failed hash password "), std::string::npos);
  // A bcrypt hash records its own cost, so the old one can be checked while passwordCost is
  // unusable.
  EXPECT_TRUE(passwordIs("admin", "adminpw"));
  EXPECT_EQ(postForm(postUser, "username=dave&password=new").answer.Body, "Failed to hash");
  stateHold hold;
  EXPECT_FALSE(config.Admins.contains("dave"));
}

TEST_F(adminHandlers, PostBoardAnswers) {
  const std::string key128(32, 'a');
  // Checks run in the order id, key size, hex digits, key length. 30 digits decode to 15 bytes and
  // fail on length, while 31 digits cannot form whole bytes and fail as hex. Blanks around the key
  // are trimmed, but a tab is not. Leading zeros are accepted in both numbers: 0128 is 128 and
  // 00000 is board 0.
  const formRow rows[] = {
      {"id 65536", "id=65536&keysize=128", 406, "Invalid ID"},
      {"id -1", "id=-1&keysize=128", 406, "Invalid ID"},
      {"id 0x10", "id=0x10&keysize=128", 406, "Invalid ID"},
      {"id empty", "id=&keysize=128", 406, "Invalid ID"},
      {"id with blank", "id=+1&keysize=128", 406, "Invalid ID"},
      {"id before keysize", "id=x&keysize=64", 406, "Invalid ID"},
      {"keysize 64, empty key", "id=1&keysize=64", 406, "Invalid key size"},
      {"keysize 512", "id=1&keysize=512&key=" + key128, 406, "Invalid key size"},
      {"keysize missing", "id=1", 406, "Invalid key size"},
      {"keysize 0128", "id=1&keysize=0128&key=" + key128, 200, ""},
      {"30 digits", "id=2&keysize=128&key=" + std::string(30, 'a'), 406,
       "Key does not match key size"},
      {"31 digits", "id=2&keysize=128&key=" + std::string(31, 'a'), 406, "Key is not base 16"},
      {"tab around", "id=2&keysize=128&key=%09" + key128, 406, "Key is not base 16"},
      {"not hex", "id=2&keysize=128&key=" + std::string(30, 'a') + "zz", 406, "Key is not base 16"},
      {"16 bytes for 256", "id=2&keysize=256&key=" + key128, 406, "Key does not match key size"},
      {"spaces around", "id=2&keysize=128&key=++" + key128 + "+", 200, ""},
      {"id 0, leading zeros", "id=00000&keysize=192", 200, ""},
      {"upper-case hex", "id=3&keysize=128&key=" + std::string(32, 'F'), 200, ""},
  };
  for (const auto& r : rows) {
    auto [answer, written] = postForm(postBoard, r.form);
    expectRow(r, answer, written);
  }
  auto view = postForm(serveConfig, "").answer.json();
  ASSERT_TRUE(board(view, 0));
  // The row for board 0 sent no key: 192 bits make 24 random bytes, shown as 48 hex digits.
  EXPECT_EQ(board(view, 0)->at("KEY16").as_string().size(), 48u);
  // Sent as upper-case F, so KEY16 is written anew from the decoded key and not copied from the
  // form.
  EXPECT_EQ(board(view, 3)->at("KEY16").as_string(), std::string(32, 'f'));
  EXPECT_EQ(board(view, 2)->at("KEY16").as_string(), key128);
  // Cut to 16 bits, the refused id -1 would have become 65535.
  EXPECT_FALSE(board(view, 65535));
}

TEST_F(adminHandlers, NewBoardWithoutKeyGetsARandomOne) {
  for (auto [id, bits] : {std::pair{10, 128}, std::pair{11, 192}, std::pair{12, 256}}) {
    auto answer = postForm(postBoard, "id=" + std::to_string(id) +
                                          "&keysize=" + std::to_string(bits) + "&key=")
                      .answer;
    ASSERT_EQ(answer.Status, 200);
    auto b = board(answer.json(), id);
    ASSERT_TRUE(b);
    auto key = base64Decode(b->at("KEY").as_string());
    ASSERT_TRUE(key);
    // 128, 192 and 256 bits give 16, 24 and 32 bytes.
    EXPECT_EQ(key->size(), static_cast<std::size_t>(bits / 8));
    // KEY and KEY16 must be the same bytes, once in base64 and once in hex.
    EXPECT_EQ(b->at("KEY16").as_string(), hexEncode(*key));
    EXPECT_NE(*key, std::string(bits / 8, '\0'));
    auto seen = parseRFC3339(b->at("LastSeen").as_string());
    ASSERT_TRUE(seen);
    // A new board starts with LastSeen at the Unix epoch, in the local offset valid at that
    // moment.
    EXPECT_EQ(seen->Seconds, 0);
    EXPECT_EQ(seen->Offset, localAt(0).Offset);
  }
  // Boards 10 and 13 both have 128-bit keys, so a difference lies in the bytes and not in the
  // length.
  auto first = board(postForm(serveConfig, "").answer.json(), 10)->at("KEY16");
  postForm(postBoard, "id=13&keysize=128");
  EXPECT_NE(board(postForm(serveConfig, "").answer.json(), 13)->at("KEY16"), first);
}

TEST_F(adminHandlers, ExistingBoardKeepsOrChangesItsKey) {
  const std::string old(16, '\x11');
  // 16 bytes, a 128-bit key. The first request names 256 bits but sends no key, so the old one
  // stays and is not measured against the new size.
  addBoard(7, old);
  auto keep = postForm(postBoard, "id=7&keysize=256&key=");
  ASSERT_EQ(keep.answer.Status, 200);
  EXPECT_TRUE(keep.written) << "an unchanged board is saved all the same";
  EXPECT_EQ(board(keep.answer.json(), 7)->at("KEY16").as_string(), hexEncode(old));
  // The key size is checked even when no key is sent and the old one would be kept.
  EXPECT_EQ(postForm(postBoard, "id=7&keysize=64").answer.Body, "Invalid key size");

  // 64 hex digits make 32 bytes, each 0xbb, which matches the 256 bits asked for.
  auto change = postForm(postBoard, "id=7&keysize=256&key=" + std::string(64, 'b'));
  ASSERT_EQ(change.answer.Status, 200);
  auto b = board(change.answer.json(), 7);
  EXPECT_EQ(b->at("KEY16").as_string(), std::string(64, 'b'));
  EXPECT_EQ(*base64Decode(b->at("KEY").as_string()), std::string(32, '\xbb'));
  // The time set by addBoard survives the key change.
  EXPECT_EQ(parseRFC3339(b->at("LastSeen").as_string())->Seconds, 1234567890);
  EXPECT_EQ(b->at("ID").to_number<int>(), 7);
}

// A board's frames are sealed when the form says so; a counter accepted for it goes with a new
// key, its deletion, or an administrator's reset, each with a line naming who did it.
TEST_F(adminHandlers, SealedSettingAndFrameCounterFollowTheBoard) {
  const std::string key(32, 'a');
  const formRow rows[] = {
      {"not a truth value", "id=7&keysize=128&sealed=on&key=" + key, 406,
       "Sealed is not true or false"},
      {"a new board, sealed", "id=7&keysize=128&sealed=true&key=" + key, 200, ""},
      {"a new board without the field is plain", "id=8&keysize=128&key=" + key, 200, ""},
      {"the setting stays when the field is empty", "id=7&keysize=128&sealed=", 200, ""},
      {"switched on for a registered board", "id=8&keysize=128&sealed=true", 200, ""},
      {"and off", "id=8&keysize=128&sealed=false", 200, ""},
  };
  std::string printed;
  for (const auto& r : rows) {
    stdoutCapture out;
    auto [answer, written] = postForm(postBoard, r.form);
    printed += out.text();
    expectRow(r, answer, written);
  }
  EXPECT_NE(configText().find(R"("Sealed":true)"), std::string::npos);
  auto view = postForm(serveConfig, "").answer.json();
  EXPECT_TRUE(board(view, 7)->at("Sealed").as_bool());
  EXPECT_FALSE(board(view, 8)->at("Sealed").as_bool());
  EXPECT_NE(printed.find("Board 8 set to sealed frames by admin\n"), std::string::npos);
  EXPECT_NE(printed.find("Board 8 set to plain (forgeable) frames by admin\n"), std::string::npos);

  struct counterRow {
    const char* name;
    std::function<handlerAnswer()> change;
    int status;
    bool counterKept;
  };
  auto post = [this](std::string form) {
    return [this, form] { return postForm(postBoard, form).answer; };
  };
  auto reset = [this](std::string id) {
    return [this, id] { return run(resetBoardCounter, http::verb::post, "", {{"id", id}}).answer; };
  };
  const counterRow changes[] = {
      {"the same key again", post("id=7&keysize=128&key=" + key), 200, true},
      {"switched off and on", post("id=7&keysize=128&sealed=false"), 200, true},
      {"reset of an unregistered board", reset("9"), 404, true},
      {"reset of no ID", reset("x"), 406, true},
      {"a new key", post("id=7&keysize=128&key=" + std::string(32, 'b')), 200, false},
      {"reset", reset("7"), 200, false},
      {"deleted",
       [this] {
         return run(deleteBoard, http::verb::delete_, "", {{"id", "7"}}).answer;
       },
       200, false},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    if (!config.Boards.contains(7)) postForm(postBoard, "id=7&keysize=128&key=" + key);
    boardCounters().reset(7);
    ASSERT_TRUE(boardCounters().accept(7, 41).Accepted);
    stdoutCapture out;
    const int status = c.change().Status;
    printed = out.text();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(boardCounters().highest(7), c.counterKept ? counterValue(41) : std::nullopt);
    EXPECT_EQ(printed.find("Frame counter of board 7 reset by admin\n") != std::string::npos,
              !c.counterKept)
        << printed;
  }
  boardCounters().reset(7);
}

TEST_F(adminHandlers, DeleteAnswers) {
  addBoard(5, std::string(16, 'k'));
  {
    stateHold hold;
    // Logged for the board that is deleted below, to show that its log entries outlive it.
    addServerLog(5, nowLocal(), "frame from 5");
  }
  struct row {
    const char* name;
    webHandler handler;
    std::map<std::string, std::string, std::less<>> params;
    int status;
    std::string message;
  };
  // The order matters: "bob" can be deleted once and is then unknown. Names are not lower-cased
  // here as postUser does, so "BOB" is not found. 65541 is 65536 + 5 and would hit the registered
  // board 5 if it were cut to 16 bits, whereas "05" does mean board 5.
  const row rows[] = {
      {"yourself", deleteUser, {{"name", "admin"}}, 406, "Can't delete yourself"},
      {"unknown account", deleteUser, {{"name", "carol"}}, 404, "Not found"},
      {"upper-case form of an account", deleteUser, {{"name", "BOB"}}, 404, "Not found"},
      {"account", deleteUser, {{"name", "bob"}}, 200, ""},
      {"account again", deleteUser, {{"name", "bob"}}, 404, "Not found"},
      {"board id not a number", deleteBoard, {{"id", "abc"}}, 406, "Invalid ID"},
      {"board id out of range", deleteBoard, {{"id", "65541"}}, 406, "Invalid ID"},
      {"unregistered board", deleteBoard, {{"id", "6"}}, 404, "Not found"},
      {"board, leading zero", deleteBoard, {{"id", "05"}}, 200, ""},
  };
  for (const auto& r : rows) {
    auto [answer, written] = run(r.handler, http::verb::delete_, "", r.params);
    expectRow({r.name, "", r.status, r.message}, answer, written);
  }
  auto view = postForm(serveConfig, "").answer.json();
  EXPECT_FALSE(lists(view, "bob"));
  EXPECT_TRUE(lists(view, "admin"));
  EXPECT_TRUE(view.at("boards").as_array().empty());
  auto logs = postForm(serveLogs, "").answer.json();
  // Index 0 is the newest entry, so this also shows that the deletions logged nothing after it.
  EXPECT_EQ(logs.as_array().at(0).at("log").as_string(), "frame from 5");
}

TEST_F(adminHandlers, ViewsAnswerWithoutChanging) {
  auto config = run(serveConfig, http::verb::get, "");
  EXPECT_FALSE(config.written);
  // Compares everything from the boards list to the end, including the final newline. If "boards"
  // were absent, find would give npos and substr would throw, failing the test too.
  EXPECT_EQ(config.answer.Body.substr(config.answer.Body.find("\"boards\"")), "\"boards\":[]}\n");
  auto logs = run(serveLogs, http::verb::get, "");
  EXPECT_FALSE(logs.written);
  EXPECT_EQ(logs.answer.Status, 200);
  // The start entry is the oldest and stands last, since the list runs from newest to oldest.
  EXPECT_EQ(logs.answer.json().as_array().back().at("log").as_string(), "Server started...");
}

// The views are answered from a copy kept between requests on a network thread: every kind of
// change must show in the next answer on that thread, in both layouts.
TEST_F(adminHandlers, ViewsFollowEveryChange) {
  // Run on the test's own thread, so that successive answers share the copy kept there. runHandler
  // starts a new thread for each call and would begin with no copy each time.
  boost::asio::io_context io;
  auto answer = [&](const webHandler& handler, bool pretty) {
    http::request<http::string_body> req(http::verb::get, pretty ? "/a?pretty" : "/a", 11);
    webContext ctx(req);
    boost::asio::co_spawn(io, handler(ctx), boost::asio::detached);
    // run() leaves the context stopped once its work is done; without restart() the next run()
    // would return at once and the body would stay empty.
    io.restart();
    io.run();
    return ctx.Response.body();
  };
  auto board = [](std::uint16_t id) -> configBoard& { return *config.Boards.at(id); };
  // Applied one after another, so "board added" must precede the rows that edit board 5. Several
  // rows keep something constant that a careless comparison might rely on: the number of accounts,
  // the text of a log entry, or its text and stamp together.
  const struct {
    const char* name;
    std::function<void()> apply;
  } changes[] = {
      {"nothing", [] {}},
      {"board added",
       [] {
         auto b = std::make_shared<configBoard>();
         b->ID = 5;
         b->KEY16 = "00";
         config.Boards.emplace(5, std::move(b));
       }},
      {"board seen", [&] { board(5).LastSeen.Nanos = 1; }},
      {"key replaced in place", [&] { board(5).KEY = std::string(16, 'k'); }},
      {"hex key replaced in place", [&] { board(5).KEY16 = "01"; }},
      {"account replaced by one of the same count",
       [] {
         config.Admins.erase("bob");
         config.Admins.emplace("carol", configAdmin{"carol", std::nullopt});
       }},
      {"board removed", [] { config.Boards.erase(5); }},
      {"log entry",
       [] {
         addServerLog(5, {1704164645, 0, 0}, "frame");
       }},
      {"same text, later stamp",
       [] {
         addServerLog(5, {1704164646, 0, 0}, "frame");
       }},
      {"same text and stamp, other board",
       [] {
         addServerLog(6, {1704164646, 0, 0}, "frame");
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    // First index: 0 for the config view, 1 for the logs. Second: 0 for compact, 1 for indented.
    std::string want[2][2];
    {
      stateHold hold;
      c.apply();
      configChanged();
      for (bool pretty : {false, true}) {
        // Built from the state itself and not through the handler, so a stale copy cannot slip
        // into the expectation. The handlers end their answer with a newline, which the writers
        // leave out.
        want[0][pretty] = userConfigJson(genConfig(), pretty) + "\n";
        want[1][pretty] = serverLogsJson(serverLogs, pretty) + "\n";
      }
    }
    // Both layouts are requested after each change, so a copy refreshed for one but not for the
    // other is noticed.
    for (bool pretty : {false, true}) {
      EXPECT_EQ(answer(serveConfig, pretty), want[0][pretty]);
      EXPECT_EQ(answer(serveLogs, pretty), want[1][pretty]);
    }
  }
}

// Many rows in one request: each is checked and applied as POST /admin/board would, the file is
// written once, and every row gets its own answer, in order, with its line.
TEST_F(adminHandlers, PostBoardsAnswersEachRowAndSavesOnce) {
  addBoard(7, std::string(16, '\x07'));
  const std::string key(32, 'a');
  const std::string csv =
      "ID,keysize,key,sealed\r\n"
      "20,128,\r\n"
      "21,128," +
      key +
      ",true\n"
      "\n"
      "22,64,\n"
      "1,128\n"
      "23,128,,,extra\n"
      "7,128," +
      key +
      "\n"
      "7,128," +
      key +
      ",\n"
      "7,128,,maybe\n"
      "7,128,,true\n";
  stdoutCapture out;
  auto [answer, written] = postForm(postBoards, "rows=" + queryEscape(csv));
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_TRUE(written);
  const auto body = answer.json();
  EXPECT_TRUE(body.at("registry").is_int64());
  const struct {
    int line;
    int status;
    std::string said;  // the Result of a 200, the Message of a 406
  } want[] = {
      {2, 200, "registered"},
      {3, 200, "registered"},
      {5, 406, "Invalid key size"},
      {6, 406, "Expected id,keysize,key,sealed"},
      {7, 406, "Expected id,keysize,key,sealed"},
      {8, 200, "changed"},
      {9, 200, "unchanged"},
      {10, 406, "Sealed is not true or false"},
      {11, 200, "changed"},
  };
  const auto& rows = body.at("rows").as_array();
  ASSERT_EQ(rows.size(), std::size(want));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].line);
    const auto& row = rows[i].as_object();
    EXPECT_EQ(row.at("Line").to_number<int>(), want[i].line);
    EXPECT_EQ(row.at("Status").to_number<int>(), want[i].status);
    EXPECT_EQ(row.at(want[i].status == 200 ? "Result" : "Message").as_string(), want[i].said);
  }
  const auto view = postForm(serveConfig, "").answer.json();
  EXPECT_EQ(board(view, 20)->at("KEY16").as_string().size(), 32u);
  EXPECT_EQ(board(view, 21)->at("Sealed").as_bool(), true);
  EXPECT_EQ(board(view, 7)->at("KEY16").as_string(), key);
  EXPECT_EQ(board(view, 7)->at("Sealed").as_bool(), true);
  EXPECT_FALSE(board(view, 22));
  EXPECT_NE(out.text().find("Board 7 set to sealed frames by admin"), std::string::npos);

  const std::string tooMany(boardRowsLimit + 1, '\n');
  std::string many;
  for (std::size_t i = 0; i <= boardRowsLimit; ++i) many += "1,128,\n";
  auto refused = postForm(postBoards, "rows=" + queryEscape(many));
  EXPECT_EQ(refused.answer.Status, 413);
  EXPECT_FALSE(refused.written);
  auto none = postForm(postBoards, "rows=" + queryEscape(tooMany));
  EXPECT_EQ(none.answer.Status, 200) << "blank lines are no rows";
  EXPECT_EQ(none.answer.json().at("rows").as_array().size(), 0u);
}

TEST_F(adminHandlers, LogsSinceAPollAreTheEntriesAddedAfterIt) {
  std::uint64_t generation = 0;
  {
    stateHold hold;
    initServerLogs();
    for (int i = 1; i <= 160; ++i)
      addServerLog(7, timeStamp{i}, "ACC: " + std::to_string(i) + ", LIGHT: true");
    generation = serverLogsGeneration();
  }
  auto logsSince = [&](std::uint64_t n) {
    handlerRequest r;
    r.Target = "/admin/logs?since=" + std::to_string(n);
    r.Cookies = {loginCookie("admin")};
    return call(serveLogs, r, true).json();
  };
  const struct {
    const char* name;
    std::uint64_t since;
    std::size_t entries;
  } cases[] = {
      {"two new", generation - 2, 2},
      {"none new", generation, 0},
      {"more new than kept", generation - 155, serverLogsLimit},
      {"a number of another run", generation + 5, serverLogsLimit},
  };
  for (const auto& c : cases) {
    const auto answer = logsSince(c.since);
    EXPECT_EQ(answer.at("generation").to_number<std::uint64_t>(), generation) << c.name;
    const auto& logs = answer.at("logs").as_array();
    ASSERT_EQ(logs.size(), c.entries) << c.name;
    if (!logs.empty()) {
      EXPECT_EQ(logs[0].at("log").as_string(), "ACC: 160, LIGHT: true") << c.name;
    }
  }
}

TEST_F(adminHandlers, FailedSaveUndoesTheChange) {
  addBoard(7, std::string(16, '\x07'));
  struct row {
    const char* name;
    webHandler handler;
    http::verb method;
    std::string form;
    std::map<std::string, std::string, std::less<>> params;
  };
  const row rows[] = {
      {"new account", postUser, http::verb::post, "username=carol&password=pw", {}},
      {"own password", postUser, http::verb::post, "username=admin&password=new", {}},
      {"existing account, no password", postUser, http::verb::post, "username=bob", {}},
      {"new board", postBoard, http::verb::post, "id=8&keysize=128", {}},
      {"board key",
       postBoard,
       http::verb::post,
       "id=7&keysize=192&key=" + std::string(48, 'c'),
       {}},
      {"delete account", deleteUser, http::verb::delete_, "", {{"name", "bob"}}},
      {"delete board", deleteBoard, http::verb::delete_, "", {{"id", "7"}}},
      {"rows: a new board and a key",
       postBoards,
       http::verb::post,
       "rows=" + queryEscape("8,128,\n7,192," + std::string(48, 'c') + ",true\n"),
       {}},
  };
  auto snapshot = [] {
    stateHold hold;
    std::map<std::uint16_t, configBoard> boards;
    for (const auto& [id, b] : config.Boards) boards.emplace(id, *b);
    return std::pair{config.Admins, boards};
  };
  // rename() cannot put a file where a directory is, whoever runs the test.
  std::filesystem::remove(dir.file("config.json"));
  std::filesystem::create_directory(dir.file("config.json"));
  for (const auto& r : rows) {
    auto before = snapshot();
    stdoutCapture out;
    handlerRequest req;
    req.Method = r.method;
    req.Form = r.form;
    req.Params = r.params;
    req.Cookies = {loginCookie("admin")};
    auto answer = call(r.handler, req, true);
    EXPECT_EQ(answer.Status, 500) << r.name;
    EXPECT_EQ(answer.Body, "Failed to save config") << r.name;
    EXPECT_NE(out.text().find("Failed to write config"), std::string::npos) << r.name;
    EXPECT_TRUE(snapshot() == before) << r.name;
  }
  EXPECT_TRUE(passwordIs("admin", "adminpw"));
}

TEST(adminView, JsonFormOfBoards) {
  userConfig view;
  configBoard keyless;
  keyless.ID = 9;
  keyless.KEY16 = "";
  configBoard keyed;
  keyed.ID = 65535;
  keyed.KEY = std::string("\x00\xff", 2);
  keyed.KEY16 = "00ff";
  keyed.LastSeen = timeStamp{0, 500000000, 7200};
  keyed.Sealed = true;
  view.Boards = {keyless, keyed};
  EXPECT_EQ(userConfigJson(view),
            "{\"admins\":[],\"boards\":["
            "{\"ID\":9,\"KEY\":null,\"KEY16\":\"\",\"LastSeen\":\"0001-01-01T00:00:00Z\","
            "\"Sealed\":false},"
            "{\"ID\":65535,\"KEY\":\"AP8=\",\"KEY16\":\"00ff\","
            "\"LastSeen\":\"1970-01-01T02:00:00.5+02:00\",\"Sealed\":true}]}");
  EXPECT_EQ(userConfigJson({}), "{\"admins\":[],\"boards\":[]}");
}

// The view is written as text, not as a tree: its indented form must be the layout every other
// answer gets from jsonWrite, empty lists included.
TEST(adminView, PrettyFormIsTheCommonLayout) {
  userConfig view;
  // The "<" makes both writers agree on how this character is written too.
  view.Admins = {"admin", "b<b"};
  configBoard keyed;
  keyed.ID = 3;
  keyed.KEY = std::string(16, '\x7f');
  keyed.KEY16 = std::string(32, 'f');
  configBoard keyless;
  keyless.ID = 4;
  view.Boards = {keyed, keyless};
  for (const userConfig& v : {view, userConfig{}}) {
    auto compact = userConfigJson(v);
    // The expected layout comes from jsonWrite on the parsed compact text, so the two cannot drift
    // apart unnoticed.
    EXPECT_EQ(userConfigJson(v, true), jsonWrite(boost::json::parse(compact), true)) << compact;
  }
  EXPECT_EQ(userConfigJson({}, true), "{\n  \"admins\": [],\n  \"boards\": []\n}");
}

TEST(adminForm, Parsers) {
  struct idRow {
    std::string text;
    std::optional<std::uint16_t> value;
  };
  // The value counts and not the length: 21 digits with leading zeros are fine, 65536 is one too
  // many. Signs, blanks and digits outside ASCII are refused; the last row is U+0661.
  const idRow ids[] = {{"0", 0},
                       {"65535", 65535},
                       {"000000000000000000007", 7},
                       {"65536", {}},
                       {"99999999999", {}},
                       {"", {}},
                       {"-0", {}},
                       {"+1", {}},
                       {" 1", {}},
                       {"1 ", {}},
                       {"١", {}}};
  for (const auto& r : ids) EXPECT_EQ(parseUint16(r.text), r.value) << r.text;

  struct nameRow {
    std::string text;
    std::optional<std::string> name;
  };
  // Names are lower-cased before the symbols are checked. U+212A becomes k and U+0130 becomes i,
  // so both pass, while U+00C4 stays outside a-z. "a\xff" and the overlong form C0 AF are not
  // valid UTF-8.
  const nameRow names[] = {
      {"Bob_1", "bob_1"}, {"\xE2\x84\xAA", "k"}, {"\xC4\xB0", "i"}, {"ABC", "abc"},
      {"\xC3\x84", {}},   {"a\xff", {}},         {"\xC0\xAF", {}},  {"", {}},
      {"a b", {}}};
  for (const auto& r : names) EXPECT_EQ(adminUsername(r.text), r.name) << r.text;

  EXPECT_EQ(parseHexKey("  0aFf "), std::string("\x0a\xff", 2));
  // Blank input gives an empty key and not a failure, which keeps "no key sent" apart from "not
  // hex".
  EXPECT_EQ(parseHexKey(""), std::string());
  EXPECT_EQ(parseHexKey("   "), std::string());
  EXPECT_FALSE(parseHexKey("\t0a"));
  EXPECT_FALSE(parseHexKey("0a\n"));
}

}  // namespace
