#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/system_faults/fault_client.h"

namespace {

// The addresses attacks come from in these tests: count IPv4 addresses from 127.0.1.1 on (each
// /24 of them one network), and count IPv6 addresses from fd00::/48, each in a /64 of its own
// but all in one /56.
std::vector<std::string> attackers(int v4, int v6) {
  std::vector<std::string> out;
  for (int i = 0; i < v4; ++i)
    out.push_back("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
  for (int i = 0; i < v6; ++i) out.push_back("fd00:0:0:" + std::to_string(i + 1) + "::7");
  return out;
}

// Lets this process hold as many descriptors as it may.
void raiseOwnDescriptorLimit() {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
}

// The fault: partial headers were charged by the bytes that came, while their buffers could hold
// nearly twice that (a buffer doubles when it is full: one that took 449 KiB before the rest came
// grew to 1.7 MiB for 900 KiB), so the memory budget let resident memory grow to about twice its
// limit.
TEST(HostileWeb, PartialHeadersStayWithinTheMemoryBudget) {
  if (sanitized()) GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine";
  raiseOwnDescriptorLimit();
  sensorgateOptions options;
  options.configJson = fixtureConfig({});
  options.env = {{"SENSORGATE_MEMORY_LIMIT_MIB", "32"}};
  options.openFilesLimit = 1024;
  sensorgateProcess server(options);
  ASSERT_TRUE(server.ready) << server.output();
  EXPECT_EQ(webRequest("GET", "/login").status, 200);
  const std::size_t before = peakResidentBytes(server.process->pid());

  std::string header = "GET /login HTTP/1.1\r\nHost: 127.0.0.1:9080\r\nX-Big: " +
                       std::string(std::size_t{900} * 1024, 'a');
  const std::string_view first = std::string_view(header).substr(0, std::size_t{449} * 1024);
  const std::string_view rest = std::string_view(header).substr(first.size());
  std::vector<uniqueFd> held;
  for (const auto& source : attackers(100, 0)) {
    uniqueFd fd = connectTcp("127.0.0.1", 9080, 2s, source);
    if (fd && sendAll(fd.get(), first)) held.push_back(std::move(fd));
  }
  std::this_thread::sleep_for(300ms);
  for (auto& fd : held) sendAll(fd.get(), rest);
  std::this_thread::sleep_for(500ms);
  const std::size_t peak = peakResidentBytes(server.process->pid());
  EXPECT_LE(peak, before + (std::size_t{32 + 8} << 20))
      << "before " << (before >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
}

}  // namespace
