#include "server/server/forwardmetrics.h"

#include <algorithm>

constinit forwardSeries forwardMetrics;

namespace {

double seconds(std::int64_t nanos) {
  return static_cast<double>(nanos) / 1e9;
}

}  // namespace

std::optional<std::string> forwardQueueTrouble() {
  if (forwardMetrics.QueueWritable.value() != 0) return std::nullopt;
  return "the forward queue cannot write its files";
}

void registerForwardMetrics(metricsRegistry& registry) {
  registry.counters("sensorgate_database_writes_total",
                    "Writes to the database, by outcome: ok (2xx), refused (another status), "
                    "failed (no answer).",
                    forwardMetrics.DatabaseWrites, "outcome", {"ok", "refused", "failed"});
  registry.gauge("sensorgate_database_writes_in_flight",
                 "Requests to the database sent and not yet answered.",
                 forwardMetrics.WritesInFlight);
  registry.gauge("sensorgate_database_points_in_flight",
                 "Points in the requests to the database not yet answered.",
                 forwardMetrics.PointsInFlight);
  registry.counter("sensorgate_database_points_written_total",
                   "Points the database took, each counted once however often it was sent.",
                   forwardMetrics.PointsWritten);
  registry.counter("sensorgate_database_batches_refused_total",
                   "Requests whose points the database refused for good.",
                   forwardMetrics.BatchesRefused);
  registry.counters(
      "sensorgate_points_dropped_total", "Points that will never reach the database, by reason.",
      forwardMetrics.PointsDropped, "reason", {"queue_full", "queue_error", "refused", "unqueued"});
  registry.histogram("sensorgate_database_write_duration_seconds",
                     "Time from sending a write to the database to its answer or failure.",
                     forwardMetrics.DatabaseLatency);

  registry.gauge("sensorgate_forward_queue_points", "Points waiting for the database.",
                 forwardMetrics.QueuePoints);
  registry.gauge("sensorgate_forward_queue_bytes",
                 "Bytes of line protocol waiting for the database.", forwardMetrics.QueueBytes);
  registry.family(
      "sensorgate_forward_queue_oldest_age_seconds", "gauge",
      "How long the oldest waiting point has waited; 0 when none waits.",
      [](metricsText& out, std::int64_t nowUnixNanos) {
        const std::int64_t oldest = forwardMetrics.QueueOldestUnixNanos.value();
        out.sample("sensorgate_forward_queue_oldest_age_seconds", "",
                   oldest != 0 ? seconds(std::max<std::int64_t>(nowUnixNanos - oldest, 0)) : 0.0);
      });
  registry.gauge("sensorgate_forward_queue_writable",
                 "1 while the forward queue can write its files (readings are kept).",
                 forwardMetrics.QueueWritable);
}
