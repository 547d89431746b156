#include "server/server/boardstate.h"

#include <algorithm>
#include <mutex>

#include <array>
#include <chrono>

#include "server/config/config.h"
#include "server/server/history.h"
#include "server/utils/errors.h"

std::unordered_map<std::uint16_t, boardState> boardStates;

namespace {

std::uint64_t startGeneration() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

const std::uint64_t firstGeneration = startGeneration();
std::uint64_t changes = firstGeneration;  // guarded by stateLock
// The generation of each board's latest change, by ID; 512 KiB that stay untouched (and take no
// memory) for IDs never used.
std::array<std::uint64_t, 65536> changedAt{};  // guarded by stateLock
std::uint32_t connectionSerials = 0;           // guarded by stateLock
// The latest generation a reader took: only changes after it need a number of their own.
std::uint64_t taken = 0;  // guarded by stateLock

// A board whose latest change is newer than every generation a reader took needs no new number:
// whoever reads next lists it all the same. So between two polls a board's frames only read
// these words, which every network thread's core can keep, instead of writing them each frame.
void changed(std::uint16_t id) {
  if (changedAt[id] > taken) return;
  changedAt[id] = ++changes;
}

// The connection's record among the board's recent ones, if it is still kept.
boardConnection* recordOf(boardState& state, std::uint32_t serial) {
  for (auto& c : state.RecentConnections)
    if (c.Serial == serial) return &c;
  return nullptr;
}

template <class T>
void keepNewest(std::vector<T>& list, T item) {
  if (list.size() < recentKept) {
    list.insert(list.begin(), std::move(item));
    return;
  }
  // Full: the oldest makes room without a new element, and its strings' blocks are reused.
  std::rotate(list.rbegin(), list.rbegin() + 1, list.rend());
  list.front() = std::move(item);
}

}  // namespace

std::uint64_t boardStatesGeneration() {
  taken = changes;
  return changes;
}

void boardChanged(std::uint16_t id) {
  changed(id);
}

std::uint64_t boardChangedAt(std::uint16_t id) {
  return changedAt[id] ? changedAt[id] : firstGeneration;
}

boardLink::~boardLink() {
  if (!State) return;
  const timeStamp now = nowLocal();
  stateHold hold;
  --State->Connections;
  if (boardConnection* c = recordOf(*State, Serial)) c->Closed = now;
  changed(*Board);
}

void boardLink::carries(std::uint16_t id, const std::string& address) {
  if (Board == id) return;
  const timeStamp now = nowLocal();
  stateHold hold;
  if (State) {
    --State->Connections;
    if (boardConnection* c = recordOf(*State, Serial)) c->Closed = now;
    changed(*Board);
  }
  State = &boardStates[id];
  ++State->Connections;
  State->Address = address;
  Serial = ++connectionSerials;
  keepNewest(State->RecentConnections,
             boardConnection{address, now, std::nullopt, std::nullopt, Serial});
  Board = id;
  changed(id);
}

void boardLink::decoded(const serverMsg& msg, const timeStamp& stamp) {
  if (!State) return;
  ++State->Frames;
  State->Reading = boardReading{msg.acc, msg.light, stamp};
  readingHistory().add(msg.id, stamp.Seconds * 1000000000 + stamp.Nanos, msg.acc, msg.light);
  changed(msg.id);
}

void boardLink::ended(const std::exception_ptr& failure) {
  if (!State || !failure) return;
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const panicError& e) {
    // A board that closes between two frames has only left; the device link reports that below
    // the warning level, not as a failure.
    if (e.Level > consoleLevel::warning) return;
    text = e.what();
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown failure";
  }
  text.resize(std::min(text.find('\n'), text.size()));
  const timeStamp now = nowLocal();
  stateHold hold;
  // Written into the text kept before, whose block was made long ago: a block made now would lie
  // among the buffers of the connections of the moment, and a flood of them that ends in failures
  // would leave one such block on every board, each keeping its page of the heap resident.
  if (State->Failure) {
    State->Failure->Text.assign(text);
    State->Failure->Stamp = now;
  } else {
    State->Failure = boardFailure{text, now};
  }
  if (boardConnection* c = recordOf(*State, Serial)) {
    if (c->Failure)
      c->Failure->assign(text);
    else
      c->Failure = text;
  }
  keepNewest(State->RecentFailures, boardFailure{std::move(text), now});
  changed(*Board);
}
