#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "tests/support/influx.h"
#include "tests/support/process.h"
#include "tests/support/sensorgate.h"

namespace {

constexpr const char* victoriaBinary = "/usr/bin/victoria-metrics";
constexpr const char* agentBinary = "/usr/bin/vmagent";
constexpr std::uint16_t victoriaPort = 8428;
constexpr std::uint16_t agentPort = 8429;

// A program of the VictoriaMetrics family of its own in a scratch directory on loopback (the
// packaged service is never started), stopped with the test.
struct victoriaProcess {
  tempDir dir;
  std::unique_ptr<childProcess> process;
  bool ready = false;

  victoriaProcess(std::vector<std::string> argv, std::uint16_t port) {
    argv.push_back("-httpListenAddr=127.0.0.1:" + std::to_string(port));
    argv.push_back("-loggerLevel=ERROR");
    processOptions options;
    options.workDir = dir.path();
    process = std::make_unique<childProcess>(argv, options);
    for (int i = 0; i < 150 && !ready; ++i) {
      ready = simpleRequest(port, "GET", "/health").body == "OK";
      if (!ready) ::usleep(100'000);
    }
  }
};

// One series read back through the export API: metric name and board, to values by time stamp.
struct exportedPoint {
  std::int64_t timeMs = 0;
  double value = 0;
};

std::map<std::string, std::vector<exportedPoint>> exportSeries() {
  // Points are searchable once flushed from the ingestion buffers.
  simpleRequest(victoriaPort, "GET", "/internal/force_flush");
  simpleAnswer answer = simpleRequest(
      victoriaPort, "GET",
      "/api/v1/export?match[]=" + queryEscape("{__name__=~\"accelerometer_value|light_value\"}"));
  std::map<std::string, std::vector<exportedPoint>> series;
  std::istringstream lines(answer.body);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    boost::json::object o = boost::json::parse(line).as_object();
    const auto& metric = o.at("metric").as_object();
    std::string key = std::string(metric.at("__name__").as_string()) +
                      " board=" + std::string(metric.at("board").as_string()) +
                      " db=" + std::string(metric.at("db").as_string());
    const auto& values = o.at("values").as_array();
    const auto& stamps = o.at("timestamps").as_array();
    for (std::size_t i = 0; i < values.size(); ++i)
      series[key].push_back({stamps[i].to_number<std::int64_t>(), values[i].to_number<double>()});
  }
  return series;
}

// The gateway writes to domain; the points are read back from the single-node database.
void framesOfTwoBoardsBecomeSeries(const std::string& domain) {
  const std::string key7 = "0123456789ABCDEF";
  const std::string key9 = "fedcba9876543210fedcba9876543210";
  sensorgateOptions options;
  options.configJson = fixtureConfig({{7, key7}, {9, key9}}, {{"admin", testAdminPassword}},
                                     "{\"domain\":\"" + domain +
                                         "\",\"database\":\"sensors\","
                                         "\"username\":\"u\",\"password\":\"p\"}");
  for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY"})
    options.env.emplace_back(name, "");
  sensorgateProcess gate(options);
  ASSERT_TRUE(gate.ready) << gate.output();

  uniqueFd seven = connectTcp("127.0.0.1", 9000);
  uniqueFd nine = connectTcp("127.0.0.1", 9000);
  ASSERT_TRUE(seven && nine);
  ASSERT_TRUE(sendAll(seven.get(), buildFrame(7, key7, boardPlaintext(513, 1))));
  ASSERT_TRUE(gate.waitForOutput("ACC: 513, LIGHT: true\n")) << gate.output();
  ASSERT_TRUE(sendAll(nine.get(), buildFrame(9, key9, boardPlaintext(70000, 0))));
  ASSERT_TRUE(gate.waitForOutput("ACC: 70000, LIGHT: false\n")) << gate.output();
  ::usleep(3000);  // so that board 7's second reading falls in a later millisecond
  ASSERT_TRUE(sendAll(seven.get(), buildFrame(7, key7, boardPlaintext(514, 0))));
  ASSERT_TRUE(gate.waitForOutput("ACC: 514, LIGHT: false\n")) << gate.output();

  // Each measurement's one field becomes MEASUREMENT_value; the database name becomes a label.
  // New series become searchable a moment after their first point was flushed.
  auto pointsIn = [](const auto& all) {
    std::size_t n = 0;
    for (const auto& [name, points] : all) n += points.size();
    return n;
  };
  auto series = exportSeries();
  for (int i = 0; i < 100 && pointsIn(series) < 6; ++i) {
    ::usleep(100'000);
    series = exportSeries();
  }
  ASSERT_EQ(series.size(), 4u) << gate.output();
  const auto& acc7 = series["accelerometer_value board=7 db=sensors"];
  const auto& light7 = series["light_value board=7 db=sensors"];
  const auto& acc9 = series["accelerometer_value board=9 db=sensors"];
  const auto& light9 = series["light_value board=9 db=sensors"];
  ASSERT_EQ(acc7.size(), 2u);
  ASSERT_EQ(light7.size(), 2u);
  ASSERT_EQ(acc9.size(), 1u);
  ASSERT_EQ(light9.size(), 1u);
  EXPECT_EQ(acc7[0].value, 513);
  EXPECT_EQ(acc7[1].value, 514);
  EXPECT_EQ(light7[0].value, 1);
  EXPECT_EQ(light7[1].value, 0);
  EXPECT_EQ(acc9[0].value, 70000);
  EXPECT_EQ(light9[0].value, 0);
  // The two points of one reading share its time stamp (kept to the millisecond).
  EXPECT_EQ(acc7[0].timeMs, light7[0].timeMs);
  EXPECT_EQ(acc9[0].timeMs, light9[0].timeMs);
  EXPECT_LT(acc7[0].timeMs, acc7[1].timeMs);

  const std::string out = gate.output();
  EXPECT_EQ(countOf(out, "Influx server returned code"), 0u) << out;
  EXPECT_EQ(countOf(out, "Failed send to influx server"), 0u) << out;
}

bool installed() {
  return ::access(victoriaBinary, X_OK) == 0 && ::access(agentBinary, X_OK) == 0;
}

TEST(SystemForwardVictoria, StraightToTheDatabase) {
  if (!installed()) GTEST_SKIP() << "victoria-metrics is not installed (scripts/setup --test)";
  victoriaProcess db({victoriaBinary, "-storageDataPath=data"}, victoriaPort);
  ASSERT_TRUE(db.ready) << db.process->output();
  framesOfTwoBoardsBecomeSeries("127.0.0.1:" + std::to_string(victoriaPort));
}

// An agent beside the gateway takes the same writes and sends them on to a database (or a
// cluster's insert nodes), keeping them on disk while it cannot.
TEST(SystemForwardVictoria, ThroughAnAgentThatSendsThemOn) {
  if (!installed()) GTEST_SKIP() << "victoria-metrics is not installed (scripts/setup --test)";
  victoriaProcess db({victoriaBinary, "-storageDataPath=data"}, victoriaPort);
  ASSERT_TRUE(db.ready) << db.process->output();
  victoriaProcess agent(
      {agentBinary, "-remoteWrite.tmpDataPath=queue", "-remoteWrite.flushInterval=100ms",
       "-remoteWrite.url=http://127.0.0.1:" + std::to_string(victoriaPort) + "/api/v1/write"},
      agentPort);
  ASSERT_TRUE(agent.ready) << agent.process->output();
  framesOfTwoBoardsBecomeSeries("127.0.0.1:" + std::to_string(agentPort));
}

}  // namespace
