#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The server's counters and gauges, for the metrics page and the health check. The set of series
// is fixed (nothing per board or per client), and each is a relaxed atomic: counting costs one
// add where the event happens, from any thread, whether or not anything reads them.

/// Why a board's frame was refused. badTag and replayed are of sealed frames only.
enum class frameRefusal { unregistered, badLength, decryption, shortRead, badTag, replayed };
inline constexpr std::size_t frameRefusalKinds = 6;

/// How one write to the database ended: answered 2xx, answered with another status, or no answer
/// (connection, time limit).
enum class databaseOutcome { ok, refused, failed };
inline constexpr std::size_t databaseOutcomeKinds = 3;

/// Why points that were decoded never reached the database: the queue was full and its oldest
/// file went, the queue could not write them (a full disk), the database refused them for good
/// (a frame's own write: nothing keeps it), or a write failed where no queue keeps them.
enum class dropReason { queueFull, queueError, refused, unqueued };
inline constexpr std::size_t dropReasonKinds = 4;

/// The listeners whose state the health check reports.
enum class listenerKind { board, web };

/// Upper bounds, in seconds, of the buckets of the database write latency histogram (the last,
/// +Inf, is implied). They reach the database client's time limit of 120 s.
inline constexpr std::array<double, 16> databaseLatencyBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 120};

/// A board connection was accepted; it counts as open until countBoardConnectionClosed.
void countBoardConnectionOpened();
void countBoardConnectionClosed();
/// A frame of the board was decrypted and decoded; the board counts as online for a minute.
void countFrameDecoded(std::uint16_t board);
void countFrameRefused(frameRefusal why);
/// A write to the database ended after took.
void countDatabaseWrite(databaseOutcome outcome, std::chrono::nanoseconds took);
/// The database took points (an answer of 300 or less to the request that carried them).
void countPointsWritten(std::uint64_t points);
/// Points that will never reach the database.
void countPointsDropped(dropReason why, std::uint64_t points);
/// The database refused a request's points for good (a status that sending again cannot change).
void countBatchRefused();
/// A request to the database carrying points, counted as in flight for the object's life.
class databaseWriteInFlight {
 public:
  explicit databaseWriteInFlight(std::uint64_t points);
  databaseWriteInFlight(const databaseWriteInFlight&) = delete;
  databaseWriteInFlight& operator=(const databaseWriteInFlight&) = delete;
  ~databaseWriteInFlight();

 private:
  std::uint64_t points_;
};
/// The forwarding queue's content: points and bytes waiting, and when the oldest waiting point
/// was queued (nanoseconds since the Unix epoch; none when the queue is empty).
void setForwardQueue(std::uint64_t points, std::uint64_t bytes,
                     std::optional<std::int64_t> oldestQueuedUnixNanos);
/// Whether the forward queue can write its files (its latest write, or its check at start,
/// worked).
void setForwardQueueWritable(bool writable);
/// A web request was answered with status.
void countWebRequest(unsigned status);
void countLogin(bool succeeded);
/// A save of config.json ended; the last outcome is also what the health check reports.
void countConfigSave(bool succeeded);
/// The records of config.json the start left out (0: none, or none since an administrator's save).
void setConfigRecordsRefused(std::size_t records);
/// A write to standard output failed.
void countConsoleWriteFailure();
/// Whether the listener is accepting connections.
void setListening(listenerKind listener, bool listening);

/// A subsystem's own figures, kept by the subsystem: Render gives its families in the Prometheus
/// text format, Note a line for the health check that does not make the process unhealthy (empty
/// for none). Either may be empty. Added at start, before the loops run; called on each snapshot.
struct metricsSource {
  std::function<std::string()> Render;
  std::function<std::string()> Note;
};
void addMetricsSource(metricsSource source);

/// A copy of every series at one moment, and what the process reports of itself.
struct metricsSnapshot {
  std::int64_t BoardConnectionsOpen = 0;
  std::uint64_t BoardConnectionsAccepted = 0;
  std::uint64_t FramesDecoded = 0;
  std::uint64_t BoardsOnline = 0;  ///< boards with a frame decoded within the last minute
  std::array<std::uint64_t, frameRefusalKinds> FramesRefused{};
  std::array<std::uint64_t, databaseOutcomeKinds> DatabaseWrites{};
  /// Writes per latency bucket (not cumulative); the last entry is beyond every bound.
  std::array<std::uint64_t, databaseLatencyBuckets.size() + 1> DatabaseLatency{};
  std::uint64_t DatabaseLatencyNanos = 0;  ///< sum of all write times
  std::uint64_t PointsWritten = 0;
  std::array<std::uint64_t, dropReasonKinds> PointsDropped{};
  std::uint64_t BatchesRefused = 0;
  std::int64_t WritesInFlight = 0;
  std::int64_t PointsInFlight = 0;
  std::uint64_t QueuePoints = 0;
  std::uint64_t QueueBytes = 0;
  std::optional<std::int64_t> QueueOldestUnixNanos;
  std::array<std::uint64_t, 5> WebRequests{};  ///< by status class, 1xx to 5xx
  std::uint64_t LoginsSucceeded = 0;
  std::uint64_t LoginsFailed = 0;
  std::uint64_t ConfigSaves = 0;
  std::uint64_t ConfigSaveFailures = 0;
  std::uint64_t ConsoleWriteFailures = 0;
  bool BoardListening = false;
  bool WebListening = false;
  std::optional<bool> LastSaveSucceeded;  ///< none before the first save
  std::size_t ConfigRecordsRefused = 0;
  bool QueueWritable = true;
  std::int64_t StartUnixNanos = 0;
  // Of the process, from /proc; zero where unknown.
  double CpuSeconds = 0;
  std::uint64_t ResidentBytes = 0;
  std::uint64_t OpenFiles = 0;
  std::uint64_t MaxOpenFiles = 0;
  std::string SourcesText;                ///< what the added sources render
  std::vector<std::string> SourcesNotes;  ///< their health notes, each without a line break
};

/// Notes the process's start time; called once, first thing in main.
void markProcessStart();

/// Every series now, with the process's own figures.
metricsSnapshot takeMetricsSnapshot();

/// The snapshot in the Prometheus text exposition format (version 0.0.4), read at nowUnixNanos
/// (for the age of the oldest queued point).
std::string renderMetrics(const metricsSnapshot& m, std::int64_t nowUnixNanos);

/// The health check's verdict: healthy while both listeners accept connections and the last save
/// of config.json, if there was one, worked. Text: "ok", or each reason on a line of its own.
struct healthVerdict {
  bool Healthy = false;
  std::string Text;
};
healthVerdict judgeHealth(const metricsSnapshot& m);

/// The version of this program, as its package names it.
const char* programVersion();
