#include <gtest/gtest.h>

#include <string>

#include "tests/support/influx.h"
#include "tests/support/process.h"
#include "tests/support/sensorgate.h"

namespace {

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
  sensorgateProcess gate(gatewayFor(db));
  ASSERT_TRUE(gate.ready) << gate.output();

  uniqueFd seven = connectTcp("127.0.0.1", 9000);
  uniqueFd nine = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(seven && nine);
  ASSERT_TRUE(sendAll(seven.get(), buildFrame(7, key7, boardPlaintext(513, 1))));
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

}  // namespace
