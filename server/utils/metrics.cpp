#include "server/utils/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>

#include "server/utils/readiness.h"
#include "server/utils/timefmt.h"

#ifndef SENSORGATE_VERSION
#define SENSORGATE_VERSION "unknown"
#endif

namespace {

using counter = std::atomic<std::uint64_t>;
constexpr auto relaxed = std::memory_order_relaxed;

struct series {
  std::atomic<std::int64_t> boardConnectionsOpen{0};
  counter boardConnectionsAccepted{0};
  counter framesDecoded{0};
  // The second (of the steady clock, plus one) of each board's last decoded frame; 0: none yet.
  // One slot for every ID a board can have, so that counting a frame is a store and nothing
  // grows with the boards that connect.
  std::array<std::atomic<std::uint32_t>, 65536> lastFrameSecond{};
  counter pointsWritten{0};
  std::array<counter, dropReasonKinds> pointsDropped{};
  counter batchesRefused{0};
  std::atomic<std::int64_t> writesInFlight{0};
  std::atomic<std::int64_t> pointsInFlight{0};
  std::array<counter, databaseOutcomeKinds> databaseWrites{};
  std::array<counter, databaseLatencyBuckets.size() + 1> databaseLatency{};
  counter databaseLatencyNanos{0};
  std::array<counter, frameRefusalKinds> framesRefused{};
  counter queuePoints{0};
  counter queueBytes{0};
  std::atomic<std::int64_t> queueOldestUnixNanos{0};  // 0: empty
  std::array<counter, 5> webRequests{};
  counter loginsSucceeded{0};
  counter loginsFailed{0};
  counter configSaves{0};
  counter configSaveFailures{0};
  counter consoleWriteFailures{0};
  std::atomic<bool> boardListening{false};
  std::atomic<bool> webListening{false};
  std::atomic<int> lastSave{0};  // 0: none yet, 1: worked, -1: failed
  counter configRecordsRefused{0};
  std::atomic<bool> queueWritable{true};
  std::atomic<std::int64_t> startUnixNanos{0};
};

series& theSeries() {
  static series s;
  return s;
}

std::size_t bucketOf(std::chrono::nanoseconds took) {
  const double seconds = std::chrono::duration<double>(took).count();
  std::size_t i = 0;
  while (i < databaseLatencyBuckets.size() && seconds > databaseLatencyBuckets[i]) ++i;
  return i;
}

// Process figures from /proc/self/stat: user and system CPU time (fields 14 and 15, in clock
// ticks) and the resident set (field 24, in pages).
void readProcessStat(metricsSnapshot& m) {
  std::FILE* f = std::fopen("/proc/self/stat", "re");
  if (!f) return;
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name (field 2) is in parentheses and may hold blanks; count from the last ')'.
  std::string_view text(buf, n);
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return;
  text.remove_prefix(close + 1);
  std::uint64_t fields[23] = {};  // fields 3 to 25
  for (std::uint64_t& field : fields) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const auto end = text.find(' ');
    std::string_view word = text.substr(0, end);
    std::from_chars(word.data(), word.data() + word.size(), field);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (ticks > 0)
    m.CpuSeconds = static_cast<double>(fields[11] + fields[12]) / static_cast<double>(ticks);
  if (page > 0) m.ResidentBytes = fields[21] * static_cast<std::uint64_t>(page);
}

std::uint64_t countOpenFiles() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  std::uint64_t n = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // less the directory's own descriptor
}

// The exposition text, one family at a time.
class exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  void sample(std::string_view name, std::string_view labels, double value) {
    text_.append(name);
    if (!labels.empty()) text_.append("{").append(labels).append("}");
    text_.append(" ");
    appendNumber(value);
    text_.append("\n");
  }
  void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
    text_.append(name);
    if (!labels.empty()) text_.append("{").append(labels).append("}");
    text_.append(" ").append(std::to_string(value)).append("\n");
  }
  /// One sample of the family for each label set, with the value of the same index.
  template <std::size_t N>
  void samples(std::string_view name, const std::string_view (&labels)[N],
               const std::array<std::uint64_t, N>& values) {
    for (std::size_t i = 0; i < N; ++i) sample(name, labels[i], values[i]);
  }
  void appendNumber(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    text_.append(buf, ec == std::errc() ? end : buf);
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

double seconds(std::int64_t nanos) {
  return static_cast<double>(nanos) / 1e9;
}

}  // namespace

