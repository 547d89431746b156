// The hold of stateLock that ends every decoded frame: the frame's event log entry, and the
// board's reading kept beside it. The device link takes this hold once per frame on every
// network thread, so whatever is added to it is paid by every frame.

#include <benchmark/benchmark.h>

#include <mutex>
#include <string>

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

}  // namespace

BENCHMARK(logEntryOnly);
BENCHMARK(logEntryAndReading);
BENCHMARK(logEntryOnly);
BENCHMARK(logEntryAndReading);

BENCHMARK_MAIN();
