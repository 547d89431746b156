#include "server/config/configmetrics.h"

constinit configSeries configMetrics;

std::optional<std::string> configSaveTrouble() {
  if (configMetrics.LastSave.value() >= 0) return std::nullopt;
  return "the last save of config.json failed";
}

std::optional<std::string> configRecordsTrouble() {
  const std::int64_t records = configMetrics.RecordsRefused.value();
  if (records <= 0) return std::nullopt;
  return "config.json was not read whole at start: " + std::to_string(records) +
         " records left out";
}

void registerConfigMetrics(metricsRegistry& registry) {
  registry.counters("sensorgate_config_saves_total", "Saves of config.json, by outcome.",
                    configMetrics.Saves, "outcome", {"ok", "failed"});
  registry.gauge("sensorgate_config_records_refused",
                 "Records of config.json the start could not read (0 once an administrator saved).",
                 configMetrics.RecordsRefused);
}
