#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"

/// A real etcd of 1 or 3 members on loopback, each with a scratch data directory under one
/// temporary directory; every member is stopped (SIGTERM) on destruction. Its clients may also be
/// served on clientHost (an address of the test's namespace, such as ourAddress, for gateways in
/// other network namespaces); the test itself always reaches the members on loopback.
class etcdCluster {
 public:
  explicit etcdCluster(int members = 1, std::string clientHost = "127.0.0.1");
  etcdCluster(const etcdCluster&) = delete;
  etcdCluster& operator=(const etcdCluster&) = delete;
  ~etcdCluster();

  /// True once every member answered /health.
  bool ready() const { return ready_; }
  int size() const { return static_cast<int>(members_.size()); }
  /// "clientHost:port" of member i's client address, as the gateways reach it.
  std::string endpoint(int i) const;
  /// "etcd://" every member "/" prefix: the registry setting that reaches this cluster.
  std::string url(std::string_view prefix) const;
  /// Posts a JSON body to a /v3/ path of member i; the answer's status and body.
  struct reply {
    int status = 0;
    std::string body;
  };
  reply post(int i, std::string_view path, std::string_view json) const;
  /// Puts key = value (as bytes) through member via; true when etcd took it.
  bool put(std::string_view key, std::string_view value, int via = 0) const;
  /// Drops every revision before rev through member 0.
  bool compact(std::int64_t rev) const;

  /// Stops member i now and waits for it to end.
  void stop(int i);
  /// Starts member i again after stop(), with its data and ports; true once it answers /health.
  bool start(int i);
  /// Starts every stopped member at once (one alone has no quorum, so none would answer /health
  /// before the others come); true once each answers /health.
  bool startStopped();
  /// The member that is the leader now, by the members' own status; -1 when none says so.
  int leader() const;
  /// Freezes member i (SIGSTOP): its connections are taken by the kernel, nothing is answered.
  void pause(int i);
  /// Lets a frozen member go on.
  void resume(int i);
  /// Member i's own output so far.
  std::string output(int i) const;

 private:
  struct member {
    std::uint16_t clientPort = 0;
    std::uint16_t peerPort = 0;
    std::unique_ptr<childProcess> process;
  };
  void launch(int i, bool existing);
  bool healthy(int i) const;
  bool waitHealthy(int i) const;

  std::string clientHost_;
  tempDir dir_;
  std::vector<member> members_;
  bool ready_ = false;
};
