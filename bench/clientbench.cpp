// The database client's own CPU per request: one event loop posting a board's two-line body to
// the database again and again on one kept connection, as the gateway does for a lone board, with
// our client and with the libcurl client it replaced (bench/curlclient.h), in turn. The database
// runs in another process, so only the client's work is counted.
//
//   sensorgate-clientbench [--url URL] [--requests N] [--warmup W] [--pairs P]
//
// Each run is a fresh io_context (so a fresh pool and connection) that first sends W requests
// unmeasured, then N measured ones; P pairs of runs, ours first in each. The last line of the
// output is the figures in JSON; the exit status is 1 when any request failed.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/curlclient.h"
#include "server/server/forwarder.h"
#include "server/server/httpclient.h"
#include "server/server/message.h"

namespace asio = boost::asio;

namespace {

struct benchOptions {
  std::string url = "http://127.0.0.1:8086/write?db=sensors";
  unsigned requests = 20000;
  unsigned warmup = 500;
  unsigned pairs = 9;
};

/// What one run of a client came to.
struct runFigures {
  double cpuMicros = 0;   // the process's CPU (user and system) per measured request
  double userMicros = 0;  // its user-space part
  double wallMicros = 0;  // elapsed time per measured request
  double bodyBytes = 0;   // the bodies' mean length
  unsigned failed = 0;    // requests without a 2xx answer, warm-up included
  std::string firstFailure;
};

/// The process's CPU seconds so far, in user space and in all.
struct cpuSeconds {
  double user = 0;
  double total = 0;
};

cpuSeconds processCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  const double user = seconds(usage.ru_utime);
  return {user, user + seconds(usage.ru_stime)};
}

/// The bodies of one run, made before the clock starts: boards 1..256 in turn, a time stamp of
/// their own each, as the gateway writes them.
std::vector<std::string> runBodies(std::size_t count) {
  const auto start = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::vector<std::string> bodies;
  bodies.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const serverMsg msg{static_cast<std::uint16_t>(1 + i % 256), static_cast<std::uint32_t>(i),
                        (i & 1) != 0};
    bodies.push_back(influxBody(msg, start + static_cast<std::int64_t>(i) * 1000));
  }
  return bodies;
}

// Each client has a record of its own with the same fields.
template <class Outcome>
void noteOutcome(const Outcome& outcome, runFigures& figures) {
  if (!outcome.error && outcome.status >= 200 && outcome.status <= 299) return;
  if (figures.failed++ == 0)
    figures.firstFailure =
        outcome.error ? *outcome.error : "status " + std::to_string(outcome.status);
}

template <class Post>
asio::awaitable<void> postAll(Post post, const benchOptions& options,
                              const std::vector<std::string>& bodies, runFigures& figures) {
  // What the forwarder sends for a database without credentials.
  const std::string authorization = "Authorization: Basic Og==";
  for (unsigned i = 0; i < options.warmup; ++i) {
    const auto outcome = co_await post(options.url, bodies[i], authorization);
    noteOutcome(outcome, figures);
  }
  const cpuSeconds cpuBefore = processCpu();
  const auto wallBefore = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < options.requests; ++i) {
    const auto outcome = co_await post(options.url, bodies[options.warmup + i], authorization);
    noteOutcome(outcome, figures);
  }
  const cpuSeconds cpuAfter = processCpu();
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallBefore;
  figures.cpuMicros = (cpuAfter.total - cpuBefore.total) * 1e6 / options.requests;
  figures.userMicros = (cpuAfter.user - cpuBefore.user) * 1e6 / options.requests;
  figures.wallMicros = wall.count() * 1e6 / options.requests;
}

template <class Post>
runFigures measureRun(Post post, const benchOptions& options) {
  const std::vector<std::string> bodies = runBodies(options.warmup + options.requests);
  runFigures figures;
  for (const std::string& body : bodies) figures.bodyBytes += static_cast<double>(body.size());
  figures.bodyBytes /= static_cast<double>(bodies.size());
  asio::io_context io;
  asio::co_spawn(io, postAll(post, options, bodies, figures), [&io](const std::exception_ptr& e) {
    if (e) std::rethrow_exception(e);
    // A client may keep a timer or a connection's wait with the loop; the run is over.
    io.stop();
  });
  io.run();
  return figures;
}

