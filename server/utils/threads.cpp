/*
 * Works out how many io threads to run, from a configured count or from the CPUs in the process's
 * affinity mask.
 */
#include "server/utils/threads.h"

#include <sched.h>

#include <algorithm>

unsigned allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

std::optional<unsigned> parseThreadCount(std::string_view text) {
  // The length limit keeps value below 1000, so it cannot overflow; it also refuses padded forms
  // such as "0016".
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 256) return std::nullopt;
  return value;
}

unsigned ioThreadCount(std::optional<unsigned> set, unsigned cpus) {
  if (set) return *set;
  return std::clamp(cpus, 1u, ioThreadsThatScale);
}
