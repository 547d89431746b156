#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

extern char** environ;

uniqueFd& uniqueFd::operator=(uniqueFd&& other) noexcept {
  // The source is left at -1, so its destructor closes nothing and each descriptor keeps a single
  // owner.
  if (this != &other) reset(std::exchange(other.fd_, -1));
  return *this;
}

void uniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

tempDir::tempDir() {
  char pattern[] = "/tmp/sensorgate-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, which is why pattern is a writable array and
  // is copied to path_ only afterwards.
  if (!::mkdtemp(pattern)) throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
  path_ = pattern;
}

tempDir::~tempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing from a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string tempDir::file(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

namespace {

// Milliseconds left until deadline, for poll. A passed deadline gives 0, since poll takes a
// negative timeout as "wait forever". Fractions are cut: 0.9 ms left also gives 0.
int pollMillis(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

childProcess::childProcess(std::vector<std::string> argv, processOptions options) {
  if (argv.empty()) throw std::invalid_argument("childProcess: empty argv");

  // Everything the child needs is prepared here: between fork and exec only async-signal-safe
  // calls are allowed.
  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // Only the first '=' splits, so "A=b=c" becomes the name A with the value "b=c".
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    envMap[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  // Removal comes before the additions, so a name listed in both unsetEnv and env ends up set.
  for (const auto& name : options.unsetEnv) envMap.erase(name);
  for (const auto& [name, value] : options.env) envMap[name] = value;
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : envMap) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers are taken only once envStrings is complete: growing the vector could move the
  // strings and leave earlier pointers dangling.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  int stopFds[2];
  if (::pipe2(stopFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  stopRead_.reset(stopFds[0]);
  stopWrite_.reset(stopFds[1]);

  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would never arrive; a changed
    // parent id reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);
    // The child reads end of file at once instead of sharing the test's input. This descriptor and
    // the pipe originals are closed by close_range below, while the dup2 copies on 0 to 2 stay
    // open across exec.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::close_range(3, ~0U, 0);
    // execve does no PATH search, and the directory has already changed by then, so a relative
    // argv[0] is resolved against workDir.
    if (!options.workDir.empty() && ::chdir(options.workDir.c_str()) != 0) ::_exit(127);
    if (options.openFilesLimit) {
      rlimit lim{*options.openFilesLimit, *options.openFilesLimit};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(127);
    }
    ::execve(args[0], args.data(), envp.data());
    static const char msg[] = "childProcess: exec failed\n";
    (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // The parent's copy of the write end is closed just above; while it stayed open, the reader
  // would never see the end of the output.
  out_.reset(pipeFds[0]);
  ::fcntl(out_.get(), F_SETFL, ::fcntl(out_.get(), F_GETFL) | O_NONBLOCK);
  // Started last, because readLoop uses out_ and stopRead_ from its first step.
  reader_ = std::thread([this] { readLoop(); });
}

childProcess::~childProcess() {
  // A set status_ means the child was already reaped, and its pid may by now belong to another
  // process.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // Wakes the reader even when a grandchild still holds the output pipe open; without it the join
  // could block forever.
  char stop = 1;
  (void)!::write(stopWrite_.get(), &stop, 1);
  if (reader_.joinable()) reader_.join();
}

void childProcess::readLoop() {
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{out_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Output is looked at before the stop pipe, so bytes already in the pipe are collected before
    // a stop request is obeyed.
    if (fds[0].revents) {
      ssize_t got = ::read(out_.get(), buf, sizeof buf);
      if (got > 0) {
        std::lock_guard hold(lock_);
        output_.append(buf, static_cast<std::size_t>(got));
        changed_.notify_all();
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      break;
    }
    if (fds[1].revents) break;
  }
  std::lock_guard hold(lock_);
  // Set on every way out of the loop, so waiters do not sit out their whole timeout for text that
  // can no longer come.
  outputEnded_ = true;
  changed_.notify_all();
}

bool childProcess::waitForOutput(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitForCount(needle, 1, timeout);
}

bool childProcess::waitForCount(std::string_view needle, std::size_t count,
                                std::chrono::milliseconds timeout) {
  std::unique_lock hold(lock_);
  // The wait also ends when the output does, hence the second count: with count 2 and one match at
  // the end of output, the predicate holds but the result is false.
  return changed_.wait_for(hold, timeout, [&] {
    return countOf(output_, needle) >= count || outputEnded_;
  }) && countOf(output_, needle) >= count;
}

std::string childProcess::output() const {
  std::lock_guard hold(lock_);
  return output_;
}

std::optional<int> childProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit with 3 gives 3; death by SIGKILL (9) gives 137. The value is kept, so later calls
      // return it without another waitpid.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  // The pipe may still hold the last lines; a grandchild could keep it open, so bound the wait.
  std::unique_lock hold(lock_);
  changed_.wait_for(hold, 2s, [&] { return outputEnded_; });
  return status_;
}

void childProcess::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

uniqueFd connectTcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                    const std::string& source, int receiveBuffer) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return {};
  }
  uniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  if (receiveBuffer > 0)
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (!source.empty() && family == AF_INET) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
      return {};
  } else if (!source.empty()) {
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    // An address of a local route (see addLocalRoute) is no interface's: bind it all the same.
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
    if (::inet_pton(AF_INET6, source.c_str(), &from.sin6_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
      return {};
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) return {};
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    int err = 0;
    socklen_t errLen = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0 || err != 0) return {};
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

socketPair::socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
    server.reset(fds[0]);
    client.reset(fds[1]);
  }
}

bool socketPair::readingEnded() const {
  char c;
  // An open but idle connection gives -1 here, not 0. Waiting data gives 1 and loses that byte, so
  // this is not a pure peek.
  return ::recv(server.get(), &c, 1, MSG_DONTWAIT) == 0;
}

bool socketPair::sendingEnded() const {
  char c;
  return ::recv(client.get(), &c, 1, MSG_DONTWAIT) == 0;
}

std::string localAddressText(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&addr);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test. Descriptors that are not sockets, such as pipes, fall back to write.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> readSome(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  // poll leaves errno alone on a timeout. Setting it here keeps an older ECONNRESET from making
  // peerClosed report a closed connection.
  if (r == 0) errno = ETIMEDOUT;
  if (r != 1) return std::nullopt;
  char buf[65536];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string readUntilClosed(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string all;
  for (;;) {
    // Each pass gets only the time that remains, so a peer that trickles bytes cannot extend the
    // total.
    auto part = readSome(fd, std::chrono::milliseconds(pollMillis(deadline)));
    if (!part || part->empty()) return all;
    all += *part;
  }
}

bool peerClosed(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto part = readSome(fd, std::chrono::milliseconds(pollMillis(deadline)));
    if (!part) {
      // A reset counts as closed; a timeout does not.
      return errno == ECONNRESET;
    }
    if (part->empty()) return true;
  }
}

std::size_t countOf(std::string_view text, std::string_view needle) {
  // An empty needle would match without advancing and loop forever. Matches do not overlap: "aa"
  // occurs twice in "aaaa" and once in "aaa".
  if (needle.empty()) return 0;
  std::size_t count = 0;
  for (auto pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size()))
    ++count;
  return count;
}

std::string programOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "/usr/bin/" + std::string(name);
}
