#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/server/forwardqueue.h"
#include "server/utils/errors.h"

// ---- The file format ----------------------------------------------------------------------------
// counterMagic, then records of 16 bytes back to back: the board ID (2 bytes), 1 when a counter
// was accepted or 0 when none is (after a reset) (2 bytes), the highest accepted counter (8
// bytes), and the CRC-32 of those 12 bytes (4 bytes), all little-endian. A later record of an ID
// replaces the earlier ones; records are only ever appended, until the file is rewritten whole.

inline constexpr std::string_view counterMagic{"SGFC\x01\x00\x00\n", 8};
inline constexpr std::size_t counterRecordSize = 16;

/// The highest counter accepted for a board; none when none was (or it was reset).
using counterValue = std::optional<std::uint64_t>;

/// Appends the record of board id's counter to out.
void appendCounterRecord(std::string& out, std::uint16_t id, counterValue highest);

/// What the bytes of a counter file hold.
struct counterScan {
  bool counterFile = false;  ///< starts with counterMagic, or is empty or a cut-off start of it
  /// The records, in the file's order.
  std::vector<std::pair<std::uint16_t, counterValue>> records;
  std::size_t end = 0;  ///< the offset after the last whole record (0 without a whole magic)
  /// whole: the bytes end right after the last whole record; torn: inside a record; foreign: a
  /// record whose check sum is wrong.
  recordStatus tail = recordStatus::whole;
};

/// Reads a counter file's bytes from the start.
counterScan scanCounters(std::string_view bytes);

/// The replay rule: a verified frame's counter is accepted only when it is above the highest
/// accepted for its board so far; with none accepted yet, any counter is.
bool counterIsNew(counterValue highest, std::uint64_t counter);

/// The verdict of frameCounters::accept.
struct counterVerdict {
  bool Accepted = false;
  counterValue Highest;  ///< the highest accepted before this frame
};

/// The highest frame counter accepted for each sealed board, kept in memory and, once open() was
/// called, in a file of its own: a change is written and made durable (fdatasync) by a thread of
/// the store's at most every interval (syncInterval: a kill -9 loses the counters accepted within
/// the last 200 ms at most), never on the caller's thread. The file is rewritten whole (through a
/// temporary file) when it has grown past a few times what it holds. At most 65536 entries, one
/// per board ID. Thread-safe.
class frameCounters {
 public:
  /// The forward queue's: one window tells what a kill -9 can lose of both.
  static constexpr auto syncInterval = forwardQueue::syncInterval;

  explicit frameCounters(std::string path);
  frameCounters(const frameCounters&) = delete;
  frameCounters& operator=(const frameCounters&) = delete;
  /// Stops the writer and, once opened, writes what is left.
  ~frameCounters();

  /// Takes in the file when there is one (a missing file is made at the first write): later
  /// records win, a torn or damaged end is cut off with one line. The error when the file exists
  /// but cannot be read or is not a counter file.
  errorValue open();
  /// Has the changes written by a thread of the store's, at most every interval while there are
  /// any; the thread starts with the first change.
  void startWriter(std::chrono::milliseconds interval = syncInterval);

  /// The replay rule (counterIsNew) and, when the counter is new, its taking, in one step.
  counterVerdict accept(std::uint16_t id, std::uint64_t counter);
  /// The highest counter accepted for board id.
  counterValue highest(std::uint16_t id) const;
  /// Forgets board id's counter, so that its next verified frame is accepted whatever its
  /// counter; true when it had one.
  bool reset(std::uint16_t id);

  /// Writes the changes since the last write and makes them durable, first rewriting the file
  /// when it is due; a change that could not be written stays to write. Nothing without open().
  errorValue sync();
  /// The last regular write: the writer stops, and from now on a change is written at once, on
  /// the caller's thread (the server has stopped reading frames by then).
  errorValue close();

  /// The file's size, as written so far.
  std::uint64_t fileBytes() const;
  /// Writes made (sync calls that wrote something).
  std::uint64_t writes() const;

 private:
  void markDirty(std::uint16_t id);
  void writerLoop();
  errorValue ensureFile();
  errorValue rewrite();

  const std::string path_;
  std::chrono::milliseconds interval_ = syncInterval;

  // The table, guarded by lock_.
  mutable std::mutex lock_;
  std::unique_ptr<std::array<std::uint64_t, 65536>> highest_;
  std::bitset<65536> known_, dirty_;
  std::vector<std::uint16_t> dirtyIds_;
  std::size_t entries_ = 0;
  bool opened_ = false, closed_ = false, stopping_ = false, writerWanted_ = false;
  std::chrono::steady_clock::time_point lastWrite_{};
  std::uint64_t writes_ = 0;
  std::condition_variable wake_;

  // The file, guarded by fileLock_ (taken before lock_, never after it).
  mutable std::mutex fileLock_;
  int fd_ = -1;
  std::uint64_t fileBytes_ = 0;

  std::thread writer_;  // started under lock_ while not stopping_; joined once stopping_ is set
};

/// The file beside config.json in the working directory.
inline constexpr const char* counterFile = "board-counters";

/// The process's store, over counterFile.
frameCounters& boardCounters();
