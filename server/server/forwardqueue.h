#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/utils/console.h"
#include "server/utils/errors.h"

/// The free space the forward queue leaves on its file system by default, and the environment
/// variable that sets it: room for a few saves of config.json of the largest fleet.
inline constexpr std::uint64_t defaultQueueReserve = std::uint64_t{64} << 20;
inline constexpr const char* queueReserveVariable = "SENSORGATE_QUEUE_RESERVE";

// ---- The segment format -------------------------------------------------------------------------
// A segment file is segmentMagic, then records back to back. A record holds the body of one
// database write (line-protocol lines joined by line feeds): its length and its CRC-32, both
// 32-bit little-endian, then the body's bytes. Records are only ever appended, so a crash can cut
// off no more than the last one.

inline constexpr std::string_view segmentMagic{"SGFQ\x01\x00\x00\n", 8};
inline constexpr std::size_t recordHeaderSize = 8;
/// Longer bodies are taken for damage: no write the server makes comes near it.
inline constexpr std::size_t recordBodyLimit = std::size_t{64} << 20;

/// Appends the record of body to out.
void appendRecord(std::string& out, std::string_view body);

/// How the bytes at an offset read as a record.
enum class recordStatus {
  whole,    ///< a record, with its check sum right
  torn,     ///< the bytes end inside a record
  foreign,  ///< not a record this program wrote: a length over the limit or a wrong check sum
};

struct recordRead {
  recordStatus status = recordStatus::torn;
  std::string_view body;  ///< whole: the record's body, a view into the bytes
  std::size_t next = 0;   ///< whole: the offset after the record
};

/// Reads the record that starts at offset at of bytes.
recordRead readRecord(std::string_view bytes, std::size_t at);

/// How a file of records begins against the magic its format starts with.
struct magicRead {
  bool ours = false;    ///< the magic, or none or a start of it, as a crash may leave a new file
  std::size_t end = 0;  ///< the offset after the magic when it is whole; 0 otherwise
  recordStatus tail = recordStatus::whole;  ///< torn: the bytes end inside the magic
};

/// Reads the magic at the start of bytes; the records follow from end when it is not 0.
magicRead readMagic(std::string_view bytes, std::string_view magic);

/// What a whole segment file holds.
struct segmentScan {
  bool segment = false;  ///< starts with segmentMagic, or is empty or a cut-off start of it
  std::size_t records = 0;
  std::size_t lines = 0;  ///< line-protocol lines in the whole records
  std::size_t end = 0;    ///< the offset after the last whole record (0 when there is no header)
  /// whole: the bytes end right after the last whole record; otherwise what follows it.
  recordStatus tail = recordStatus::whole;
};

/// Reads a segment file's bytes from the start.
segmentScan scanSegment(std::string_view bytes);

/// Line-protocol lines in a body (lines joined by line feeds; empty: none).
std::size_t lineCount(std::string_view body);

// ---- The queue ----------------------------------------------------------------------------------

/// How the queue makes its files durable: fdatasync for a file, fsync for the directory. Tests put
/// their own in place, to see that each is done when it must be.
struct queueSyncs {
  std::function<int(int)> file = [](int fd) { return ::fdatasync(fd); };
  std::function<int(int)> directory = [](int fd) { return ::fsync(fd); };
};

/// How many lines each board put into the queue in the current second, to tell the boards that
/// push the most when the queue is full. Made on first use (512 KiB).
class queueShares {
 public:
  /// A board that queues more lines than this in a second (ten frames) pushes the most.
  static constexpr std::uint32_t heavyLines = 20;

  /// Counts the lines of body, board by board.
  void add(std::string_view body, std::chrono::steady_clock::time_point now);
  /// More than heavyLines in this second or the one before.
  bool heavy(std::uint16_t id, std::chrono::steady_clock::time_point now) const;
  /// A board heard over more than one second and not heavy queued lines within the last 10 s.
  bool othersActive(std::chrono::steady_clock::time_point now) const;
  /// Takes the lines of heavy boards out of body (lines joined by line feeds); how many.
  std::size_t dropHeavy(std::string& body, std::chrono::steady_clock::time_point now) const;

 private:
  struct board {
    std::uint32_t Second = 0;
    std::uint32_t Lines = 0;
    std::uint32_t PrevLines = 0;  // in the second before Second
    bool Known = false;           // heard in a second before Second
  };
  std::unique_ptr<board[]> boards_;
  std::optional<std::uint32_t> lastLight_;  // the last second a board that is not heavy queued
};

