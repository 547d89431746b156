#pragma once

#include <array>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "server/utils/metrics.h"

// The forward path's series: the writes to the database, the points they carried and lost, and
// the forward queue's content.

/// How one write to the database ended: answered 2xx, answered with another status, or no answer
/// (connection, time limit).
enum class databaseOutcome { ok, refused, failed };
inline constexpr std::size_t databaseOutcomeKinds = 3;

/// Why points that were decoded never reached the database: the queue was full and its oldest
/// file went, the queue could not write them (a full disk), the database refused them for good
/// (a frame's own write: nothing keeps it), or a write failed where no queue keeps them.
enum class dropReason { queueFull, queueError, refused, unqueued };
inline constexpr std::size_t dropReasonKinds = 4;

/// Upper bounds, in seconds, of the buckets of the database write latency histogram (the last,
/// +Inf, is implied). They reach the database client's time limit of 120 s.
inline constexpr std::array<double, 16> databaseLatencyBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 120};

/// The forward path's series, process-wide.
struct forwardSeries {
  metricCounters<databaseOutcome, databaseOutcomeKinds> DatabaseWrites;
  metricHistogram<databaseLatencyBuckets.size()> DatabaseLatency{databaseLatencyBuckets};
  metricGauge WritesInFlight;
  metricGauge PointsInFlight;
  metricCounter PointsWritten;
  metricCounters<dropReason, dropReasonKinds> PointsDropped;
  metricCounter BatchesRefused;
  metricGauge QueuePoints;
  metricGauge QueueBytes;
  metricGauge QueueOldestUnixNanos;  ///< 0: the queue is empty
  metricGauge QueueWritable{1};      ///< 1 or 0
};
extern forwardSeries forwardMetrics;

/// A write to the database ended after took.
inline void countDatabaseWrite(databaseOutcome outcome, std::chrono::nanoseconds took) {
  forwardMetrics.DatabaseWrites.add(outcome);
  forwardMetrics.DatabaseLatency.observe(took);
}
/// The database took points (an answer of 300 or less to the request that carried them).
inline void countPointsWritten(std::uint64_t points) {
  forwardMetrics.PointsWritten.add(points);
}
/// Points that will never reach the database.
inline void countPointsDropped(dropReason why, std::uint64_t points) {
  forwardMetrics.PointsDropped.add(why, points);
}
/// The database refused a request's points for good (a status that sending again cannot change).
inline void countBatchRefused() {
  forwardMetrics.BatchesRefused.add();
}

/// A request to the database carrying points, counted as in flight for the object's life.
class databaseWriteInFlight {
 public:
  explicit databaseWriteInFlight(std::uint64_t points)
      : points_(static_cast<std::int64_t>(points)) {
    forwardMetrics.WritesInFlight.add(1);
    forwardMetrics.PointsInFlight.add(points_);
  }
  databaseWriteInFlight(const databaseWriteInFlight&) = delete;
  databaseWriteInFlight& operator=(const databaseWriteInFlight&) = delete;
  ~databaseWriteInFlight() {
    // Each write takes away what its own start added: the levels never go below zero.
    [[maybe_unused]] const std::int64_t writes = forwardMetrics.WritesInFlight.sub(1);
    [[maybe_unused]] const std::int64_t points = forwardMetrics.PointsInFlight.sub(points_);
    assert(writes >= 1 && points >= points_);
  }

 private:
  const std::int64_t points_;
};

/// The forwarding queue's content: points and bytes waiting, and when the oldest waiting point
/// was queued (nanoseconds since the Unix epoch; none when the queue is empty).
inline void setForwardQueue(std::uint64_t points, std::uint64_t bytes,
                            std::optional<std::int64_t> oldestQueuedUnixNanos) {
  forwardMetrics.QueuePoints.set(static_cast<std::int64_t>(points));
  forwardMetrics.QueueBytes.set(static_cast<std::int64_t>(bytes));
  forwardMetrics.QueueOldestUnixNanos.set(oldestQueuedUnixNanos.value_or(0));
}
/// Whether the forward queue can write its files (its latest write, or its check at start,
/// worked).
inline void setForwardQueueWritable(bool writable) {
  forwardMetrics.QueueWritable.set(writable ? 1 : 0);
}

/// Adds the forward path's series to the registry.
void registerForwardMetrics(metricsRegistry& registry);
/// The queue's condition of the health check: "the forward queue cannot write its files".
std::optional<std::string> forwardQueueTrouble();
