#include "server/server/boardstate.h"

#include <algorithm>
#include <mutex>

#include "server/config/config.h"
#include "server/utils/errors.h"

std::unordered_map<std::uint16_t, boardState> boardStates;

namespace {
std::uint64_t changes = 0;  // guarded by stateLock
}  // namespace

std::uint64_t boardStatesGeneration() {
  return changes;
}

boardLink::~boardLink() {
  if (!State) return;
  stateHold hold;
  --State->Connections;
  ++changes;
}

void boardLink::carries(std::uint16_t id, const std::string& address) {
  if (Board == id) return;
  stateHold hold;
  if (State) --State->Connections;
  State = &boardStates[id];
  ++State->Connections;
  State->Address = address;
  Board = id;
  ++changes;
}

void boardLink::decoded(const serverMsg& msg, const timeStamp& stamp) {
  if (!State) return;
  ++State->Frames;
  State->Reading = boardReading{msg.acc, msg.light, stamp};
  ++changes;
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
    State->Failure = boardFailure{std::move(text), now};
  }
  ++changes;
}