// Both clients take the default time limit, 120 s.
asio::awaitable<httpOutcome> oursPost(const std::string& url, const std::string& body,
                                      const std::string& authorization) {
  return httpPost(url, body, authorization);
}

asio::awaitable<httpOutcome> libcurlPost(const std::string& url, const std::string& body,
                                         const std::string& authorization) {
  return curlclient::httpPost(url, body, authorization);
}

double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string jsonList(const std::vector<double>& values) {
  std::string text = "[";
  for (double value : values) {
    if (text.size() > 1) text += ',';
    char number[32];
    std::snprintf(number, sizeof number, "%.3f", value);
    text += number;
  }
  return text + "]";
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: sensorgate-clientbench [--url URL] [--requests N] [--warmup W] "
               "[--pairs P]\n");
  std::exit(2);
}

unsigned countArgument(const char* text, unsigned least) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value < least || value > 10'000'000) usage();
  return static_cast<unsigned>(value);
}

benchOptions parseOptions(int argc, char** argv) {
  benchOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (name == "--url")
      options.url = value;
    else if (name == "--requests")
      options.requests = countArgument(value, 1);
    else if (name == "--warmup")
      options.warmup = countArgument(value, 0);
    else if (name == "--pairs")
      options.pairs = countArgument(value, 1);
    else
      usage();
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const benchOptions options = parseOptions(argc, argv);
  curlclient::initHttpClient();
  std::vector<double> oursCpu, libcurlCpu, oursUser, libcurlUser, oursWall, libcurlWall, ratios;
  unsigned failed = 0;
  double bodyBytes = 0;
  for (unsigned pair = 1; pair <= options.pairs; ++pair) {
    const runFigures ours = measureRun(oursPost, options);
    const runFigures libcurl = measureRun(libcurlPost, options);
    for (const runFigures* run : {&ours, &libcurl}) {
      if (run->failed)
        std::fprintf(stderr, "%s: %u requests failed, the first: %s\n",
                     run == &ours ? "ours" : "libcurl", run->failed, run->firstFailure.c_str());
      failed += run->failed;
    }
    bodyBytes = ours.bodyBytes;
    oursCpu.push_back(ours.cpuMicros);
    libcurlCpu.push_back(libcurl.cpuMicros);
    oursUser.push_back(ours.userMicros);
    libcurlUser.push_back(libcurl.userMicros);
    oursWall.push_back(ours.wallMicros);
    libcurlWall.push_back(libcurl.wallMicros);
    ratios.push_back(ours.cpuMicros / libcurl.cpuMicros);
    std::printf(
        "pair %u: CPU per request ours %.2f us, libcurl %.2f us; elapsed %.1f us, %.1f us\n", pair,
        ours.cpuMicros, libcurl.cpuMicros, ours.wallMicros, libcurl.wallMicros);
    std::fflush(stdout);
  }
  std::printf(
      "{\"mode\":\"client\",\"requests\":%u,\"warmup\":%u,\"pairs\":%u,\"body_bytes\":%.1f,"
      "\"failed\":%u,\"ours_cpu_us\":%s,\"libcurl_cpu_us\":%s,\"ours_user_us\":%s,"
      "\"libcurl_user_us\":%s,\"ours_wall_us\":%s,"
      "\"libcurl_wall_us\":%s,\"ratios\":%s,\"ours_cpu_us_median\":%.3f,"
      "\"libcurl_cpu_us_median\":%.3f,\"ratio_median\":%.3f}\n",
      options.requests, options.warmup, options.pairs, bodyBytes, failed, jsonList(oursCpu).c_str(),
      jsonList(libcurlCpu).c_str(), jsonList(oursUser).c_str(), jsonList(libcurlUser).c_str(),
      jsonList(oursWall).c_str(), jsonList(libcurlWall).c_str(), jsonList(ratios).c_str(),
      medianOf(oursCpu), medianOf(libcurlCpu), medianOf(ratios));
  return failed ? 1 : 0;
}
