/*
 * Checks how the number of I/O threads is chosen, from the setting's text to the final count. One
 * test covers parsing, one the choice between a set count and the CPUs, and one the CPU count
 * itself. The last narrows the affinity of the running thread and must restore it before it ends.
 */
#include <gtest/gtest.h>

#include "server/utils/threads.h"

namespace {

TEST(ioThreads, settingText) {
  struct row {
    const char* text;
    std::optional<unsigned> count;
  };
  // Accepted values are plain digits from 1 to 256; leading zeros pass, so "007" is 7, while
  // signs, blanks and trailing characters do not.
  const row rows[] = {
      {"1", 1u},
      {"4", 4u},
      {"256", 256u},
      {"007", 7u},
      {"0", std::nullopt},
      {"257", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+2", std::nullopt},
      {" 2", std::nullopt},
      {"2x", std::nullopt},
      {"1000", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parseThreadCount(r.text), r.count) << '"' << r.text << '"';
}

TEST(ioThreads, countFollowsTheSettingOrTheAllowedCpus) {
  struct row {
    const char* name;
    std::optional<unsigned> set;
    unsigned cpus;
    unsigned threads;
  };
  // A set count wins even over fewer CPUs; only the derived count is capped at ioThreadsThatScale.
  const row rows[] = {
      {"one CPU allowed", std::nullopt, 1, 1},
      {"two CPUs", std::nullopt, 2, 2},
      {"as many CPUs as scale", std::nullopt, ioThreadsThatScale, ioThreadsThatScale},
      {"more CPUs than scale", std::nullopt, 64, ioThreadsThatScale},
      {"set below the CPUs", 1u, 16, 1},
      {"set above the CPUs", 12u, 2, 12},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ioThreadCount(r.set, r.cpus), r.threads);
  }
}

TEST(ioThreads, allowedCpusIsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const unsigned all = allowedCpus();
  EXPECT_EQ(all, static_cast<unsigned>(CPU_COUNT(&saved)));
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // A failed EXPECT does not leave the test, so the saved mask is still put back.
  EXPECT_EQ(allowedCpus(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace
