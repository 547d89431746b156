#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "server/utils/metrics.h"
#include "server/utils/metricsserver.h"

namespace {

bool hasLine(const std::string& text, const std::string& line) {
  // The added line break lets the first line match too. Needing a break on both sides keeps
  // "_count 4" from matching "_count 40".
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

enum class color { red, green };

// A histogram's buckets count every duration up to their bound.
TEST(MetricsRegistry, HistogramBucketsAreCumulativeAndEndInTheCount) {
  static constexpr std::array<double, 4> bounds = {0.0005, 0.0025, 0.005, 120};
  metricHistogram<bounds.size()> took(bounds);
  took.observe(std::chrono::microseconds(100));
  took.observe(std::chrono::microseconds(400));  // on the first bound: still in its bucket
  took.observe(std::chrono::milliseconds(4));
  took.observe(std::chrono::seconds(121));  // beyond the last bound
  metricsRegistry registry;
  registry.histogram("test_duration_seconds", "Durations.", took);
  const std::string text = registry.render(0);
  const std::string name = "test_duration_seconds";
  EXPECT_TRUE(hasLine(text, name + "_bucket{le=\"0.0005\"} 2")) << text;
  EXPECT_TRUE(hasLine(text, name + "_bucket{le=\"0.0025\"} 2")) << text;
  EXPECT_TRUE(hasLine(text, name + "_bucket{le=\"0.005\"} 3")) << text;
  EXPECT_TRUE(hasLine(text, name + "_bucket{le=\"120\"} 3")) << text;
  EXPECT_TRUE(hasLine(text, name + "_bucket{le=\"+Inf\"} 4")) << text;
  EXPECT_TRUE(hasLine(text, name + "_count 4")) << text;
  EXPECT_TRUE(hasLine(text, name + "_sum 121.0045")) << text;
  EXPECT_TRUE(hasLine(text, "# TYPE " + name + " histogram")) << text;
}

TEST(MetricsRegistry, PageHoldsTheFamiliesInTheOrderAddedBetweenHealthAndProcess) {
  metricCounter events;
  events.add(3);
  metricGauge level;
  level.add(2);
  level.sub(5);  // a close counted before its open
  metricCounters<color, 2> colors;
  colors.add(color::green, 4);
  listenerState board("board"), web("web");
  metricsRegistry registry;
  registry.listener(board);
  registry.listener(web);
  registry.counter("test_events_total", "Events.", events);
  registry.gauge("test_level", "A level.", level);
  registry.counters("test_colors_total", "By color.", colors, "color", {"red", "green"});
  board.set(true);
  const std::string text = registry.render(0);
  const std::string expected =
      "# HELP sensorgate_healthy 1 while both listeners accept connections and the last save of "
      "config.json worked.\n"
      "# TYPE sensorgate_healthy gauge\n"
      "sensorgate_healthy 0\n"
      "# HELP sensorgate_listening 1 while the listener accepts connections.\n"
      "# TYPE sensorgate_listening gauge\n"
      "sensorgate_listening{listener=\"board\"} 1\n"
      "sensorgate_listening{listener=\"web\"} 0\n"
      "# HELP test_events_total Events.\n"
      "# TYPE test_events_total counter\n"
      "test_events_total 3\n"
      "# HELP test_level A level.\n"
      "# TYPE test_level gauge\n"
      "test_level 0\n"
      "# HELP test_colors_total By color.\n"
      "# TYPE test_colors_total counter\n"
      "test_colors_total{color=\"red\"} 0\n"
      "test_colors_total{color=\"green\"} 4\n"
      "# HELP process_start_time_seconds ";
  EXPECT_EQ(text.rfind("# HELP sensorgate_build_info ", 0), 0u) << text;
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  EXPECT_TRUE(hasLine(text, "# TYPE process_max_fds gauge")) << text;
}

TEST(MetricsRegistry, HealthNamesTheListenersFirstThenEachConditionInOrder) {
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
    listenerState board("board"), web("web");
    metricsRegistry registry;
    registry.listener(board);
    registry.listener(web);
    registry.healthCheck([&c]() -> std::optional<std::string> {
      if (c.lastSave != false) return std::nullopt;
      return "the last save of config.json failed";
    });
    board.set(c.board);
    web.set(c.web);
    healthVerdict v = registry.health();
    EXPECT_EQ(v.Healthy, c.healthy) << c.name;
    EXPECT_EQ(v.Text, c.text) << c.name;
    EXPECT_EQ(registry.everyListenerListens(), c.board && c.web) << c.name;
  }
}

// The length includes the blank line itself: 23 + 9 + 2 = 34 in the first case. Skipped empty
// lines at the front are counted too, 4 + 16 + 2 = 22. Zero means the head is not complete yet.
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

// A malformed request line gives 400, while a well-formed one with another method gives 405. A
// query does not change the route, and answers say HTTP/1.1 even to a 1.0 request. The health row
// leaves the status code open and checks just the version.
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
    // Searching backwards from position 0 can match at the very start alone, so this tests a
    // prefix.
    EXPECT_EQ(answer.rfind(c.statusLine, 0), 0u) << c.name << "\n" << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    const auto end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.name;
    // The four characters skipped are the blank line that ends the headers.
    const std::string body = answer.substr(end + 4);
    EXPECT_EQ(!body.empty(), c.body) << c.name;
    // HEAD announces the length of the body it leaves out.
    const auto lengthAt = answer.find("Content-Length: ");
    ASSERT_NE(lengthAt, std::string::npos) << c.name;
    if (c.body) {
      // "Content-Length: " is 16 characters long, and the number ends at the carriage return after
      // it. For HEAD the announced length differs from the empty body, so that row is left out.
      EXPECT_EQ(std::stoul(answer.substr(lengthAt + 16)), body.size()) << c.name;
    }
  }
  // A 405 answer must name the methods that are allowed.
  EXPECT_NE(answerMetricsRequest("PUT /metrics HTTP/1.1\r\n\r\n").find("\r\nAllow: GET, HEAD\r\n"),
            std::string::npos);
  // This content type marks the Prometheus text format, which tells a scraper how to parse the
  // body.
  EXPECT_NE(answerMetricsRequest("GET /metrics HTTP/1.1\r\n\r\n")
                .find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
}

}  // namespace
