#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

/// Runs argv (an absolute path and its arguments) to its end: true when it exited with 0. Its
/// output is added to a test failure otherwise.
bool runCommand(const std::vector<std::string>& argv);

/// A network namespace of its own inside the test's, for a server that listens on fixed ports
/// on every address (a second gateway, an etcd member): held by a child process, linked to the
/// test's namespace by a veth pair, and gone with both when the object is destroyed. Nothing
/// outside the test's namespace is touched (no /var/run/netns). Index n (1 to 250) gives the
/// addresses: 10.77.n.2 inside, 10.77.n.1 on the test's side, the inside's default route through
/// it; every address of the test's namespace (ourAddress) is thus reachable from inside.
class networkNamespace {
 public:
  explicit networkNamespace(int n);
  networkNamespace(const networkNamespace&) = delete;
  networkNamespace& operator=(const networkNamespace&) = delete;
  ~networkNamespace();

  /// True once the namespace and its link are up.
  bool ready() const { return ready_; }
  /// The address inside, where its servers are reached.
  const std::string& address() const { return address_; }
  /// The prefix of a command that runs in the namespace (for processOptions-style launchers).
  std::vector<std::string> launcher() const;

 private:
  std::unique_ptr<childProcess> holder_;
  std::string address_;
  std::string link_;  // our end of the veth pair
  bool ready_ = false;
};

/// An address of the test's own namespace that every networkNamespace reaches through its
/// default route (set up on loopback by the first networkNamespace), for the servers that stay
/// here, such as the database.
inline constexpr const char* ourAddress = "10.77.0.1";
