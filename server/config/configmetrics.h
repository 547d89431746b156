#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "server/utils/metrics.h"

// The series of config.json: its saves and what the start could not read of it.

/// How a save of config.json ended.
enum class saveOutcome { ok, failed };

/// The series of config.json, process-wide.
struct configSeries {
  metricCounters<saveOutcome, 2> Saves;
  metricGauge LastSave;  ///< 0: none yet, 1: worked, -1: failed
  metricGauge RecordsRefused;
};
extern configSeries configMetrics;

/// A save of config.json ended; the last outcome is also what the health check reports.
inline void countConfigSave(bool succeeded) {
  configMetrics.Saves.add(succeeded ? saveOutcome::ok : saveOutcome::failed);
  configMetrics.LastSave.set(succeeded ? 1 : -1);
}
/// The records of config.json the start left out (0: none, or none since an administrator's save).
inline void setConfigRecordsRefused(std::size_t records) {
  configMetrics.RecordsRefused.set(static_cast<std::int64_t>(records));
}

/// Adds the series of config.json to the registry.
void registerConfigMetrics(metricsRegistry& registry);
/// The conditions of the health check: "the last save of config.json failed", and "config.json
/// was not read whole at start: N records left out".
std::optional<std::string> configSaveTrouble();
std::optional<std::string> configRecordsTrouble();
