// The balancer files of deploy/haproxy: haproxy itself takes each of them, as shipped and as the
// whole-system test runs it, and their idle time limits outlast the silence boards are promised.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/haproxy.h"
#include "tests/support/process.h"

namespace {

const char* const shippedFiles[] = {"by-address.cfg", "by-board-id.cfg"};

// docs/scaling.md: behind the balancer a board may stay silent on its connection for up to an
// hour.
constexpr std::chrono::milliseconds promisedSilence = std::chrono::hours(1);

TEST(BalancerFiles, HaproxyTakesThemWithoutWarnings) {
  tempDir dir;
  for (const char* name : shippedFiles) {
    SCOPED_TRACE(name);
    const std::string shipped = shippedHaproxyConfig(name);
    ASSERT_NE(shipped.find("backend gateways"), std::string::npos);
    const haproxyCheck asShipped =
        checkHaproxyConfig(std::string(SENSORGATE_SOURCE_DIR) + "/deploy/haproxy/" + name);
    EXPECT_EQ(asShipped.status, 0) << asShipped.output;
    // Warnings are how haproxy says that a time limit is missing.
    EXPECT_EQ(asShipped.output.find("[WARNING]"), std::string::npos) << asShipped.output;

    const std::string path = dir.file(name);
    {
      std::ofstream out(path);
      out << haproxyTestConfig(shipped, {{"10.77.1.2", "10.77.2.2"}, {{"client", "2s"}}},
                               dir.file("admin.sock"));
    }
    const haproxyCheck asRun = checkHaproxyConfig(path);
    EXPECT_EQ(asRun.status, 0) << asRun.output;
    EXPECT_EQ(asRun.output.find("[WARNING]"), std::string::npos) << asRun.output;
  }
}

TEST(BalancerFiles, IdleTimeLimitsOutlastThePromisedSilence) {
  for (const char* name : shippedFiles) {
    SCOPED_TRACE(name);
    auto timeouts = haproxyTimeouts(shippedHaproxyConfig(name));
    // Whichever of them applies to an established connection, a board silent for as long as it
    // is promised keeps it, with room to spare.
    for (const char* idle : {"client", "server", "tunnel"}) {
      SCOPED_TRACE(idle);
      ASSERT_TRUE(timeouts.count(idle));
      EXPECT_GE(timeouts[idle], 2 * promisedSilence);
    }
    // A gateway that does not answer a connection at once is given up for the next one quickly.
    ASSERT_TRUE(timeouts.count("connect"));
    EXPECT_LE(timeouts["connect"], std::chrono::milliseconds(5000));
  }
}

}  // namespace
