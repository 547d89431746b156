#include <gtest/gtest.h>

#include <memory>

#include "server/utils/timefmt.h"
#include "tests/server/forwarder_support.h"
#include "tests/support/influx.h"

namespace {

// One database server of each kind for the suite: each takes a good part of a second to start.
class ForwarderInflux : public transportTest {
 protected:
  static void SetUpTestSuite() {
    open_ = std::make_unique<influxServer>();
    secured_ = std::make_unique<influxServer>(influxOptions{.database = "secured", .auth = true});
  }
  static void TearDownTestSuite() {
    open_.reset();
    secured_.reset();
  }
  void SetUp() override {
    transportTest::SetUp();
    ASSERT_TRUE(open_->ready()) << open_->output();
    ASSERT_TRUE(secured_->ready()) << secured_->output();
  }
  void TearDown() override {
    setInflux(std::nullopt);
    transportTest::TearDown();
  }

  static std::unique_ptr<influxServer> open_, secured_;
  noProxyEnv env;
};
std::unique_ptr<influxServer> ForwarderInflux::open_, ForwarderInflux::secured_;

TEST_P(ForwarderInflux, PointsOfTwoBoardsLand) {
  // Made anew: the suite's servers serve every transport in turn.
  ASSERT_EQ(open_->query("DROP DATABASE landing").status, 200);
  ASSERT_EQ(open_->query("CREATE DATABASE landing").status, 200);
  setInflux(configInflux{open_->domain(), "landing", "", ""});
  std::int64_t before = nowUnixNanos();
  EXPECT_EQ(forwardInTurn({{7, 513, true}, {9, 0, false}}), "");
  std::int64_t after = nowUnixNanos();

  std::vector<influxPoint> acc = open_->points("accelerometer", "landing");
  std::vector<influxPoint> light = open_->points("light", "landing");
  ASSERT_EQ(acc.size(), 2u);
  ASSERT_EQ(light.size(), 2u);
  struct {
    const char* board;
    double acc, light;
  } expected[] = {{"7", 513, 1}, {"9", 0, 0}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(acc[i].board, expected[i].board);
    EXPECT_EQ(acc[i].value, expected[i].acc);
    EXPECT_EQ(light[i].board, expected[i].board);
    EXPECT_EQ(light[i].value, expected[i].light);
    EXPECT_EQ(acc[i].time, light[i].time) << "both lines of a call share the stamp";
    EXPECT_GE(acc[i].time, before);
    EXPECT_LE(acc[i].time, after);
  }
  EXPECT_LT(acc[0].time, acc[1].time) << "each call takes its own stamp";
}

TEST_P(ForwarderInflux, RefusedWritesPrintTheStatus) {
  struct row {
    const char* name;
    influxServer* server;
    configInflux settings;
    const char* printed;
  };
  const row rows[] = {
      {"right password",
       secured_.get(),
       {secured_->domain(), "secured", influxAdminUser, influxAdminPassword},
       ""},
      {"wrong password",
       secured_.get(),
       {secured_->domain(), "secured", influxAdminUser, "wrong"},
       "Influx server returned code 401\n"},
      {"no credentials",
       secured_.get(),
       {secured_->domain(), "secured", "", ""},
       "Influx server returned code 401\n"},
      {"unknown database",
       open_.get(),
       {open_->domain(), "nosuchdb", "", ""},
       "Influx server returned code 404\n"},
  };
  const std::size_t before = secured_->points("accelerometer").size();
  for (const row& r : rows) {
    setInflux(r.settings);
    EXPECT_EQ(forwardOne({4, 44, true}), r.printed) << r.name;
  }
  EXPECT_EQ(secured_->points("accelerometer").size(), before + 1)
      << "only the right password wrote";
}

TEST_P(ForwarderInflux, StoppedServerGivesTheSendFailure) {
  influxServer doomed;
  ASSERT_TRUE(doomed.ready()) << doomed.output();
  setInflux(configInflux{doomed.domain(), "sensors", "", ""});
  EXPECT_EQ(forwardOne(), "");
  doomed.stop();
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string printed = forwardOne();
    std::string head =
        "Failed send to influx server\nPOST http://" + doomed.domain() + "/write?db=sensors: ";
    EXPECT_EQ(printed.substr(0, head.size()), head) << printed;
    EXPECT_EQ(countOf(printed, "\n"), 2u) << printed;
  }
}

SENSORGATE_ON_EVERY_TRANSPORT(ForwarderInflux);

}  // namespace
