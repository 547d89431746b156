#include <gtest/gtest.h>

#include <string>

#include "server/utils/metrics.h"
#include "server/utils/metricsserver.h"

namespace {

bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

metricsSnapshot healthySnapshot() {
  metricsSnapshot m;
  m.BoardListening = true;
  m.WebListening = true;
  return m;
}

TEST(RenderMetrics, HistogramBucketsAreCumulativeAndEndInTheCount) {
  metricsSnapshot m = healthySnapshot();
  m.DatabaseLatency[0] = 2;                              // <= 0.5 ms
  m.DatabaseLatency[3] = 1;                              // <= 5 ms
  m.DatabaseLatency[databaseLatencyBuckets.size()] = 1;  // beyond 120 s
  m.DatabaseLatencyNanos = 1'500'000'000;
  const std::string text = renderMetrics(m, 0);
  const std::string name = "sensorgate_database_write_duration_seconds";
  EXPECT_TRUE(hasLine(text, name + "_bucket{le=\"0.0005\"} 2")) << text;
  EXPECT_TRUE(hasLine(text, name + "_bucket{le=\"0.0025\"} 2")) << text;
  EXPECT_TRUE(hasLine(text, name + "_bucket{le=\"0.005\"} 3")) << text;
  EXPECT_TRUE(hasLine(text, name + "_bucket{le=\"120\"} 3")) << text;
  EXPECT_TRUE(hasLine(text, name + "_bucket{le=\"+Inf\"} 4")) << text;
  EXPECT_TRUE(hasLine(text, name + "_count 4")) << text;
  EXPECT_TRUE(hasLine(text, name + "_sum 1.5")) << text;
  EXPECT_TRUE(hasLine(text, "# TYPE " + name + " histogram")) << text;
}

TEST(RenderMetrics, SeriesCarryTheirLabelsAndValues) {
  metricsSnapshot m = healthySnapshot();
  m.FramesRefused[static_cast<std::size_t>(frameRefusal::shortRead)] = 7;
  m.DatabaseWrites[static_cast<std::size_t>(databaseOutcome::refused)] = 3;
  m.WebRequests[3] = 11;
  m.ConfigSaves = 5;
  m.ConfigSaveFailures = 2;
  m.BoardConnectionsOpen = 4;
  m.QueueOldestUnixNanos = 1'000'000'000;
  m.QueuePoints = 12;
  m.PointsDropped[static_cast<std::size_t>(dropReason::queueFull)] = 40;
  m.PointsWritten = 1000;
  m.BatchesRefused = 2;
  m.WritesInFlight = 3;
  m.PointsInFlight = 8;
  m.BoardsOnline = 6;
  const std::string text = renderMetrics(m, 3'500'000'000);
  for (const char* line : {
           "sensorgate_frames_refused_total{reason=\"short_read\"} 7",
           "sensorgate_frames_refused_total{reason=\"unregistered\"} 0",
           "sensorgate_database_writes_total{outcome=\"refused\"} 3",
           "sensorgate_web_requests_total{class=\"4xx\"} 11",
           "sensorgate_config_saves_total{outcome=\"ok\"} 3",
           "sensorgate_config_saves_total{outcome=\"failed\"} 2",
           "sensorgate_board_connections_open 4",
           "sensorgate_forward_queue_points 12",
           "sensorgate_forward_queue_oldest_age_seconds 2.5",
           "sensorgate_healthy 1",
           "sensorgate_points_dropped_total{reason=\"queue_full\"} 40",
           "sensorgate_points_dropped_total{reason=\"unqueued\"} 0",
           "sensorgate_database_points_written_total 1000",
           "sensorgate_database_batches_refused_total 2",
           "sensorgate_database_writes_in_flight 3",
           "sensorgate_database_points_in_flight 8",
           "sensorgate_boards_online 6",
       })
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  m.QueueOldestUnixNanos.reset();
  EXPECT_TRUE(
      hasLine(renderMetrics(m, 3'500'000'000), "sensorgate_forward_queue_oldest_age_seconds 0"));
}

// The live series, as the snapshot reads them; other tests of this binary count too, so each
// check is of a difference.
TEST(LiveSeries, BoardsOnlineAreDistinctBoardsAndWritesInFlightEndWithTheirScope) {
  const metricsSnapshot before = takeMetricsSnapshot();
  countFrameDecoded(41000);
  countFrameDecoded(41000);
  countFrameDecoded(41001);
  metricsSnapshot m = takeMetricsSnapshot();
  EXPECT_EQ(m.FramesDecoded - before.FramesDecoded, 3u);
  EXPECT_EQ(m.BoardsOnline - before.BoardsOnline, 2u) << "a board counts once, however often";
  {
    const databaseWriteInFlight first(2), second(6);
    m = takeMetricsSnapshot();
    EXPECT_EQ(m.WritesInFlight - before.WritesInFlight, 2);
    EXPECT_EQ(m.PointsInFlight - before.PointsInFlight, 8);
  }
  m = takeMetricsSnapshot();
  EXPECT_EQ(m.WritesInFlight, before.WritesInFlight);
  EXPECT_EQ(m.PointsInFlight, before.PointsInFlight);
  countPointsDropped(dropReason::queueError, 5);
  countPointsWritten(7);
  m = takeMetricsSnapshot();
  const auto error = static_cast<std::size_t>(dropReason::queueError);
  EXPECT_EQ(m.PointsDropped[error] - before.PointsDropped[error], 5u);
  EXPECT_EQ(m.PointsWritten - before.PointsWritten, 7u);
}

TEST(JudgeHealth, BothListenersAndTheLastSave) {
  struct {
    const char* name;
    bool board, web;
    std::optional<bool> lastSave;
    bool healthy;
    const char* text;
  } cases[] = {
      {"listening, never saved", true, true, std::nullopt, true, "ok\n"},
      {"listening, last save worked", true, true, true, true, "ok\n"},
      {"last save failed", true, true, false, false, "the last save of config.json failed\n"},
      {"board listener not yet open", false, true, std::nullopt, false,
       "the board listener is not accepting connections\n"},
      {"nothing open, save failed", false, false, false, false,
       "the board listener is not accepting connections\n"
       "the web listener is not accepting connections\n"
       "the last save of config.json failed\n"},
  };
  for (const auto& c : cases) {
    metricsSnapshot m;
    m.BoardListening = c.board;
    m.WebListening = c.web;
    m.LastSaveSucceeded = c.lastSave;
    healthVerdict v = judgeHealth(m);
    EXPECT_EQ(v.Healthy, c.healthy) << c.name;
    EXPECT_EQ(v.Text, c.text) << c.name;
  }
}

TEST(RequestHeadLength, EndsAtTheFirstBlankLine) {
  struct {
    const char* name;
    std::string data;
    std::size_t length;
  } cases[] = {
      {"complete", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 34},
      {"bytes after the head", "GET / HTTP/1.0\r\n\r\nmore", 18},
      {"bare line feeds", "GET / HTTP/1.0\nHost: x\n\n", 24},
      {"incomplete", "GET /metrics HTTP/1.1\r\nHost: x\r\n", 0},
      {"empty lines before the request line are skipped", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 22},
      {"nothing", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(requestHeadLength(c.data), c.length) << c.name;
}

TEST(AnswerMetricsRequest, RoutesMethodsAndMalformedHeads) {
  struct {
    const char* name;
    const char* head;
    const char* statusLine;
    bool body;
  } cases[] = {
      {"metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"metrics with a query", "GET /metrics?name[]=x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"health", "GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 ", true},
      {"head of metrics", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"other path", "GET /admin HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", true},
      {"a path that only starts alike", "GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found",
       true},
      {"post", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", true},
      {"lower-case method is another method", "get /metrics HTTP/1.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", true},
      {"no version", "GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"absolute path missing", "GET metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"blank inside the target", "GET /met rics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       true},
      {"binary", "\x16\x03\x01\x02\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
  };
  for (const auto& c : cases) {
    const std::string answer = answerMetricsRequest(c.head);
    EXPECT_EQ(answer.rfind(c.statusLine, 0), 0u) << c.name << "\n" << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    const auto end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.name;
    const std::string body = answer.substr(end + 4);
    EXPECT_EQ(!body.empty(), c.body) << c.name;
    // HEAD announces the length of the body it leaves out.
    const auto lengthAt = answer.find("Content-Length: ");
    ASSERT_NE(lengthAt, std::string::npos) << c.name;
    if (c.body) {
      EXPECT_EQ(std::stoul(answer.substr(lengthAt + 16)), body.size()) << c.name;
    }
  }
  EXPECT_NE(answerMetricsRequest("PUT /metrics HTTP/1.1\r\n\r\n").find("\r\nAllow: GET, HEAD\r\n"),
            std::string::npos);
  EXPECT_NE(answerMetricsRequest("GET /metrics HTTP/1.1\r\n\r\n")
                .find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
}

}  // namespace
