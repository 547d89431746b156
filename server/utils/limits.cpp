#include "server/utils/limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "server/utils/console.h"

namespace {

constexpr std::size_t webShareCeiling = 4096;

// The whole text must be digits: "10s" fails because parsing stops before the s, and signs,
// leading blanks, zero and values beyond 64 bits are refused too.
std::optional<std::uint64_t> wholeNumber(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0)
    return std::nullopt;
  return value;
}

// The setting's value when the environment gives a usable one; a problem line otherwise.
std::optional<std::uint64_t> setting(const std::function<const char*(const char*)>& env,
                                     const char* name, std::uint64_t most,
                                     std::vector<std::string>& problems) {
  const char* text = env(name);
  // An unset or empty variable keeps the default without a problem line.
  if (text == nullptr || text[0] == '\0') return std::nullopt;
  auto value = wholeNumber(text);
  if (!value || *value > most) {
    problems.push_back(std::string("Ignoring ") + name + "=" + text +
                       ": not a whole number from 1 to " + std::to_string(most));
    return std::nullopt;
  }
  return value;
}

}  // namespace

serverLimits limitsFrom(const std::function<const char*(const char*)>& env,
                        std::vector<std::string>& problems) {
  serverLimits limits;
  constexpr std::uint64_t aDay = std::uint64_t{24} * 3600;
  if (auto s = setting(env, "SENSORGATE_HEADER_TIMEOUT", aDay, problems))
    limits.HeaderTimeout = std::chrono::seconds(*s);
  if (auto s = setting(env, "SENSORGATE_BODY_TIMEOUT", aDay, problems))
    limits.BodyInterval = std::chrono::seconds(*s);
  if (auto s = setting(env, "SENSORGATE_WRITE_TIMEOUT", aDay, problems))
    limits.WriteInterval = std::chrono::seconds(*s);
  if (auto s = setting(env, "SENSORGATE_MEMORY_LIMIT_MIB", std::uint64_t{1} << 20, problems))
    limits.MemoryLimit = static_cast<std::size_t>(*s) << 20;
  return limits;
}

const serverLimits& processLimits() {
  static const serverLimits limits = [] {
    std::vector<std::string> problems;
    auto env = [](const char* name) -> const char* { return std::getenv(name); };
    serverLimits read = limitsFrom(env, problems);
    for (const auto& line : problems) consoleWrite(line + "\n");
    return read;
  }();
  return limits;
}

descriptorBudget descriptorBudgetFor(std::uint64_t openFiles) {
  descriptorBudget budget;
  const std::uint64_t quarter = openFiles / 4;
  budget.Web = static_cast<std::size_t>(std::min<std::uint64_t>(quarter, webShareCeiling));
  budget.Reserve = static_cast<std::size_t>(std::min<std::uint64_t>(quarter, reserveCeiling));
  const std::uint64_t shared = budget.Web + budget.Reserve;
  budget.Boards = static_cast<std::size_t>(openFiles > shared ? openFiles - shared : 0);
  // The shares never give out more descriptors than the limit allows.
  assert(std::uint64_t{budget.Web} + budget.Reserve + budget.Boards <= openFiles);
  return budget;
}

const descriptorBudget& processDescriptorBudget() {
  static const descriptorBudget budget = [] {
    // Zeroing matters when getrlimit fails: the second test below then reads 0 rather than
    // infinity, and the fallback of 1024 stands.
    rlimit lim{};
    std::uint64_t openFiles = 1024;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
      openFiles = lim.rlim_cur;
    else if (lim.rlim_cur == RLIM_INFINITY)
      openFiles = std::uint64_t{1} << 20;
    return descriptorBudgetFor(openFiles);
  }();
  return budget;
}

std::size_t eventTally::due(std::chrono::steady_clock::duration interval) {
  if (count_.load(std::memory_order_relaxed) == 0) return 0;
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t last = lastReport_.load(std::memory_order_relaxed);
  // INT64_MIN means no report has been made yet; testing it first also keeps the subtraction from
  // overflowing.
  if (last != INT64_MIN && now - last < interval.count()) return 0;
  // Of several threads that find a report due, one makes it.
  if (!lastReport_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return 0;
  // Reading and clearing in one step loses no event added meanwhile: it is either in this count or
  // left for the next report.
  return count_.exchange(0, std::memory_order_relaxed);
}