void countBoardConnectionOpened() {
  theSeries().boardConnectionsOpen.fetch_add(1, relaxed);
  theSeries().boardConnectionsAccepted.fetch_add(1, relaxed);
}

void countBoardConnectionClosed() {
  theSeries().boardConnectionsOpen.fetch_sub(1, relaxed);
}

// A board is online while its last frame is at most this old.
constexpr std::uint32_t onlineSeconds = 60;

std::uint32_t steadySecond() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(
             std::chrono::duration_cast<std::chrono::seconds>(since).count()) +
         1;
}

void countFrameDecoded(std::uint16_t board) {
  series& s = theSeries();
  s.framesDecoded.fetch_add(1, relaxed);
  // Written once a second at most: a store for every frame would pass the line between threads.
  const std::uint32_t now = steadySecond();
  if (s.lastFrameSecond[board].load(relaxed) != now) s.lastFrameSecond[board].store(now, relaxed);
}

void countPointsWritten(std::uint64_t points) {
  theSeries().pointsWritten.fetch_add(points, relaxed);
}

void countPointsDropped(dropReason why, std::uint64_t points) {
  theSeries().pointsDropped[static_cast<std::size_t>(why)].fetch_add(points, relaxed);
}

void countBatchRefused() {
  theSeries().batchesRefused.fetch_add(1, relaxed);
}

databaseWriteInFlight::databaseWriteInFlight(std::uint64_t points) : points_(points) {
  theSeries().writesInFlight.fetch_add(1, relaxed);
  theSeries().pointsInFlight.fetch_add(static_cast<std::int64_t>(points_), relaxed);
}

databaseWriteInFlight::~databaseWriteInFlight() {
  theSeries().writesInFlight.fetch_sub(1, relaxed);
  theSeries().pointsInFlight.fetch_sub(static_cast<std::int64_t>(points_), relaxed);
}

void countFrameRefused(frameRefusal why) {
  theSeries().framesRefused[static_cast<std::size_t>(why)].fetch_add(1, relaxed);
}

void countDatabaseWrite(databaseOutcome outcome, std::chrono::nanoseconds took) {
  series& s = theSeries();
  s.databaseWrites[static_cast<std::size_t>(outcome)].fetch_add(1, relaxed);
  s.databaseLatency[bucketOf(took)].fetch_add(1, relaxed);
  s.databaseLatencyNanos.fetch_add(
      static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)), relaxed);
}

void setForwardQueue(std::uint64_t points, std::uint64_t bytes,
                     std::optional<std::int64_t> oldestQueuedUnixNanos) {
  series& s = theSeries();
  s.queuePoints.store(points, relaxed);
  s.queueBytes.store(bytes, relaxed);
  s.queueOldestUnixNanos.store(oldestQueuedUnixNanos.value_or(0), relaxed);
}

void countWebRequest(unsigned status) {
  const unsigned kind = status / 100;
  if (kind >= 1 && kind <= 5) theSeries().webRequests[kind - 1].fetch_add(1, relaxed);
}

void countLogin(bool succeeded) {
  (succeeded ? theSeries().loginsSucceeded : theSeries().loginsFailed).fetch_add(1, relaxed);
}

void countConfigSave(bool succeeded) {
  series& s = theSeries();
  s.configSaves.fetch_add(1, relaxed);
  if (!succeeded) s.configSaveFailures.fetch_add(1, relaxed);
  s.lastSave.store(succeeded ? 1 : -1, relaxed);
}

void setForwardQueueWritable(bool writable) {
  theSeries().queueWritable.store(writable, relaxed);
}

void setConfigRecordsRefused(std::size_t records) {
  theSeries().configRecordsRefused.store(records, relaxed);
}

void countConsoleWriteFailure() {
  theSeries().consoleWriteFailures.fetch_add(1, relaxed);
}

void setListening(listenerKind listener, bool listening) {
  series& s = theSeries();
  (listener == listenerKind::board ? s.boardListening : s.webListening).store(listening, relaxed);
  // The listeners start on different threads: whichever comes second tells that both are up.
  if (listening && s.boardListening.load() && s.webListening.load()) announceReady();
}

void markProcessStart() {
  theSeries().startUnixNanos.store(nowUnixNanos(), relaxed);
}

