#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/utils/metrics.h"
#include "tests/support/fakehttp.h"
#include "tests/support/influx.h"
#include "tests/support/process.h"
#include "tests/support/sensorgate.h"

namespace {

// The two keys differ in length on purpose of coverage: 16 bytes select AES-128 for board 7, and
// the 24 bytes of key9 select AES-192 for board 9.
const std::string key7 = "0123456789ABCDEF";
const std::string key9 = "fedcba9876543210fedcba98";

std::string influxJson(const influxServer& db) {
  return "{\"domain\":\"" + db.domain() +
         "\",\"database\":\"sensors\",\"username\":\"\",\"password\":\"\"}";
}

sensorgateOptions gatewayFor(const influxServer& db) {
  sensorgateOptions options;
  options.configJson =
      fixtureConfig({{7, key7}, {9, key9}}, {{"admin", testAdminPassword}}, influxJson(db));
  // The runner's own proxy settings must not reach the loopback database.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY"})
    options.env.emplace_back(name, "");
  return options;
}

TEST(SystemForward, FramesOfTwoBoardsBecomePoints) {
  influxServer db;
  ASSERT_TRUE(db.ready()) << db.output();
  // Being declared after db, the gateway is also destroyed before it, so the database outlives its
  // client.
  sensorgateProcess gate(gatewayFor(db));
  ASSERT_TRUE(gate.ready) << gate.output();

  uniqueFd seven = connectTcp("127.0.0.1", 9000);
  uniqueFd nine = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(seven && nine);
  ASSERT_TRUE(sendAll(seven.get(), buildFrame(7, key7, boardPlaintext(513, 1))));
  // Waiting here before board 9 sends fixes the order of the writes; the checks below rely on
  // board 7's point coming first in both measurements.
  ASSERT_TRUE(gate.waitForOutput("ACC: 513, LIGHT: true\n")) << gate.output();
  ASSERT_TRUE(sendAll(nine.get(), buildFrame(9, key9, boardPlaintext(70000, 0))));
  ASSERT_TRUE(gate.waitForOutput("ACC: 70000, LIGHT: false\n")) << gate.output();

  std::vector<influxPoint> acc = db.points("accelerometer");
  std::vector<influxPoint> light = db.points("light");
  ASSERT_EQ(acc.size(), 2u);
  ASSERT_EQ(light.size(), 2u);
  EXPECT_EQ(acc[0].board, "7");
  EXPECT_EQ(acc[0].value, 513);
  EXPECT_EQ(light[0].value, 1);
  EXPECT_EQ(acc[1].board, "9");
  EXPECT_EQ(acc[1].value, 70000);
  EXPECT_EQ(light[1].value, 0);
  // One frame yields an accelerometer point and a light point, and both must carry the same stamp.
  EXPECT_EQ(acc[1].time, light[1].time);
  std::string out = gate.output();
  EXPECT_EQ(countOf(out, "Influx server returned code"), 0u) << out;
  EXPECT_EQ(countOf(out, "Failed send to influx server"), 0u) << out;
}

TEST(SystemForward, StoppedDatabaseIsReportedAndTheBoardGoesOn) {
  influxServer db;
  ASSERT_TRUE(db.ready()) << db.output();
  sensorgateProcess gate(gatewayFor(db));
  ASSERT_TRUE(gate.ready) << gate.output();

  uniqueFd board = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(board);
  ASSERT_TRUE(sendAll(board.get(), buildFrame(7, key7, boardPlaintext(1, 1))));
  ASSERT_TRUE(gate.waitForOutput("ACC: 1, LIGHT: true\n")) << gate.output();
  db.stop();

  // Frames 2 and 3 are sent after the stop, and frame 1 was already handled before it, so exactly
  // two failures are expected below.
  ASSERT_TRUE(sendAll(board.get(), buildFrame(7, key7, boardPlaintext(2, 0))));
  ASSERT_TRUE(gate.waitForOutput("ACC: 2, LIGHT: false\n")) << gate.output();
  ASSERT_TRUE(sendAll(board.get(), buildFrame(7, key7, boardPlaintext(3, 1))));
  ASSERT_TRUE(gate.waitForOutput("ACC: 3, LIGHT: true\n")) << gate.output();

  std::string out = gate.output();
  std::string failure =
      "Failed send to influx server\nPOST http://" + db.domain() + "/write?db=sensors: ";
  EXPECT_EQ(countOf(out, failure), 2u) << out;
  // The failure is printed while the frame is in hand, before its entry text.
  std::size_t reported = out.find(failure);
  EXPECT_LT(reported, out.find("ACC: 2, LIGHT: false\n")) << out;
  EXPECT_GT(reported, out.find("ACC: 1, LIGHT: true\n")) << out;
  EXPECT_FALSE(peerClosed(board.get(), 100ms)) << "the connection stays up";
}

// Many boards at once: their frames share requests, and every point arrives once, each frame's
// two points with the frame's own stamp.
TEST(SystemForward, EveryPointOfSixtyFourBoardsArrivesOnce) {
  influxServer db;
  ASSERT_TRUE(db.ready()) << db.output();
  std::vector<fixtureBoard> boards;
  for (std::uint16_t id = 1; id <= 64; ++id)
    boards.push_back({id, std::string(16, static_cast<char>('a' + id % 26))});
  sensorgateOptions options = gatewayFor(db);
  options.configJson = fixtureConfig(boards, {{"admin", testAdminPassword}}, influxJson(db));
  sensorgateProcess gate(options);
  ASSERT_TRUE(gate.ready) << gate.output();

  constexpr std::uint32_t perBoard = 20;
  std::vector<uniqueFd> connections;
  for (std::size_t i = 0; i < boards.size(); ++i) {
    connections.push_back(connectTcp("127.0.0.1", 9000));
    ASSERT_TRUE(connections.back());
  }
  for (std::size_t i = 0; i < boards.size(); ++i) {
    std::string frames;
    for (std::uint32_t n = 0; n < perBoard; ++n)
      frames +=
          buildFrame(boards[i].ID, boards[i].KEY, boardPlaintext(boards[i].ID * 1000 + n, n % 2));
    ASSERT_TRUE(sendAll(connections[i].get(), frames));
  }
  const std::size_t total = boards.size() * perBoard;
  ASSERT_TRUE(gate.process->waitForCount("ACC: ", total, 30s)) << gate.output();
  std::vector<influxPoint> acc, light;
  for (int i = 0; i < 100 && (acc.size() < total || light.size() < total); ++i) {
    acc = db.points("accelerometer");
    light = db.points("light");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(acc.size(), total);
  ASSERT_EQ(light.size(), total);
  std::map<std::pair<std::string, std::int64_t>, double> lightAt;
  for (const influxPoint& p : light) lightAt[{p.board, p.time}] = p.value;
  std::set<double> values;
  for (const influxPoint& p : acc) {
    values.insert(p.value);
    auto found = lightAt.find({p.board, p.time});
    ASSERT_NE(found, lightAt.end()) << p.board << " " << p.value;
    EXPECT_EQ(found->second, static_cast<std::int64_t>(p.value) % 1000 % 2) << p.value;
    EXPECT_EQ(p.board, std::to_string(static_cast<std::int64_t>(p.value) / 1000));
  }
  EXPECT_EQ(values.size(), total) << "each reading once";
  std::string out = gate.output();
  EXPECT_EQ(countOf(out, "Influx server returned code"), 0u);
  EXPECT_EQ(countOf(out, "Failed send to influx server"), 0u);
}

// A board alone sends each reading as the same request, byte for byte, as ever, and prints the
// same lines while the database answers in time.
TEST(SystemForward, LoneBoardsRequestAndLinesAreAsEver) {
  fakeHttpServer database;
  sensorgateOptions options;
  options.configJson =
      fixtureConfig({{7, key7}}, {{"admin", testAdminPassword}},
                    "{\"domain\":\"" + database.address() +
                        "\",\"database\":\"sensors\",\"username\":\"u\",\"password\":\"p\"}");
  for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY"})
    options.env.emplace_back(name, "");
  sensorgateProcess gate(options);
  ASSERT_TRUE(gate.ready) << gate.output();
  uniqueFd board = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(board);
  std::string lines;
  for (std::uint32_t acc : {513u, 514u}) {
    const std::string plaintext = boardPlaintext(acc, acc % 2);
    const std::string frame = buildFrame(7, key7, plaintext);
    ASSERT_TRUE(sendAll(board.get(), frame));
    ASSERT_TRUE(gate.waitForOutput("ACC: " + std::to_string(acc))) << gate.output();
    lines += "Connection from ID 7 message length 32\n " + toHex(frame.substr(0, 4)) +
             "\nPayload: " + toHex(frame.substr(4)) + "\nMessage: " + toHex(plaintext) +
             "\nMessage: " + toHex(plaintext) + "\nACC: " + std::to_string(acc) +
             ", LIGHT: " + (acc % 2 ? "true" : "false") + "\n";
  }
  const std::string out = gate.output();
  const auto from = out.find("Connection from ID 7");
  ASSERT_NE(from, std::string::npos) << out;
  EXPECT_EQ(out.substr(from), lines);
  std::vector<fakeRequest> requests = database.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const fakeRequest& req = requests[i];
    EXPECT_EQ(req.method + " " + req.target + " " + req.version, "POST /write?db=sensors HTTP/1.1");
    const std::vector<std::pair<std::string, std::string>> headers{
        {"Host", database.address()},
        {"User-Agent", std::string("sensorgate/") + programVersion()},
        {"Accept", "*/*"},
        {"Authorization", "Basic dTpw"},
        {"Content-Length", std::to_string(req.body.size())}};
    EXPECT_EQ(req.headers, headers);
    const std::string stamp = req.body.substr(req.body.rfind(' ') + 1);
    const std::string acc = std::to_string(513 + i);
    EXPECT_EQ(req.body, "accelerometer,board=7 value=" + acc + " " + stamp +
                            "\nlight,board=7 value=" + std::to_string((513 + i) % 2) + " " + stamp);
  }
}

}  // namespace
