#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/config/config.h"
#include "server/config/configmetrics.h"
#include "server/config/lastseen.h"
#include "server/interface/webmetrics.h"
#include "server/interface/webserver.h"
#include "server/server/devicelink.h"
#include "server/server/eventlog.h"
#include "server/server/forwarder.h"
#include "server/server/forwardmetrics.h"
#include "server/server/framecounters.h"
#include "server/server/linkmetrics.h"
#include "server/server/registrymirror.h"
#include "server/server/summary.h"
#include "server/utils/console.h"
#include "server/utils/limits.h"
#include "server/utils/loops.h"
#include "server/utils/metrics.h"
#include "server/utils/metricsserver.h"
#include "server/utils/offload.h"
#include "server/utils/settings.h"
#include "server/utils/shutdown.h"
#include "server/utils/text.h"
#include "server/utils/threads.h"

namespace asio = boost::asio;

namespace {

constexpr std::string_view usage =
    "Usage: sensorgate [--help | --version]\n"
    "\n"
    "Receives the readings of registered sensor boards on TCP port 9000, forwards them to the\n"
    "database named in config.json and serves the administration interface on HTTP port 9080.\n"
    "It runs in its working directory, which holds config.json and server/templates, and writes\n"
    "its messages to standard output. It takes no other arguments.\n"
    "\n"
    "Environment:\n"
    "  SENSORGATE_ADMIN_PASSWORD  password of the account \"admin\" while config.json has none\n"
    "  SENSORGATE_METRICS_ADDR    also serve GET /metrics and GET /healthz there, such as\n"
    "                             127.0.0.1:9102 (off when unset)\n"
    "  SENSORGATE_HEADER_TIMEOUT  seconds a request header may take (default 30)\n"
    "  SENSORGATE_BODY_TIMEOUT    a request body brings 1 KiB in every this many seconds (10)\n"
    "  SENSORGATE_MEMORY_LIMIT_MIB  MiB all partial requests and frames may hold (256)\n"
    "  SENSORGATE_QUEUE_LIMIT     the most the forward queue keeps on disk (default 1G)\n"
    "  SENSORGATE_QUEUE_RESERVE   the free space the queue leaves on its disk (default 64M)\n"
    "  SENSORGATE_FRAME_WAIT_MS   the longest a frame waits for the database (default 1000)\n"
    "  SENSORGATE_BOARD_RATE      the most frames a second of one board ID (1000; 0: none)\n"
    "  SENSORGATE_BOARD_HEADER_TIMEOUT  seconds a board connection has for its first header\n"
    "                             while the board connections are nearly full (10)\n"
    "  SENSORGATE_THREADS         network threads, 1 to 256 (default: one per CPU, at most 4)\n"
    "  SENSORGATE_JOURNAL_READINGS  yes: the lines of each board connection and frame also go\n"
    "                             to the system journal, at the debug level (default no)\n"
    "  SENSORGATE_REGISTRY        etcd://host:2379,host:2379/prefix: accounts, boards, the\n"
    "                             secret and the database setting live in etcd under the\n"
    "                             prefix, shared by every gateway (config.json when unset)\n"
    "  SENSORGATE_ETCD_USER, SENSORGATE_ETCD_PASSWORD_FILE  etcd's user and a file holding its\n"
    "                             password, when etcd's authentication is on\n"
    "  SENSORGATE_GATEWAY_NAME    this gateway's name in etcd, under which it keeps its boards'\n"
    "                             LastSeen (default: the host name)\n"
    "  SENSORGATE_LASTSEEN_INTERVAL  seconds between two writes of LastSeen to etcd (10)\n"
    "  HTTP_PROXY, NO_PROXY       proxy of the database client\n"
    "\n"
    "See sensorgate(8).\n";

void writeTo(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The server itself takes no arguments: anything given on the command line is a question for it,
// answered without starting anything (no port, no file).
[[noreturn]] void answerArguments(int argc, char** argv) {
  const std::string_view arg = argv[1];
  if (argc == 2 && arg == "--help") {
    writeTo(STDOUT_FILENO, usage);
    std::exit(0);
  }
  if (argc == 2 && arg == "--version") {
    writeTo(STDOUT_FILENO, std::string("sensorgate ") + programVersion() + "\n");
    std::exit(0);
  }
  // After a question the server would answer, the one too many is the next argument.
  const bool question = arg == "--help" || arg == "--version";
  const std::string_view unexpected = question && argc > 2 ? std::string_view(argv[2]) : arg;
  writeTo(STDERR_FILENO, "sensorgate: unexpected argument '" + std::string(unexpected) + "'\n\n");
  writeTo(STDERR_FILENO, usage);
  std::exit(2);
}

// How long database writes in flight may take to finish once a stop begins.
constexpr auto stopGrace = std::chrono::seconds(10);
// How long boards have to leave once a stop begins: one that watches its connection leaves
// within a round trip, and one that finds the end at its next write still has that frame read
// if it comes within this time.
constexpr auto stopLeaving = std::chrono::seconds(1);

// Every board connection holds a descriptor; the usual soft limit of 1024 would cap the boards
// far below what the hard limit allows.
void raiseOpenFilesLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// glibc's malloc keeps what bursts needed, and the resident size climbs to a plateau set by the
// largest burst so far: once in each thread's arena, and again wherever a large buffer (a batch
// of the queue, the body of a request shared by many frames, a long request header) was carved
// out of an arena after the first one of its size raised the threshold for mapping such buffers
// on their own. An arena for each network thread and one for the helper threads (by default
// glibc makes up to eight per core), and a fixed threshold, so that large buffers always go back
// when freed. Fewer arenas than network threads make them wait on each other's arena for every
// block beyond the per-thread cache (the device link with 1 KiB frames fell from 1.15 to 0.75 of
// the C receiver with two). The process's only allocator settings.
void boundAllocator(unsigned ioThreads) {
  mallopt(M_ARENA_MAX, static_cast<int>(ioThreads) + 1);
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
}

std::uint64_t queueLimit() {
  const char* text = settingText(queueLimitVariable);
  if (!text) return defaultQueueLimit;
  std::optional<std::uint64_t> limit = parseByteSize(text);
  if (limit && *limit >= smallestQueueLimit) return *limit;
  consoleWrite(formatMessage("%s=%s is not a size of at least 64K; the forward queue keeps up "
                             "to 1G\n",
                             {fmtArg(queueLimitVariable), fmtArg(text)}),
               consoleLevel::warning);
  return defaultQueueLimit;
}

std::uint64_t queueReserve() {
  const char* text = settingText(queueReserveVariable);
  if (!text) return defaultQueueReserve;
  if (std::optional<std::uint64_t> reserve = parseByteSize(text)) return *reserve;
  consoleWrite(formatMessage("%s=%s is not a size; the forward queue leaves 64M free\n",
                             {fmtArg(queueReserveVariable), fmtArg(text)}),
               consoleLevel::warning);
  return defaultQueueReserve;
}

std::chrono::milliseconds frameWait() {
  const char* text = settingText(frameWaitVariable);
  if (!text) return defaultFrameWait;
  std::optional<std::uint64_t> ms = parseUint64(text);
  if (ms && *ms >= 1 && *ms <= 120000) return std::chrono::milliseconds(*ms);
  consoleWrite(formatMessage("%s=%s is not a number of milliseconds from 1 to 120000; frames wait "
                             "for the database at most 1000 ms\n",
                             {fmtArg(frameWaitVariable), fmtArg(text)}),
               consoleLevel::warning);
  return defaultFrameWait;
}

// The graceful stop on SIGTERM, SIGINT or SIGHUP (which systemd's Restart= then follows): no new
// connections or frames, writes in flight get their time, the rest stays queued, every board's
// LastSeen reaches the file, and the frame counters of the sealed boards theirs.
asio::awaitable<void> stopOnSignal(asio::signal_set& signals) {
  auto [ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // A second signal ends the process at once: its default action is back.
  boost::system::error_code ignored;
  signals.clear(ignored);
  requestStop();
  const auto deadline = std::chrono::steady_clock::now() + stopGrace;
  // Boards are told to go first, and what they send until they have gone is decoded and written
  // as usual: a board that moves to another gateway loses nothing on the way.
  co_await boardsLeft(std::chrono::steady_clock::now() + stopLeaving);
  // Frames waiting for the database go on, and every frame already read is handled, its points
  // kept, before the queue is made durable: a stop loses nothing decoded.
  co_await beginForwarderStop();
  co_await framesSettled(deadline);
  const std::size_t waiting = co_await stopForwarder(deadline);
  // In turn with the administrators' changes: one still being saved is saved first.
  auto save = [] { return saveConfigUnattended(); };
  errorValue saved = co_await offload(configSaveThread(), std::move(save));
  // etcd away loses nothing: the save above kept every LastSeen in the local copy.
  co_await writeLastSeenAtStop();
  errorValue counted = boardCounters().close();
  errCheck(counted, "Failed to write frame counters");
  if (waiting > 0)
    consolePrint("Server stopped; %d points wait in the forward queue for the next start\n",
                 waiting);
  else
    consoleWrite("Server stopped\n");
  // Connections and coroutines still open are left to the system: their clean-ups would print.
  consoleFlush();
  ::_exit(saved || counted ? 1 : 0);
}

// A save that failed (a full disk, say) is tried again every few seconds: health then says how
// the disk is now. On the save thread, in turn with the administrators' changes.
asio::awaitable<void> retryFailedSaves() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(2));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (configSaveFailing() && !stopRequested()) {
      auto retry = [] { return retryFailedSave(); };
      co_await offload(configSaveThread(), std::move(retry));
    }
  }
}