namespace {

std::mutex sourcesLock;
std::vector<metricsSource>& sources() {
  static std::vector<metricsSource> added;  // guarded by sourcesLock
  return added;
}

}  // namespace

void addMetricsSource(metricsSource source) {
  std::lock_guard hold(sourcesLock);
  sources().push_back(std::move(source));
}

metricsSnapshot takeMetricsSnapshot() {
  const series& s = theSeries();
  metricsSnapshot m;
  {
    std::lock_guard hold(sourcesLock);
    for (const metricsSource& source : sources()) {
      if (source.Render) m.SourcesText += source.Render();
      if (source.Note) {
        if (std::string note = source.Note(); !note.empty())
          m.SourcesNotes.push_back(std::move(note));
      }
    }
  }
  m.BoardConnectionsOpen = s.boardConnectionsOpen.load(relaxed);
  m.BoardConnectionsAccepted = s.boardConnectionsAccepted.load(relaxed);
  m.FramesDecoded = s.framesDecoded.load(relaxed);
  const std::uint32_t now = steadySecond();
  for (const auto& second : s.lastFrameSecond) {
    const std::uint32_t seen = second.load(relaxed);
    if (seen != 0 && now - seen < onlineSeconds) ++m.BoardsOnline;
  }
  m.PointsWritten = s.pointsWritten.load(relaxed);
  for (std::size_t i = 0; i < m.PointsDropped.size(); ++i)
    m.PointsDropped[i] = s.pointsDropped[i].load(relaxed);
  m.BatchesRefused = s.batchesRefused.load(relaxed);
  m.WritesInFlight = s.writesInFlight.load(relaxed);
  m.PointsInFlight = s.pointsInFlight.load(relaxed);
  for (std::size_t i = 0; i < m.FramesRefused.size(); ++i)
    m.FramesRefused[i] = s.framesRefused[i].load(relaxed);
  for (std::size_t i = 0; i < m.DatabaseWrites.size(); ++i)
    m.DatabaseWrites[i] = s.databaseWrites[i].load(relaxed);
  for (std::size_t i = 0; i < m.DatabaseLatency.size(); ++i)
    m.DatabaseLatency[i] = s.databaseLatency[i].load(relaxed);
  m.DatabaseLatencyNanos = s.databaseLatencyNanos.load(relaxed);
  m.QueuePoints = s.queuePoints.load(relaxed);
  m.QueueBytes = s.queueBytes.load(relaxed);
  if (auto oldest = s.queueOldestUnixNanos.load(relaxed); oldest != 0)
    m.QueueOldestUnixNanos = oldest;
  for (std::size_t i = 0; i < m.WebRequests.size(); ++i)
    m.WebRequests[i] = s.webRequests[i].load(relaxed);
  m.LoginsSucceeded = s.loginsSucceeded.load(relaxed);
  m.LoginsFailed = s.loginsFailed.load(relaxed);
  m.ConfigSaves = s.configSaves.load(relaxed);
  m.ConfigSaveFailures = s.configSaveFailures.load(relaxed);
  m.ConsoleWriteFailures = s.consoleWriteFailures.load(relaxed);
  m.BoardListening = s.boardListening.load(relaxed);
  m.WebListening = s.webListening.load(relaxed);
  if (int last = s.lastSave.load(relaxed); last != 0) m.LastSaveSucceeded = last > 0;
  m.ConfigRecordsRefused = s.configRecordsRefused.load(relaxed);
  m.QueueWritable = s.queueWritable.load(relaxed);
  m.StartUnixNanos = s.startUnixNanos.load(relaxed);
  readProcessStat(m);
  m.OpenFiles = countOpenFiles();
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    m.MaxOpenFiles = lim.rlim_cur;
  return m;
}