/// The board ID of a line-protocol line's "board" tag (0 when it has none).
std::uint16_t boardOfLine(std::string_view line);

/// Where the body of a request in flight is kept; settle or requeue it once the outcome is known.
struct queueTicket {
  std::uint64_t segment = 0;  ///< 0: not kept (no queue, or it could not be written)
  std::size_t lines = 0;
};

/// Queued records for one request of the drain task.
struct queueBatch {
  std::uint64_t segment = 0;
  std::size_t begin = 0, end = 0;  ///< the records' byte range in the segment
  std::string body;                ///< their bodies joined by line feeds
  std::size_t lines = 0;
};

/// The durable queue in front of the database, a directory of segment files. A write's body is
/// journalled when its request starts (one write(2), so a crash of the process loses nothing
/// decoded); once its outcome is final it is settled, and journal files whose records are all
/// settled are deleted. A body that must be sent again is requeued: appended to the queue files,
/// which the drain task reads oldest first. Queue files are made durable (fdatasync) at most every
/// syncInterval while appends come; journal files only when a request in them is older than that,
/// so that in steady traffic they are deleted before the system writes them out at all. The files
/// together are held within limit bytes: the oldest queue files go first, each with one line.
/// Thread-safe; the network threads append and settle, the drain task reads through
/// reader().
class forwardQueue {
 public:
  static constexpr auto syncInterval = std::chrono::milliseconds(200);

  /// Keeps its files within limit bytes, and stops short of leaving less than reserve bytes free
  /// on the file system it is on (config.json's saves need them).
  forwardQueue(std::string dir, std::uint64_t limit, queueSyncs syncs = {},
               std::uint64_t reserve = 0);
  forwardQueue(const forwardQueue&) = delete;
  forwardQueue& operator=(const forwardQueue&) = delete;
  /// Makes everything durable first.
  ~forwardQueue();

  /// Makes the directory, or takes over what an earlier run left there: the bodies of requests
  /// that were in flight join the queue, a torn last record is cut off. One line for each such
  /// finding. The error when the directory cannot be used.
  errorValue open();

  /// Keeps the body of a request that is about to be sent.
  queueTicket journal(std::string_view body, std::size_t lines);
  /// The request's outcome is final: its body is not needed any more.
  void settle(const queueTicket& ticket);
  /// The request must be sent again: its body joins the queue (or, when it cannot be written, is
  /// dropped with one line), and the ticket is settled.
  void requeue(const queueTicket& ticket, std::string_view given, std::size_t lines);

  /// The oldest queued records, at most maxLines lines and maxBytes bytes of body but at least
  /// one record; none when the queue is empty. With after, the oldest after that batch, for
  /// several batches on their way at once. Reads from disk: call it on reader().
  std::optional<queueBatch> oldest(std::size_t maxLines, std::size_t maxBytes,
                                   const queueBatch* after = nullptr);
  /// The batch was delivered: it leaves the queue. Batches leave in the order they were taken;
  /// one removed out of that order is sent again later.
  void remove(const queueBatch& batch);
  /// Writes the batch as plain line protocol to a file of its own in the directory and removes it
  /// from the queue; the file's path, or the error (the batch then stays queued). On reader().
  std::pair<std::string, errorValue> setAside(const queueBatch& batch);

  /// False while the queue's latest write failed (or, from open, while its directory cannot be
  /// written); readings are not kept then.
  bool writable() const;

  /// Lines waiting in the queue, and lines of requests in flight.
  std::size_t queuedLines() const;
  std::size_t journalLines() const;
  /// True when there is something for the drain task.
  bool hasQueued() const { return queuedLines() > 0; }

  /// Makes everything written so far durable, journal files included, and deletes what is due
  /// (journal files whose requests all had their outcome among them).
  void syncAll();

  /// The thread for the queue's reads and syncs, off the network threads.
  boost::asio::thread_pool& reader() { return worker_; }

