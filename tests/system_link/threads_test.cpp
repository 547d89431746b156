#include <gtest/gtest.h>

#include <sched.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/sensorgate.h"

namespace {

std::size_t threadsOf(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    ++n;
  return n;
}

// The ready lines may come from the first io thread before the last one is started.
std::size_t settledThreadsOf(pid_t pid, std::size_t expected) {
  for (int i = 0; i < 100 && threadsOf(pid) < expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return threadsOf(pid);
}

sensorgateOptions withThreads(const char* setting) {
  sensorgateOptions options;
  options.configJson = fixtureConfig({});
  if (setting) options.env.emplace_back("SENSORGATE_THREADS", setting);
  return options;
}

// Right after start no password has been checked, so every thread of the process is an io
// thread.
TEST(serverThreads, theSettingGivesTheCount) {
  struct row {
    const char* setting;
    std::size_t threads;
  };
  for (const row& r : {row{"1", 1}, row{"3", 3}}) {
    SCOPED_TRACE(r.setting);
    sensorgateProcess server(withThreads(r.setting));
    ASSERT_TRUE(server.ready) << server.output();
    EXPECT_EQ(settledThreadsOf(server.process->pid(), r.threads), r.threads);
  }
}

TEST(serverThreads, aBadSettingIsReportedAndTheCpusDecide) {
  sensorgateProcess server(withThreads("many"));
  ASSERT_TRUE(server.ready) << server.output();
  EXPECT_NE(server.output().find("Ignoring SENSORGATE_THREADS=many: not a number from 1 to 256\n"),
            std::string::npos)
      << server.output();
  EXPECT_GE(threadsOf(server.process->pid()), 1u);
}

// A server started under taskset (or systemd's CPUAffinity=) on one CPU runs one io thread.
TEST(serverThreads, oneAllowedCpuGivesOneThread) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  // The child inherits the mask of the thread that starts it.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  sensorgateProcess server(withThreads(nullptr));
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  ASSERT_TRUE(server.ready) << server.output();
  EXPECT_EQ(settledThreadsOf(server.process->pid(), 1), 1u);
}

}  // namespace
