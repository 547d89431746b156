/*
 * Checks the in-memory server log and its JSON form. The tests drive the shared list serverLogs
 * through initServerLogs and addServerLog, or hand hand-made lists to serverLogsJson and compare
 * the exact text. Time zone and log are process-wide state, so a test that reads serverLogs starts
 * it afresh, and the fixture puts the zone back afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "server/server/eventlog.h"
#include "server/utils/json.h"

#include <boost/json/parse.hpp>

namespace {

// The stamps' offsets come from the local time zone; each test sets the zone it needs.
class eventLog : public testing::Test {
 protected:
  // Changing TZ alone is not enough: tzset makes the C library read it again, and localZoneChanged
  // tells the code under test. TearDown repeats both steps after restoring the variable.
  void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
    localZoneChanged();
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    localZoneChanged();
  }

 private:
  // Read while the fixture is constructed, hence before a test body can call useZone; nullopt
  // records that TZ was unset, which differs from set but empty.
  std::optional<std::string> saved_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

TEST_F(eventLog, startsWithTheStartEntry) {
  useZone("UTC");
  initServerLogs();
  ASSERT_EQ(serverLogs.size(), 1u);
  EXPECT_EQ(serverLogs.front().ID, 0);
  EXPECT_EQ(serverLogs.front().Log, "Server started...");
  EXPECT_EQ(serverLogs.front().Stamp.Offset, 0);
  std::string json = serverLogsJson(serverLogs);
  EXPECT_EQ(json.rfind("[{\"id\":0,\"stamp\":\"", 0), 0u) << json;
  EXPECT_NE(json.find("Z\",\"log\":\"Server started...\"}]"), std::string::npos) << json;
}

TEST_F(eventLog, startStampCarriesTheLocalOffset) {
  useZone("UTC-2");  // POSIX sign: two hours east of UTC
  initServerLogs();
  EXPECT_EQ(serverLogs.front().Stamp.Offset, 7200);
  std::string stamp = formatRFC3339(serverLogs.front().Stamp);
  EXPECT_EQ(stamp.substr(stamp.size() - 6), "+02:00") << stamp;
}

// The start entry plus 149 additions make exactly 150. Entry 150 then pushes out the start entry
// and entry 151 pushes out entry 1, so the oldest goes first.
TEST_F(eventLog, newestFirstAndBoundedAt150) {
  initServerLogs();
  const timeStamp stamp{1700000000, 0, 0};
  for (int i = 1; i <= 149; ++i) addServerLog(1, stamp, "entry " + std::to_string(i));
  ASSERT_EQ(serverLogs.size(), 150u);
  EXPECT_EQ(serverLogs.front().Log, "entry 149");
  EXPECT_EQ(serverLogs[1].Log, "entry 148");
  EXPECT_EQ(serverLogs.back().Log, "Server started...");

  addServerLog(2, stamp, "entry 150");
  ASSERT_EQ(serverLogs.size(), 150u);
  EXPECT_EQ(serverLogs.front().Log, "entry 150");
  EXPECT_EQ(serverLogs.back().Log, "entry 1");

  addServerLog(3, stamp, "entry 151");
  ASSERT_EQ(serverLogs.size(), 150u);
  EXPECT_EQ(serverLogs.back().Log, "entry 2");
}

// The offset shifts the printed clock time, not the instant: 7200 turns 03:04:05 into 05:04:05,
// and -12600 goes back past midnight to 23:34:05 on January 1. Fractions lose their trailing
// zeros, and a zero fraction loses its point too.
TEST_F(eventLog, jsonFormOfEntries) {
  struct stampCase {
    const char* name;
    timeStamp stamp;
    const char* text;
  };
  // 2024-01-02T03:04:05 UTC is 1704164645.
  const stampCase cases[] = {
      {"half a second", {1704164645, 500000000, 0}, "2024-01-02T03:04:05.5Z"},
      {"whole second", {1704164645, 0, 0}, "2024-01-02T03:04:05Z"},
      {"nanoseconds", {1704164645, 1, 0}, "2024-01-02T03:04:05.000000001Z"},
      {"two hours east", {1704164645, 0, 7200}, "2024-01-02T05:04:05+02:00"},
      {"behind UTC",
       {1704164645, 250000000, -(3 * 3600 + 30 * 60)},
       "2024-01-01T23:34:05.25-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<serverLog> logs{{65535, c.stamp, "ACC: 513, LIGHT: true"}};
    EXPECT_EQ(serverLogsJson(logs), std::string("[{\"id\":65535,\"stamp\":\"") + c.text +
                                        "\",\"log\":\"ACC: 513, LIGHT: true\"}]");
  }
}

TEST_F(eventLog, prettyJsonIsTheCommonLayout) {
  std::deque<serverLog> logs{{2, {1704164645, 0, 0}, "a \"quoted\" line"}, {1, {0, 0, 0}, ""}};
  // Parsing the compact text and writing it again must give the same layout, also for quotes and
  // an empty text.
  EXPECT_EQ(serverLogsJson(logs, true), jsonWrite(boost::json::parse(serverLogsJson(logs)), true));
  EXPECT_EQ(serverLogsJson({}, true), "[]");
  EXPECT_EQ(serverLogsJson({{7, {0, 0, 0}, "x"}}, true),
            "[\n  {\n    \"id\": 7,\n    \"stamp\": \"1970-01-01T00:00:00Z\",\n    \"log\": "
            "\"x\"\n  }\n]");
}

TEST_F(eventLog, jsonKeepsTheListOrder) {
  std::deque<serverLog> logs{{2, {1704164645, 0, 0}, "newer"}, {1, {1704164646, 0, 0}, "older"}};
  // Stamps need not follow the order of addition; the list order is what counts.
  EXPECT_EQ(serverLogsJson(logs),
            "[{\"id\":2,\"stamp\":\"2024-01-02T03:04:05Z\",\"log\":\"newer\"},"
            "{\"id\":1,\"stamp\":\"2024-01-02T03:04:06Z\",\"log\":\"older\"}]");
}

}  // namespace