 private:
  enum class fileKind { journal, queue, setAside };
  /// A line to print once the lock is let go.
  struct notice {
    std::string text;
    consoleLevel level = consoleLevel::warning;
  };
  using noticeList = std::vector<notice>;
  struct fileHandle;
  struct queueFile {
    std::uint64_t number = 0;
    fileKind kind = fileKind::queue;
    std::string path;
    std::shared_ptr<fileHandle> fd;  // open for reading and appending while the file is ours
    std::uint64_t bytes = 0;         // written and whole
    std::size_t lines = 0;           // queue: not yet delivered; set-aside: all
    std::size_t outstanding = 0;     // journal: requests in flight
    std::size_t appendsSinceSync = 0;
    std::size_t drainedTo = 0;     // queue: the records before this offset were delivered
    std::int64_t firstQueued = 0;  // queue: when its first record was written (Unix nanoseconds)
    bool sealed = false;           // no more appends
    bool dirty = false;            // appended since its last fdatasync
    std::chrono::steady_clock::time_point created;
  };
  struct pendingDelete {
    std::string path;
    std::shared_ptr<fileHandle> fd;
  };

  std::string pathOf(std::uint64_t number, fileKind kind) const;
  queueFile* makeFile(fileKind kind, std::string& error);
  errorValue appendTo(queueFile& file, std::string_view body);
  void retire(std::map<std::uint64_t, queueFile>::iterator it);
  void settleLocked(const queueTicket& ticket);
  /// Drops the oldest files until needed bytes more fit room (by default roomNow()).
  void enforceLimit(noticeList& notices, std::uint64_t needed = 0,
                    std::optional<std::uint64_t> room = std::nullopt);
  void publish();
  static void print(const noticeList& notices);
  void scheduleSync();
  void runSync(bool everything);
  void unlinkDropped();
  std::optional<notice> recover(const std::string& name, std::uint64_t number, fileKind kind);
  struct listedFile {
    std::uint64_t number = 0;
    fileKind kind = fileKind::queue;
    std::string name;
  };
  /// The files of dir the queue wrote, oldest first; false when dir cannot be listed. (Apart from
  /// open: within it clang-tidy 16's optional-access analysis may never end.)
  static bool listFiles(const std::string& dir, std::vector<listedFile>& found);

  /// The bytes the queue may hold now: its limit, or less when the free space left to it (beyond
  /// the reserve) is less; looks at the file system at most every 100 ms.
  std::uint64_t roomNow();
  /// roomNow with the limit raised by over bytes (the free space kept for saves stays).
  std::uint64_t roomNowBeyondLimit(std::uint64_t over);
  /// A write of the queue worked or failed: the state for health, and one line when it turns.
  void wrote(bool ok, const std::string& error, noticeList& notices);

  const std::string dir_;
  const std::uint64_t limit_;
  const queueSyncs syncs_;
  const std::uint64_t reserve_;
  const std::uint64_t queueSegmentLimit_, journalSegmentLimit_;
  mutable std::mutex lock_;
  std::map<std::uint64_t, queueFile> files_;  // by number: oldest first
  std::uint64_t nextNumber_ = 1;
  std::optional<std::uint64_t> journal_, queue_;  // the files appended to now
  std::uint64_t totalBytes_ = 0;
  std::size_t queuedLines_ = 0, journalLines_ = 0;
  std::chrono::steady_clock::time_point journalBlockedUntil_{};
  std::vector<pendingDelete> deletes_;  // journal files, deleted by the next sync
  std::vector<pendingDelete> dropped_;  // other files, deleted at once on worker_
  bool dirDirty_ = false;
  bool writable_ = true;
  queueShares shares_;
  std::uint64_t spareAtLook_ = 0;       // free beyond the reserve at the last look
  std::uint64_t writtenSinceLook_ = 0;  // bytes appended since
  std::chrono::steady_clock::time_point freeLooked_{};
  /// Points dropped by the limit or for want of disk, and points that could not be written,
  /// since the last line that said so: at most one such line every dropLineInterval.
  static constexpr auto dropLineInterval = std::chrono::seconds(1);
  bool sayScheduled_ = false;
  std::size_t droppedFull_ = 0, droppedFailed_ = 0;
  std::string lastFailure_;
  std::optional<std::chrono::steady_clock::time_point> droppedSaid_;
  void sayDropped(noticeList& notices, bool force);
  bool syncScheduled_ = false;
  bool closing_ = false;
  std::chrono::steady_clock::time_point lastSync_{};
  int dirFd_ = -1;

  boost::asio::thread_pool worker_{1};
  boost::asio::steady_timer syncTimer_{worker_};  // used on worker_ only
  boost::asio::steady_timer sayTimer_{worker_};   // used on worker_ only
};