// The metrics page in its order, and what the health check asks after the listeners, in the
// order its answer names the failures.
void registerMetrics(metricsRegistry& metrics) {
  registerDeviceLinkMetrics(metrics);
  registerForwardMetrics(metrics);
  registerWebMetrics(metrics);
  registerConfigMetrics(metrics);
  registerConsoleMetrics(metrics);
  metrics.healthCheck(configSaveTrouble);
  metrics.healthCheck(forwardQueueTrouble);
  metrics.healthCheck(configRecordsTrouble);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) answerArguments(argc, argv);
  markProcessStart();
  registerMetrics(processMetrics());
  // A write to a reader that has gone (standard output into a closed pipe, a peer's socket) fails
  // with EPIPE and is reported, instead of ending the server without a word.
  std::signal(SIGPIPE, SIG_IGN);
  setConfigDefaults();
  initServerLogs();
  std::optional<etcdSettings> registry;
  errCheckExit(etcdSettingsFromEnvironment(registry), "Unusable registry settings");
  // The client lives as long as the process: the mirror's watch uses it to the end.
  std::unique_ptr<etcdClient> etcd;
  if (registry) {
    std::string gateway;
    std::chrono::seconds interval{};
    errCheckExit(gatewaySettingsFromEnvironment(gateway, interval), "Unusable gateway settings");
    setGatewayName(std::move(gateway), interval);
    etcd = std::make_unique<etcdClient>(std::move(*registry));
    loadRegistryFromEtcd(*etcd);
  } else {
    loadConfig();
  }
  // Without the counters of the sealed boards, every frame they ever sent could be replayed.
  errCheckExit(boardCounters().open(), "Unable to open frame counter file");
  boardCounters().startWriter();
  raiseOpenFilesLimit();

  std::optional<unsigned> set;
  if (const char* text = std::getenv(ioThreadsVariable)) {
    set = parseThreadCount(text);
    if (!set) consolePrint("Ignoring %s=%s: not a number from 1 to 256\n", ioThreadsVariable, text);
  }
  unsigned threads = ioThreadCount(set, allowedCpus());
  // Each loop holds three descriptors (its epoll set, its wake-up and its timer) of the reserve:
  // under an open-files limit too small for the whole reserve, one loop serves.
  if (processDescriptorBudget().Reserve < reserveCeiling) threads = 1;
  boundAllocator(threads);

  eventLoops loops(threads);
  shareConnections(loops);
  asio::io_context& io = loops[0];
  startForwarder(loops, queueDirectory, queueLimit(), frameWait(), queueReserve());
  asio::signal_set stopSignals(io, SIGTERM, SIGINT, SIGHUP);
  asio::co_spawn(io, stopOnSignal(stopSignals), asio::detached);
  asio::co_spawn(io, retryFailedSaves(), asio::detached);
  startJournalSummary(io);
  asio::co_spawn(io, serveInterface(":9080"), asio::detached);
  asio::co_spawn(io, serve(":9000"), asio::detached);
  if (etcd) asio::co_spawn(io, mirrorRegistry(*etcd), asio::detached);
  if (const char* metrics = std::getenv(metricsAddressEnv);
      metrics != nullptr && metrics[0] != '\0')
    asio::co_spawn(io, serveMetrics(metrics), asio::detached);
  loops.run();
}
