#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/config/config.h"
#include "server/interface/web.h"
#include "server/server/devicelink.h"
#include "server/server/eventlog.h"
#include "server/server/forwarder.h"
#include "server/utils/console.h"
#include "server/utils/metrics.h"
#include "server/utils/metricsserver.h"

namespace asio = boost::asio;

namespace {

// Every board connection holds a descriptor; the usual soft limit of 1024 would cap the boards
// far below what the hard limit allows.
void raiseOpenFilesLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// A failure that escapes a coroutine surfaces here; one bad connection must not end the process.
void runLoop(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      consoleError("Unhandled failure: %s\n", e.what());
    } catch (...) {
      consoleWrite("Unhandled failure\n", consoleLevel::error);
    }
  }
}

}  // namespace

int main() {
  markProcessStart();
  // A write to a reader that has gone (standard output into a closed pipe, a peer's socket) fails
  // with EPIPE and is reported, instead of ending the server without a word.
  std::signal(SIGPIPE, SIG_IGN);
  setConfigDefaults();
  initServerLogs();
  loadConfig();
  raiseOpenFilesLimit();
  initForwarder();

  asio::io_context io;
  asio::co_spawn(io, serveInterface(":9080"), asio::detached);
  asio::co_spawn(io, serve(":9000"), asio::detached);
  if (const char* metrics = std::getenv(metricsAddressEnv);
      metrics != nullptr && metrics[0] != '\0')
    asio::co_spawn(io, serveMetrics(metrics), asio::detached);

  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::jthread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { runLoop(io); });
  runLoop(io);
}
