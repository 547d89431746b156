#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "server/config/configmetrics.h"

namespace {

// Other tests of this binary save too: counts are checked as differences.
TEST(ConfigMetrics, HealthFollowsTheLastSaveAndTheRecordsLeftOut) {
  const std::uint64_t ok = configMetrics.Saves.value(saveOutcome::ok);
  const std::uint64_t failed = configMetrics.Saves.value(saveOutcome::failed);
  countConfigSave(false);
  EXPECT_EQ(configSaveTrouble(), "the last save of config.json failed");
  countConfigSave(true);
  EXPECT_EQ(configSaveTrouble(), std::nullopt);
  setConfigRecordsRefused(3);
  EXPECT_EQ(configRecordsTrouble(), "config.json was not read whole at start: 3 records left out");

  metricsRegistry registry;
  registerConfigMetrics(registry);
  const std::string page = registry.render(0);
  for (const std::string& line :
       {"sensorgate_config_saves_total{outcome=\"ok\"} " + std::to_string(ok + 1) + "\n",
        "sensorgate_config_saves_total{outcome=\"failed\"} " + std::to_string(failed + 1) + "\n",
        std::string("sensorgate_config_records_refused 3\n")})
    EXPECT_NE(page.find(line), std::string::npos) << line << page;
  setConfigRecordsRefused(0);
  EXPECT_EQ(configRecordsTrouble(), std::nullopt);
}

}  // namespace
