#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "server/utils/limits.h"
#include "server/utils/listener.h"

namespace {

using namespace std::chrono_literals;

// In these rows the web share is a quarter rounded down, up to 4096; the reserve is a quarter up
// to 164; boards get the rest. For 1024 that is 256, 164 and 604. With 3 the quarters round to 0
// and boards get all three.
TEST(descriptorBudget, sharesOfTheOpenFilesLimit) {
  struct row {
    std::uint64_t openFiles;
    std::size_t web, boards, reserve;
  };
  const row rows[] = {
      {16, 4, 8, 4},
      {256, 64, 128, 64},
      {1024, 256, 604, 164},
      {20000, 4096, 15740, 164},  // the web share stops at 4096
      {65536, 4096, 61276, 164},  // the packaged service's limit
      {1u << 20, 4096, 1044316, 164},
      {3, 0, 3, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.openFiles);
    auto b = descriptorBudgetFor(r.openFiles);
    EXPECT_EQ(b.Web, r.web);
    EXPECT_EQ(b.Boards, r.boards);
    EXPECT_EQ(b.Reserve, r.reserve);
    // The shares must use up the limit exactly, with no descriptor promised twice.
    EXPECT_EQ(b.Web + b.Boards + b.Reserve, r.openFiles);
  }
}

TEST(serverLimits, settingsFromTheEnvironment) {
  struct row {
    const char* name;
    std::map<std::string, std::string> env;
    serverLimits expected;
    std::vector<std::string> problems;
  };
  serverLimits defaults;
  serverLimits changed = defaults;
  changed.HeaderTimeout = 5s;
  changed.BodyInterval = 20s;
  changed.WriteInterval = 3s;
  changed.MemoryLimit = std::size_t{64} << 20;
  const row rows[] = {
      {"nothing set", {}, defaults, {}},
      {"empty values count as unset", {{"SENSORGATE_HEADER_TIMEOUT", ""}}, defaults, {}},
      {"all four",
       {{"SENSORGATE_HEADER_TIMEOUT", "5"},
        {"SENSORGATE_BODY_TIMEOUT", "20"},
        {"SENSORGATE_WRITE_TIMEOUT", "3"},
        {"SENSORGATE_MEMORY_LIMIT_MIB", "64"}},
       changed,
       {}},
      {"unusable values keep the defaults",
       {{"SENSORGATE_HEADER_TIMEOUT", "0"},
        {"SENSORGATE_BODY_TIMEOUT", "10s"},
        {"SENSORGATE_MEMORY_LIMIT_MIB", "-1"}},
       defaults,
       {"Ignoring SENSORGATE_HEADER_TIMEOUT=0: not a whole number from 1 to 86400",
        "Ignoring SENSORGATE_BODY_TIMEOUT=10s: not a whole number from 1 to 86400",
        "Ignoring SENSORGATE_MEMORY_LIMIT_MIB=-1: not a whole number from 1 to 1048576"}},
      {"too large",
       {{"SENSORGATE_HEADER_TIMEOUT", "86401"}},
       defaults,
       {"Ignoring SENSORGATE_HEADER_TIMEOUT=86401: not a whole number from 1 to 86400"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> problems;
    auto env = [&r](const char* name) -> const char* {
      auto it = r.env.find(name);
      return it == r.env.end() ? nullptr : it->second.c_str();
    };
    auto got = limitsFrom(env, problems);
    EXPECT_EQ(got.HeaderTimeout, r.expected.HeaderTimeout);
    EXPECT_EQ(got.BodyInterval, r.expected.BodyInterval);
    EXPECT_EQ(got.BodyMinimum, r.expected.BodyMinimum);
    EXPECT_EQ(got.WriteInterval, r.expected.WriteInterval);
    EXPECT_EQ(got.MemoryLimit, r.expected.MemoryLimit);
    EXPECT_EQ(problems, r.problems);
  }
}

TEST(eventTally, reportsTheFirstAtOnceThenAtMostOneAnInterval) {
  eventTally tally;
  // Asking with nothing counted does not start the interval, or the first event below would have
  // to wait an hour.
  EXPECT_EQ(tally.due(1h), 0u);
  tally.add();
  EXPECT_EQ(tally.due(1h), 1u);
  tally.add();
  tally.add();
  EXPECT_EQ(tally.due(1h), 0u);  // the interval has not passed: counted on
  // A zero interval has passed at once, so both events held back above are reported together and
  // the count starts again.
  EXPECT_EQ(tally.due(0s), 2u);
  EXPECT_EQ(tally.due(0s), 0u);
}

// The port is dropped, and IPv6 addresses are cut to their first 64 bits, so ::1 becomes ::/64.
// Text that is not an address comes back unchanged.
TEST(clientOf, addressesAndTheirClients) {
  struct row {
    const char* peer;
    const char* client;
  };
  const row rows[] = {
      {"127.0.0.2:40000", "127.0.0.2"},
      {"192.0.2.7:1", "192.0.2.7"},
      {"[2001:db8:1:2:3:4:5:6]:9080", "2001:db8:1:2::/64"},  // one host holds a whole /64
      {"[2001:db8:1:2:ffff::1]:80", "2001:db8:1:2::/64"},
      {"[::1]:5000", "::/64"},
      {"unknown client", "unknown client"},
  };
  for (const auto& r : rows) EXPECT_EQ(clientOf(r.peer), r.client) << r.peer;
}

// Addresses handed out together (an IPv4 /24, an IPv6 /56 of one site) share a group.
TEST(clientGroupOf, addressesAndTheirGroups) {
  struct row {
    const char* peer;
    const char* group;
  };
  const row rows[] = {
      {"127.0.0.2:40000", "127.0.0.0/24"},
      {"127.0.1.255:1", "127.0.1.0/24"},
      {"192.0.2.7", "192.0.2.0/24"},
      {"[2001:db8:1:2:3:4:5:6]:9080", "2001:db8:1::/56"},
      {"[2001:db8:1:2ff::1]:80", "2001:db8:1:200::/56"},
      {"[fd00:0:0:100::1]:80", "fd00:0:0:100::/56"},
      {"[::1]:5000", "::/56"},
      {"unknown client", "unknown client"},
  };
  for (const auto& r : rows) EXPECT_EQ(clientGroupOf(r.peer), r.group) << r.peer;
}

}  // namespace
