#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/process.h"

/// One request as the fake server received it.
struct fakeRequest {
  std::string method;
  std::string target;  ///< as on the request line: a path, or an absolute URL through a proxy
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  ///< names as sent, in order
  std::string body;
  std::size_t connection = 0;  ///< which accepted TCP connection carried it, from 0

  /// The first value of the header (name compared without case), if present.
  std::optional<std::string> header(std::string_view name) const;
};

/// What the fake server answers to one request.
struct fakeAnswer {
  int status = 204;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  ///< waited before the answer is written
};

/// Chooses the answer to the index-th request (from 0) of the server's life.
using fakeScript = std::function<fakeAnswer(const fakeRequest& request, std::size_t index)>;

/// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port) that answers by script, keeps
/// connections alive, serves connections concurrently, and records every request.
class fakeHttpServer {
 public:
  explicit fakeHttpServer(fakeScript script = {});
  fakeHttpServer(const fakeHttpServer&) = delete;
  fakeHttpServer& operator=(const fakeHttpServer&) = delete;
  ~fakeHttpServer();

  std::uint16_t port() const { return port_; }
  /// "127.0.0.1:port".
  std::string address() const;

  std::vector<fakeRequest> requests() const;
  /// Number of TCP connections accepted so far.
  std::size_t connections() const;
  /// Waits until count requests have been received.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = 5s);

 private:
  void acceptLoop();
  void serveLoop(int fd, std::size_t connection);
  bool sleepFor(std::chrono::milliseconds delay);

  fakeScript script_;
  uniqueFd listener_;
  std::uint16_t port_ = 0;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<fakeRequest> requests_;
  std::vector<int> open_;  ///< connection descriptors, to be shut down when stopping
  std::size_t accepted_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

/// A free TCP port on 127.0.0.1 at the moment of asking.
std::uint16_t freeLoopbackPort();