std::string renderMetrics(const metricsSnapshot& m, std::int64_t nowUnixNanos) {
  exposition out;
  out.family("sensorgate_build_info", "gauge", "The program's version, as a label.");
  out.sample("sensorgate_build_info", std::string("version=\"") + SENSORGATE_VERSION + "\"",
             std::uint64_t{1});

  out.family("sensorgate_healthy", "gauge",
             "1 while both listeners accept connections and the last save of config.json worked.");
  out.sample("sensorgate_healthy", "", std::uint64_t{judgeHealth(m).Healthy ? 1u : 0u});
  out.family("sensorgate_listening", "gauge", "1 while the listener accepts connections.");
  out.sample("sensorgate_listening", "listener=\"board\"", std::uint64_t{m.BoardListening});
  out.sample("sensorgate_listening", "listener=\"web\"", std::uint64_t{m.WebListening});

  out.family("sensorgate_board_connections_open", "gauge", "Board connections open now.");
  out.sample("sensorgate_board_connections_open", "",
             static_cast<double>(std::max<std::int64_t>(m.BoardConnectionsOpen, 0)));
  out.family("sensorgate_board_connections_total", "counter", "Board connections accepted.");
  out.sample("sensorgate_board_connections_total", "", m.BoardConnectionsAccepted);
  out.family("sensorgate_frames_decoded_total", "counter", "Board frames decrypted and decoded.");
  out.sample("sensorgate_frames_decoded_total", "", m.FramesDecoded);
  out.family("sensorgate_boards_online", "gauge",
             "Boards with a frame decoded within the last minute.");
  out.sample("sensorgate_boards_online", "", m.BoardsOnline);
  out.family("sensorgate_frames_refused_total", "counter",
             "Board frames refused, by reason; each ends its connection.");
  constexpr std::string_view refusals[frameRefusalKinds] = {
      "reason=\"unregistered\"", "reason=\"bad_length\"", "reason=\"decryption\"",
      "reason=\"short_read\"",   "reason=\"bad_tag\"",    "reason=\"replayed\""};
  out.samples("sensorgate_frames_refused_total", refusals, m.FramesRefused);

  out.family("sensorgate_database_writes_total", "counter",
             "Writes to the database, by outcome: ok (2xx), refused (another status), failed (no "
             "answer).");
  constexpr std::string_view outcomes[databaseOutcomeKinds] = {
      "outcome=\"ok\"", "outcome=\"refused\"", "outcome=\"failed\""};
  out.samples("sensorgate_database_writes_total", outcomes, m.DatabaseWrites);
  out.family("sensorgate_database_writes_in_flight", "gauge",
             "Requests to the database sent and not yet answered.");
  out.sample("sensorgate_database_writes_in_flight", "",
             static_cast<std::uint64_t>(std::max<std::int64_t>(m.WritesInFlight, 0)));
  out.family("sensorgate_database_points_in_flight", "gauge",
             "Points in the requests to the database not yet answered.");
  out.sample("sensorgate_database_points_in_flight", "",
             static_cast<std::uint64_t>(std::max<std::int64_t>(m.PointsInFlight, 0)));
  out.family("sensorgate_database_points_written_total", "counter",
             "Points the database took, each counted once however often it was sent.");
  out.sample("sensorgate_database_points_written_total", "", m.PointsWritten);
  out.family("sensorgate_database_batches_refused_total", "counter",
             "Requests whose points the database refused for good.");
  out.sample("sensorgate_database_batches_refused_total", "", m.BatchesRefused);
  out.family("sensorgate_points_dropped_total", "counter",
             "Points that will never reach the database, by reason.");
  constexpr std::string_view drops[dropReasonKinds] = {"reason=\"queue_full\"",
                                                       "reason=\"queue_error\"",
                                                       "reason=\"refused\"", "reason=\"unqueued\""};
  out.samples("sensorgate_points_dropped_total", drops, m.PointsDropped);
  out.family("sensorgate_database_write_duration_seconds", "histogram",
             "Time from sending a write to the database to its answer or failure.");
  std::uint64_t writes = 0;  // cumulative over the buckets
  for (std::size_t i = 0; i < m.DatabaseLatency.size(); ++i) {
    writes += m.DatabaseLatency[i];
    std::string le = "le=\"";
    if (i < databaseLatencyBuckets.size()) {
      char buf[32];
      auto [end, ec] =
          std::to_chars(buf, buf + sizeof buf, databaseLatencyBuckets[i], std::chars_format::fixed);
      le.append(buf, ec == std::errc() ? end : buf);
    } else {
      le.append("+Inf");
    }
    le.append("\"");
    out.sample("sensorgate_database_write_duration_seconds_bucket", le, writes);
  }
  out.sample("sensorgate_database_write_duration_seconds_sum", "",
             seconds(static_cast<std::int64_t>(m.DatabaseLatencyNanos)));
  out.sample("sensorgate_database_write_duration_seconds_count", "", writes);

  out.family("sensorgate_forward_queue_points", "gauge", "Points waiting for the database.");
  out.sample("sensorgate_forward_queue_points", "", m.QueuePoints);
  out.family("sensorgate_forward_queue_bytes", "gauge",
             "Bytes of line protocol waiting for the database.");
  out.sample("sensorgate_forward_queue_bytes", "", m.QueueBytes);
  out.family("sensorgate_forward_queue_oldest_age_seconds", "gauge",
             "How long the oldest waiting point has waited; 0 when none waits.");
  out.sample("sensorgate_forward_queue_oldest_age_seconds", "",
             m.QueueOldestUnixNanos
                 ? seconds(std::max<std::int64_t>(nowUnixNanos - *m.QueueOldestUnixNanos, 0))
                 : 0.0);

  out.family("sensorgate_web_requests_total", "counter",
             "Requests answered by the web interface, by status class.");
  constexpr std::string_view classes[5] = {"class=\"1xx\"", "class=\"2xx\"", "class=\"3xx\"",
                                           "class=\"4xx\"", "class=\"5xx\""};
  for (std::size_t i = 0; i < 5; ++i)
    out.sample("sensorgate_web_requests_total", classes[i], m.WebRequests[i]);
  out.family("sensorgate_logins_total", "counter", "Login attempts, by outcome.");
  out.sample("sensorgate_logins_total", "outcome=\"succeeded\"", m.LoginsSucceeded);
  out.sample("sensorgate_logins_total", "outcome=\"failed\"", m.LoginsFailed);
  out.family("sensorgate_config_saves_total", "counter", "Saves of config.json, by outcome.");
  out.sample("sensorgate_config_saves_total", "outcome=\"ok\"",
             m.ConfigSaves - m.ConfigSaveFailures);
  out.sample("sensorgate_config_saves_total", "outcome=\"failed\"", m.ConfigSaveFailures);
  out.family("sensorgate_forward_queue_writable", "gauge",
             "1 while the forward queue can write its files (readings are kept).");
  out.sample("sensorgate_forward_queue_writable", "", std::uint64_t{m.QueueWritable ? 1u : 0u});
  out.family("sensorgate_config_records_refused", "gauge",
             "Records of config.json the start could not read (0 once an administrator saved).");
  out.sample("sensorgate_config_records_refused", "",
             static_cast<std::uint64_t>(m.ConfigRecordsRefused));
  out.family("sensorgate_console_write_failures_total", "counter",
             "Messages that could not be written to standard output.");
  out.sample("sensorgate_console_write_failures_total", "", m.ConsoleWriteFailures);

  out.family("process_start_time_seconds", "gauge",
             "Start time of the process since the Unix epoch, in seconds.");
  out.sample("process_start_time_seconds", "", seconds(m.StartUnixNanos));
  out.family("process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.");
  out.sample("process_cpu_seconds_total", "", m.CpuSeconds);
  out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out.sample("process_resident_memory_bytes", "", m.ResidentBytes);
  out.family("process_open_fds", "gauge", "Open file descriptors.");
  out.sample("process_open_fds", "", m.OpenFiles);
  out.family("process_max_fds", "gauge", "The limit of open file descriptors.");
  out.sample("process_max_fds", "", m.MaxOpenFiles);
  return out.take() + m.SourcesText;
}

healthVerdict judgeHealth(const metricsSnapshot& m) {
  healthVerdict v;
  if (!m.BoardListening) v.Text += "the board listener is not accepting connections\n";
  if (!m.WebListening) v.Text += "the web listener is not accepting connections\n";
  if (m.LastSaveSucceeded == false) v.Text += "the last save of config.json failed\n";
  if (!m.QueueWritable) v.Text += "the forward queue cannot write its files\n";
  if (m.ConfigRecordsRefused > 0)
    v.Text += "config.json was not read whole at start: " + std::to_string(m.ConfigRecordsRefused) +
              " records left out\n";
  v.Healthy = v.Text.empty();
  if (v.Healthy) v.Text = "ok\n";
  for (const std::string& note : m.SourcesNotes) v.Text += note + "\n";
  return v;
}

const char* programVersion() {
  return SENSORGATE_VERSION;
}
