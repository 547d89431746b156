#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server/server/forwardmetrics.h"
#include "server/server/linkmetrics.h"

namespace {

// The value of one sample of the page, "name{labels}" as the page writes it; -1 when absent.
double valueOf(const std::string& page, const std::string& series) {
  const auto at = ("\n" + page).find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + series.size() + 1));
}

std::string serverPage(std::int64_t nowUnixNanos = 0) {
  metricsRegistry registry;
  registerDeviceLinkMetrics(registry);
  registerForwardMetrics(registry);
  return registry.render(nowUnixNanos);
}

// Other tests of this binary count too: each check is of a difference.
TEST(ServerMetrics, SeriesCarryTheirLabelsAndValues) {
  const std::string before = serverPage();
  for (int i = 0; i < 7; ++i) countFrameRefused(frameRefusal::shortRead);
  countDatabaseWrite(databaseOutcome::refused, std::chrono::milliseconds(3));
  countPointsDropped(dropReason::queueFull, 40);
  countPointsWritten(1000);
  countBatchRefused();
  countBatchRefused();
  const std::string after = serverPage();
  struct {
    const char* series;
    double moved;
  } expected[] = {
      {"sensorgate_frames_refused_total{reason=\"short_read\"}", 7},
      {"sensorgate_frames_refused_total{reason=\"unregistered\"}", 0},
      {"sensorgate_database_writes_total{outcome=\"refused\"}", 1},
      {"sensorgate_database_writes_total{outcome=\"ok\"}", 0},
      {"sensorgate_points_dropped_total{reason=\"queue_full\"}", 40},
      {"sensorgate_points_dropped_total{reason=\"unqueued\"}", 0},
      {"sensorgate_database_points_written_total", 1000},
      {"sensorgate_database_batches_refused_total", 2},
      {"sensorgate_database_write_duration_seconds_bucket{le=\"0.0025\"}", 0},
      {"sensorgate_database_write_duration_seconds_bucket{le=\"0.005\"}", 1},
      {"sensorgate_database_write_duration_seconds_bucket{le=\"+Inf\"}", 1},
      {"sensorgate_database_write_duration_seconds_count", 1},
  };
  for (const auto& e : expected) {
    ASSERT_GE(valueOf(before, e.series), 0) << e.series << "\n" << before;
    EXPECT_EQ(valueOf(after, e.series) - valueOf(before, e.series), e.moved) << e.series;
  }
  EXPECT_NE(after.find("# TYPE sensorgate_database_write_duration_seconds histogram\n"),
            std::string::npos);
  EXPECT_NE(after.find("sensorgate_listening{listener=\"board\"} "), std::string::npos) << after;
}

TEST(ServerMetrics, OldestQueuedAgeIsMeasuredAtThePagesTime) {
  setForwardQueue(12, 300, 1'000'000'000);
  std::string page = serverPage(3'500'000'000);
  EXPECT_EQ(valueOf(page, "sensorgate_forward_queue_points"), 12);
  EXPECT_EQ(valueOf(page, "sensorgate_forward_queue_oldest_age_seconds"), 2.5);
  setForwardQueue(0, 0, std::nullopt);
  page = serverPage(3'500'000'000);
  EXPECT_EQ(valueOf(page, "sensorgate_forward_queue_oldest_age_seconds"), 0);
  EXPECT_EQ(forwardQueueTrouble(), std::nullopt);
  setForwardQueueWritable(false);
  EXPECT_EQ(forwardQueueTrouble(), "the forward queue cannot write its files");
  EXPECT_EQ(valueOf(serverPage(), "sensorgate_forward_queue_writable"), 0);
  setForwardQueueWritable(true);
}

TEST(ServerMetrics, BoardsOnlineAreDistinctBoardsAndWritesInFlightEndWithTheirScope) {
  const std::uint64_t frames = linkSeries.FramesDecoded.value();
  const std::uint64_t online = linkSeries.Online.count();
  countFrameDecoded(41000);
  countFrameDecoded(41000);
  countFrameDecoded(41001);
  EXPECT_EQ(linkSeries.FramesDecoded.value() - frames, 3u);
  EXPECT_EQ(linkSeries.Online.count() - online, 2u) << "a board counts once, however often";
  const std::int64_t writes = forwardMetrics.WritesInFlight.value();
  const std::int64_t points = forwardMetrics.PointsInFlight.value();
  {
    const databaseWriteInFlight first(2), second(6);
    EXPECT_EQ(forwardMetrics.WritesInFlight.value() - writes, 2);
    EXPECT_EQ(forwardMetrics.PointsInFlight.value() - points, 8);
  }
  EXPECT_EQ(forwardMetrics.WritesInFlight.value(), writes);
  EXPECT_EQ(forwardMetrics.PointsInFlight.value(), points);
}

}  // namespace
