// The hold of stateLock that ends every decoded frame: the frame's event log entry, and the
// board's reading kept beside it (its state and its history). The device link takes this hold
// once per frame on every network thread, so whatever is added to it is paid by every frame.
// The fleet case spreads the frames over 10 000 boards, as many boards at a frame a second do:
// each frame then finds its board's state and history out of the cache.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/config/config.h"
#include "server/server/boardstate.h"
#include "server/server/eventlog.h"

namespace {

void frameHold(benchmark::State& state, bool withReading) {
  initServerLogs();
  boardLink link;
  link.carries(7, "127.0.0.1:40000");
  const timeStamp stamp = nowLocal();
  const serverMsg msg{7, 513, true};
  for (auto _ : state) {
    std::string entry = "ACC: 513, LIGHT: true";
    stateHold hold;
    addServerLog(7, stamp, std::move(entry));
    if (withReading) link.decoded(msg, stamp);
  }
}

void logEntryOnly(benchmark::State& state) {
  frameHold(state, false);
}
void logEntryAndReading(benchmark::State& state) {
  frameHold(state, true);
}

void logEntryAndReadingOfAFleet(benchmark::State& state) {
  initServerLogs();
  constexpr std::uint16_t fleet = 10000;
  std::vector<std::unique_ptr<boardLink>> links;
  for (std::uint16_t id = 1; id <= fleet; ++id) {
    links.push_back(std::make_unique<boardLink>());
    links.back()->carries(id, "127.0.0.1:40000");
  }
  const timeStamp stamp = nowLocal();
  std::uint16_t next = 0;
  for (auto _ : state) {
    std::string entry = "ACC: 513, LIGHT: true";
    const serverMsg msg{static_cast<std::uint16_t>(next + 1), 513, true};
    stateHold hold;
    addServerLog(msg.id, stamp, std::move(entry));
    links[next]->decoded(msg, stamp);
    next = static_cast<std::uint16_t>((next + 1) % fleet);
  }
}

}  // namespace

BENCHMARK(logEntryOnly);
BENCHMARK(logEntryAndReading);
BENCHMARK(logEntryAndReadingOfAFleet);
BENCHMARK(logEntryOnly);
BENCHMARK(logEntryAndReading);
BENCHMARK(logEntryAndReadingOfAFleet);

BENCHMARK_MAIN();
