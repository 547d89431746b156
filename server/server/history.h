#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

/// One decoded reading as the history keeps it: 12 bytes, the light flag in the stamp's low bit.
struct historyPoint {
  std::uint32_t Acc = 0;
  std::uint32_t StampLow = 0;   ///< (nanoseconds since the Unix epoch << 1 | light), low half
  std::uint32_t StampHigh = 0;  ///< and high half

  /// The point of a reading decoded at nanos (since the Unix epoch, not before it).
  static historyPoint of(std::int64_t nanos, std::uint32_t acc, bool light);
  std::int64_t nanos() const;
  bool light() const { return (StampLow & 1u) != 0; }
};
static_assert(sizeof(historyPoint) == 12);

/// The readings of one board that a history holds: the points numbered From to Next - 1, oldest
/// first. Numbers count every reading the board ever added in this process, so a reader that has
/// the points up to n asks for those since n; From above n says that older ones were dropped.
struct historySlice {
  std::uint64_t From = 0;
  std::uint64_t Next = 0;
  std::vector<historyPoint> Points;
};

/// The recent readings of every board within one memory budget for all of them. Points are kept
/// in blocks of pointsPerBlock; once the budget's blocks are all in use, a board that needs a
/// block takes the oldest block of the board that holds the most (itself, when that is it), so
/// that every board keeps a fair share of the budget as the fleet grows, and a board that sends
/// rarely keeps a longer span than one that floods. Not thread-safe: the caller holds the lock
/// that guards it (stateLock for the process's one).
class boardHistory {
 public:
  static constexpr std::size_t pointsPerBlock = 32;

  /// A history of at most budgetBytes of blocks (at least one block).
  explicit boardHistory(std::size_t budgetBytes);
  ~boardHistory();
  boardHistory(const boardHistory&) = delete;
  boardHistory& operator=(const boardHistory&) = delete;

  /// Adds the newest reading of board id. Allocates only while the blocks in use are fewer than
  /// the budget allows; after that a block is reused.
  void add(std::uint16_t id, std::int64_t nanos, std::uint32_t acc, bool light);

  /// The board's points numbered since and later (all it holds when since is below its oldest,
  /// or above its newest: a reader from another run), at most limit of them, the newest kept.
  historySlice since(std::uint16_t id, std::uint64_t since,
                     std::size_t limit = static_cast<std::size_t>(-1)) const;

  /// Drops the board's points and gives their blocks back; its numbers go on from where they
  /// were, so that a reader never takes new points for ones it has.
  void forget(std::uint16_t id);

  /// Points the board holds now.
  std::size_t held(std::uint16_t id) const;
  /// Bytes of blocks in use (each block with its header), never above budget().
  std::size_t bytesInUse() const { return blocksInUse_ * blockBytes(); }
  /// The most bytes of blocks the history uses: the budget given, rounded down to whole blocks.
  std::size_t budget() const { return blockLimit_ * blockBytes(); }
  /// The size of one block with its header.
  static std::size_t blockBytes();

 private:
  struct block;
  struct ring {
    block* Oldest = nullptr;
    block* Newest = nullptr;
    std::uint32_t Blocks = 0;
    std::uint32_t Points = 0;
    std::uint64_t Next = 0;  // the number of the next point
  };

  block* takeBlock();
  void reindex(std::uint16_t id, std::size_t was, std::size_t now);

  const std::size_t blockLimit_;
  std::size_t blocksInUse_ = 0;  // made, whether in a ring or free
  block* free_ = nullptr;
  // By ID: a frame finds its board's ring without a hash (2 MiB, made with the history).
  std::unique_ptr<ring[]> rings_;
  // Boards that hold blocks, by their number of blocks: the last holds the most.
  std::set<std::pair<std::size_t, std::uint16_t>> byBlocks_;
};

/// The default budget of the process's history, and the environment variable that sets it
/// (mebibytes, 1 to 65536).
inline constexpr std::size_t defaultHistoryMiB = 64;
inline constexpr const char* historyBudgetVariable = "SENSORGATE_HISTORY_MIB";

/// The process's history of readings, with the budget the environment gives on first use;
/// guarded by stateLock.
boardHistory& readingHistory();
