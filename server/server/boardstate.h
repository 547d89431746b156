#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/server/message.h"
#include "server/utils/timefmt.h"

/// The latest reading decoded from a board.
struct boardReading {
  std::uint32_t Acc = 0;
  bool Light = false;
  timeStamp Stamp;  ///< the board's LastSeen when the reading was decoded, as its log entry
};

/// The latest failure that ended a connection of a board.
struct boardFailure {
  std::string Text;  ///< the first line the connection's guard printed
  timeStamp Stamp;
};

/// One connection that carried a board's frames.
struct boardConnection {
  std::string Address;
  timeStamp Opened;                    ///< when its first frame of the board arrived
  std::optional<timeStamp> Closed;     ///< absent while it is open
  std::optional<std::string> Failure;  ///< the failure that ended it, if one did
  std::uint32_t Serial = 0;            ///< tells the connections of a board apart
};

/// How many of a board's latest connections and failures its state keeps.
inline constexpr std::size_t recentKept = 5;

/// What the device link knows of one board since the process started; memory only.
struct boardState {
  std::uint64_t Frames = 0;  ///< frames decoded
  std::optional<boardReading> Reading;
  std::uint32_t Connections = 0;  ///< connections carrying its frames now
  std::string Address;            ///< peer of the latest such connection; empty before the first
  std::optional<boardFailure> Failure;
  std::vector<boardConnection> RecentConnections;  ///< newest first, at most recentKept
  std::vector<boardFailure> RecentFailures;        ///< newest first, at most recentKept
};

/// The state of every board heard from since start, by ID; guarded by stateLock. Entries are
/// made only for IDs that were registered when their frame arrived, so there are at most 65536,
/// and are never removed, so a reference to one stays valid.
extern std::unordered_map<std::uint16_t, boardState> boardStates;

/// The generation of what boardLink and boardChanged record, for views built from it: taking it
/// makes the next change of any board move it, so a view built at it is stale once it differs
/// (changes nobody has taken a generation since count once). The caller holds stateLock. It
/// counts on from where the previous run of the process could have reached (it starts at the
/// start time in microseconds), so that a number handed out by an earlier run is below every
/// number of this one.
std::uint64_t boardStatesGeneration();

/// Counts a change of what the board view shows of board id that boardLink does not see (its
/// LastSeen, its Sealed setting, its counter, its registration); the caller holds stateLock.
void boardChanged(std::uint16_t id);

/// The generation of the latest change of board id; the generation the run started with when it
/// has not changed in this run. The caller holds stateLock.
std::uint64_t boardChangedAt(std::uint16_t id);

/// The board-state side of one board connection: which board its frames are for, counted among
/// that board's open connections until the connection ends. Used by the connection's task only.
class boardLink {
 public:
  boardLink() = default;
  boardLink(const boardLink&) = delete;
  boardLink& operator=(const boardLink&) = delete;
  ~boardLink();

  /// The connection from address carries frames of registered board id. Takes stateLock only
  /// when the board differs from the one of the previous frame.
  void carries(std::uint16_t id, const std::string& address);

  /// Counts a decoded frame of the board last named to carries() and keeps its reading. The
  /// caller holds stateLock: the hold that adds the frame's event log entry, which this makes no
  /// longer than a few stores.
  void decoded(const serverMsg& msg, const timeStamp& stamp);

  /// Keeps the failure that ended the connection as its board's latest failure, unless there is
  /// none or it is the board's normal way of leaving (closing between two frames, raised at the
  /// information level). Takes stateLock.
  void ended(const std::exception_ptr& failure);

 private:
  std::optional<std::uint16_t> Board;
  // Of this connection's record among the board's recent ones. 32 bits beside Board keep the
  // link at 16 bytes: one more word in serveConnection's coroutine frame made GCC 12 warn falsely
  // there (-Wmismatched-new-delete on Asio's frame allocator). A number that comes round after
  // 2^32 connections is still unlike those of the board's other kept records.
  std::uint32_t Serial = 0;
  boardState* State = nullptr;  // of Board, in boardStates
};
