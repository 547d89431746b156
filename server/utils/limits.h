#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

/// What one client may make the server hold while a request arrives, and how much all of them
/// may hold together. The defaults suit a small box; the environment may change them.
struct serverLimits {
  /// A request's header must arrive whole this long after its first byte
  /// (SENSORGATE_HEADER_TIMEOUT, seconds).
  std::chrono::seconds HeaderTimeout{30};
  /// A request's body must bring BodyMinimum bytes in every such interval, or be complete
  /// (SENSORGATE_BODY_TIMEOUT, seconds).
  std::chrono::seconds BodyInterval{10};
  std::size_t BodyMinimum = 1024;
  /// An answer must get WriteMinimum bytes out to its client in every such interval, or be
  /// complete, or the connection is closed (SENSORGATE_WRITE_TIMEOUT, seconds).
  std::chrono::seconds WriteInterval{10};
  std::size_t WriteMinimum = 1024;
  /// Bytes of partial requests and frames held across all connections
  /// (SENSORGATE_MEMORY_LIMIT_MIB, mebibytes).
  std::size_t MemoryLimit = std::size_t{256} << 20;
};

/// The limits with the settings that env (a getenv) gives; a setting that is not a whole number
/// from 1 up keeps its default and adds a line to problems.
serverLimits limitsFrom(const std::function<const char*(const char*)>& env,
                        std::vector<std::string>& problems);

/// The process's limits, read from the environment on first use (which prints any problem).
const serverLimits& processLimits();

/// How the open-files limit is shared out.
struct descriptorBudget {
  std::size_t Web = 0;      ///< web connections at once
  std::size_t Boards = 0;   ///< board connections at once
  std::size_t Reserve = 0;  ///< for the database client, config.json, the pages and the process
};

/// The most the reserve holds. The database client keeps at most 100 connections; the process's
/// own descriptors (listeners, the event loops, standard streams) and the files it opens while
/// serving (config.json and its temporary file, a page) take a few dozen more.
inline constexpr std::size_t reserveCeiling = 100 + 64;

/// The shares of an open-files limit: a quarter (at most 4096) for the web, a reserve of a
/// quarter (at most 164: the database client's 100 connections and the process's own files),
/// the rest for boards.
descriptorBudget descriptorBudgetFor(std::uint64_t openFiles);

/// The shares of the process's open-files limit as it is on first use.
const descriptorBudget& processDescriptorBudget();

/// Counts events to report without flooding the output: the first one at once, then at most one
/// report an interval with the count since the last.
class eventTally {
 public:
  void add() { count_.fetch_add(1, std::memory_order_relaxed); }
  /// The events since the last report when a report is due now; 0 otherwise.
  std::size_t due(std::chrono::steady_clock::duration interval = std::chrono::seconds(10));

 private:
  std::atomic<std::size_t> count_{0};
  std::atomic<std::int64_t> lastReport_{INT64_MIN};
};
