// Cost of writing and reading the configuration file with many boards: every administration
// change saves the whole file (a snapshot under the state lock, the text and the disk without
// it), and start-up decodes it once.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "server/config/config.h"
#include "server/config/configjson.h"
#include "server/utils/timefmt.h"

namespace {

// A fixed, already hashed admin account: no bcrypt runs in any measured loop.
constexpr const char* adminHash = "$2a$04$abcdefghijklmnopqrstuu6Vv3qBXG9mN9Z7c7cKHlW7X4yWQ1b5i";

void fillConfig(int boards) {
  config.Admins.clear();
  config.Admins["admin"] = configAdmin{"admin", std::string(adminHash)};
  config.Boards.clear();
  config.Secret = "benchSecretBenchSecret12";
  config.Influx.reset();
  const timeStamp seen = nowLocal();
  for (int id = 0; id < boards; ++id) {
    auto b = std::make_shared<configBoard>();
    b->ID = static_cast<std::uint16_t>(id);
    std::string key(16, '\0');
    for (int j = 0; j < 16; ++j) key[j] = static_cast<char>(id * 131 + j * 17 + 7);
    static const char digits[] = "0123456789abcdef";
    for (unsigned char c : key) {
      b->KEY16.push_back(digits[c >> 4]);
      b->KEY16.push_back(digits[c & 15]);
    }
    b->KEY = key;
    b->LastSeen = seen;
    config.Boards[b->ID] = b;
  }
}

// saveConfig writes to the working directory; each run gets a fresh one.
struct scratchDir {
  std::filesystem::path path;
  std::filesystem::path previous = std::filesystem::current_path();
  scratchDir() {
    char tmpl[] = "/tmp/sensorgate-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
    std::filesystem::current_path(path);
  }
  ~scratchDir() {
    std::filesystem::current_path(previous);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void saveConfigBoards(benchmark::State& state) {
  scratchDir dir;
  fillConfig(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto err = saveConfig();
    if (err) state.SkipWithError(err->c_str());
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size("config.json"));
}
BENCHMARK(saveConfigBoards)->Arg(1000)->Arg(10000)->Arg(65536)->Unit(benchmark::kMillisecond);

void encodeConfigBoards(benchmark::State& state) {
  fillConfig(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(encodeConfig(config));
}
BENCHMARK(encodeConfigBoards)->Arg(1000)->Arg(10000)->Arg(65536)->Unit(benchmark::kMillisecond);

void decodeConfigBoards(benchmark::State& state) {
  fillConfig(static_cast<int>(state.range(0)));
  const std::string text = encodeConfig(config);
  for (auto _ : state) {
    configMain c;
    auto err = decodeConfig(c, text);
    if (err) state.SkipWithError(err->c_str());
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(decodeConfigBoards)->Arg(1000)->Arg(10000)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
