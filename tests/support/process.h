#pragma once

// Defined in an AddressSanitizer build, by GCC's macro or by clang's feature test.
#if defined(__SANITIZE_ADDRESS__)
#define SENSORGATE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SENSORGATE_ADDRESS_SANITIZER 1
#endif
#endif

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

/// An owned file descriptor, closed on destruction.
class uniqueFd {
 public:
  uniqueFd() = default;
  explicit uniqueFd(int fd) : fd_(fd) {}
  uniqueFd(uniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  uniqueFd& operator=(uniqueFd&& other) noexcept;
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  ~uniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  /// Closes the descriptor now.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// A fresh directory under /tmp, removed with everything in it on destruction.
class tempDir {
 public:
  tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  ~tempDir();

  const std::string& path() const { return path_; }
  /// path()/name.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

/// How a child is started.
struct processOptions {
  std::string workDir;                                   ///< empty: the test's own
  std::vector<std::pair<std::string, std::string>> env;  ///< added to (or replacing) ours
  std::vector<std::string> unsetEnv;                     ///< removed from the environment
  std::optional<rlim_t> openFilesLimit;                  ///< RLIMIT_NOFILE soft and hard
};

/// A child process whose standard output and standard error are captured through one pipe. The
/// destructor kills it (SIGKILL) and reaps it.
class childProcess {
 public:
  childProcess(std::vector<std::string> argv, processOptions options = {});
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;
  ~childProcess();

  pid_t pid() const { return pid_; }
  /// Waits until the captured output contains needle; false on timeout or when the child's
  /// output ended without it.
  bool waitForOutput(std::string_view needle, std::chrono::milliseconds timeout = 10s);
  /// Waits until needle occurs at least count times in the output.
  bool waitForCount(std::string_view needle, std::size_t count,
                    std::chrono::milliseconds timeout = 10s);
  /// The output captured so far.
  std::string output() const;
  /// Waits for the child to end: its exit status, 128 + signal number when a signal ended it,
  /// nothing on timeout. Once it has ended, the rest of its output has been collected too.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s);
  /// Sends sig to the child (while it has not been reaped).
  void signal(int sig);

 private:
  void readLoop();

  pid_t pid_ = -1;
  std::optional<int> status_;
  uniqueFd out_;
  uniqueFd stopRead_, stopWrite_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::string output_;
  bool outputEnded_ = false;
  std::thread reader_;
};

/// Two connected local stream sockets, for code that shuts down a connection's descriptor:
/// server is the end handed to that code, client its peer.
struct socketPair {
  uniqueFd server, client;
  socketPair();
  /// The server end's reading side was shut down: a read there ends at once.
  bool readingEnded() const;
  /// Its sending side too: the client reads the end.
  bool sendingEnded() const;
};

/// Connects to host:port (numeric address), waiting at most timeout, from the address source
/// when one is given (any of 127/8 serves as another client on loopback, and any IPv6 address of
/// a local route), with a receive buffer of that many bytes when given. An empty fd on failure.
uniqueFd connectTcp(const std::string& host, std::uint16_t port,
                    std::chrono::milliseconds timeout = 5s, const std::string& source = {},
                    int receiveBuffer = 0);

/// The address the server prints for our side of the connection fd: host:port, an IPv6 host in
/// square brackets.
std::string localAddressText(int fd);

/// Writes all of data; false on failure (a closed peer included).
bool sendAll(int fd, std::string_view data);

/// Reads what is there, waiting at most timeout for the first byte: the bytes, "" at end of
/// stream, nothing on timeout or error.
std::optional<std::string> readSome(int fd, std::chrono::milliseconds timeout = 5s);

/// Reads until the peer closes (or timeout passes, or an error): everything read.
std::string readUntilClosed(int fd, std::chrono::milliseconds timeout = 5s);

/// True when the peer has closed the connection within timeout (any bytes sent are dropped).
bool peerClosed(int fd, std::chrono::milliseconds timeout = 5s);

/// Number of times needle occurs in text.
std::size_t countOf(std::string_view text, std::string_view needle);

/// The first executable called name in the directories of PATH; /usr/bin/name when none is.
std::string programOnPath(std::string_view name);
