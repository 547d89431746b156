#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"

/// The balancer files of deploy/haproxy, by name ("by-address.cfg").
std::string shippedHaproxyConfig(std::string_view name);

/// What a test changes in a shipped balancer file before it runs it.
struct haproxyTestSettings {
  /// host addresses for the file's server lines, in order (ports stay); server lines beyond
  /// these are left out.
  std::vector<std::string> servers;
  /// New values of timeout lines by name ("client" → "2s"), for time limits a test can wait for.
  std::map<std::string, std::string> timeouts;
};

/// shipped with its global section replaced by one that suits a process of the test's own (no
/// chroot, user or daemon; logs on standard error; an admin socket at statsSocket) and the
/// settings applied. Everything else stays as shipped.
std::string haproxyTestConfig(std::string_view shipped, const haproxyTestSettings& settings,
                              const std::string& statsSocket);

/// The values of the lines "timeout NAME VALUE" of a balancer file, by name, in milliseconds.
std::map<std::string, std::chrono::milliseconds> haproxyTimeouts(std::string_view config);

/// haproxy -c -f path: its exit status (or nothing when it did not end) and its output.
struct haproxyCheck {
  std::optional<int> status;
  std::string output;
};
haproxyCheck checkHaproxyConfig(const std::string& path);

/// A haproxy of the test's own, in the foreground in a scratch directory, run with a config made
/// by haproxyTestConfig; killed on destruction.
class haproxyProcess {
 public:
  haproxyProcess(std::string_view shipped, const haproxyTestSettings& settings);
  haproxyProcess(const haproxyProcess&) = delete;
  haproxyProcess& operator=(const haproxyProcess&) = delete;

  /// True once its admin socket answers.
  bool ready() const { return ready_; }
  /// One command on the admin socket ("show stat"), its answer.
  std::string command(std::string_view line) const;
  /// A column of "show stat" for a server of a backend: "status" is what the health checks made
  /// of it ("UP", "DOWN", "UP 1/2", …), "scur" its connections now, "stot" in all.
  std::string serverStat(std::string_view backend, std::string_view server,
                         std::string_view column) const;
  /// Waits until that status begins with want.
  bool waitForServerStatus(std::string_view backend, std::string_view server, std::string_view want,
                           std::chrono::milliseconds timeout = 10s) const;
  /// The connections it holds to a server of a backend now ("scur").
  int connections(std::string_view backend, std::string_view server) const;
  /// Waits until it holds count connections to that server.
  bool waitForConnections(std::string_view backend, std::string_view server, int count,
                          std::chrono::milliseconds timeout = 10s) const;
  std::string output() const { return process_->output(); }
  const std::string& config() const { return config_; }

 private:
  tempDir dir_;
  std::string config_;
  std::unique_ptr<childProcess> process_;
  bool ready_ = false;
};
