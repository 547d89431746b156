#include "server/utils/console.h"

#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "server/utils/errors.h"
#include "server/utils/metrics.h"

namespace {

// Why most messages need no exclusion: on Linux one write(2) of a whole message to a regular file
// or to /dev/null is never interleaved with another writer's (the file position is taken under
// the file's lock for the whole call), and a write of at most PIPE_BUF bytes to a pipe is atomic,
// all or nothing. So messages up to PIPE_BUF go out concurrently under the shared side of the
// console lock. Longer messages may reach a pipe in pieces, so they take the lock exclusively,
// which also keeps the short writers off until every piece is out. Terminals and sockets give no
// such promise (a signal can cut a terminal write short; a socket takes what fits): on those every
// message is exclusive.
//
// A short message written in part means the output refused the rest: a pipe never splits a short
// write and /dev/null takes everything, so only a regular file that is full or at its size limit
// does it, and then the rest (and the other writers' messages) fail too. The rest is retried under
// the exclusive lock all the same, and from then on every message is exclusive: a writer that was
// already inside write(2) at that moment is the only one that could still come in between.
constexpr std::size_t atomicWriteLimit = PIPE_BUF;

// Writers are preferred: a long message must not wait for ever behind a stream of short ones.
class consoleLock {
 public:
  consoleLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  consoleLock(const consoleLock&) = delete;
  consoleLock& operator=(const consoleLock&) = delete;
  ~consoleLock() { pthread_rwlock_destroy(&lock_); }

  void lockShared() { pthread_rwlock_rdlock(&lock_); }
  void lockExclusive() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

consoleLock& theLock() {
  static consoleLock lock;
  return lock;
}

struct holdShared {
  consoleLock& lock;
  explicit holdShared(consoleLock& l) : lock(l) { lock.lockShared(); }
  holdShared(const holdShared&) = delete;
  holdShared& operator=(const holdShared&) = delete;
  ~holdShared() { lock.unlock(); }
};

struct holdExclusive {
  consoleLock& lock;
  explicit holdExclusive(consoleLock& l) : lock(l) { lock.lockExclusive(); }
  holdExclusive(const holdExclusive&) = delete;
  holdExclusive& operator=(const holdExclusive&) = delete;
  ~holdExclusive() { lock.unlock(); }
};

bool outputKeepsShortWritesWhole() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) return true;
  // /dev/null: character device 1:3.
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

// Set once a short write came back in part; read on every write, hence relaxed and lock-free.
std::atomic<bool> shortWritesSplit{false};

bool sharedWritesAllowed() {
  static const bool allowed = outputKeepsShortWritesWhole();
  return allowed && !shortWritesSplit.load(std::memory_order_relaxed);
}

// A reader that went away (EPIPE: SIGPIPE is ignored, so the write fails instead of ending the
// process), a full disk: the server goes on serving, and says so once where it still can.
void writeFailed(int errnum) {
  countConsoleWriteFailure();
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  const std::string text = "Failed to write to standard output; its messages are dropped\n" +
                           systemErrorText(errnum) + "\n";
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
}

// Writes what it can; returns the part of text that is still to be written (empty when all went
// out, or when the output failed and the rest is dropped).
std::string_view writeOnce(std::string_view text) {
  for (;;) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n >= 0) return text.substr(static_cast<std::size_t>(n));
    if (errno != EINTR) {
      writeFailed(errno);
      return {};
    }
  }
}

void writeAll(std::string_view text) {
  while (!text.empty()) {
    std::string_view rest = writeOnce(text);
    if (rest.size() == text.size()) return;
    text = rest;
  }
}

// systemd names the journal stream it connected standard output to; a service whose output was
// redirected elsewhere inherits the variable all the same, hence the comparison.
bool stdoutIsJournal() {
  static const bool journal = [] {
    const char* named = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (named == nullptr || ::fstat(STDOUT_FILENO, &st) != 0) return false;
    return journalStreamIs(named, st.st_dev, st.st_ino);
  }();
  return journal;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool journalStreamIs(std::string_view journalStream, std::uint64_t device, std::uint64_t inode) {
  const auto colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  auto dev = decimal(journalStream.substr(0, colon));
  auto ino = decimal(journalStream.substr(colon + 1));
  return dev && ino && *dev == device && *ino == inode;
}

std::string journalText(std::string_view text, consoleLevel level) {
  const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(level)), '>'};
  std::string out;
  out.reserve(text.size() + sizeof prefix * (std::count(text.begin(), text.end(), '\n') + 1));
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = end == std::string_view::npos ? text.size() : end + 1;
    out.append(prefix, sizeof prefix);
    out.append(text.substr(0, line));
    text.remove_prefix(line);
  }
  return out;
}

void consoleWrite(std::string_view text, consoleLevel level) {
  if (text.empty()) return;
  // Every line is led by its level, info included: a line that happened to begin with "<3>" of
  // its own would otherwise be read as a priority.
  std::string prefixed;
  if (stdoutIsJournal()) {
    prefixed = journalText(text, level);
    text = prefixed;
  }
  consoleLock& lock = theLock();
  if (text.size() <= atomicWriteLimit && sharedWritesAllowed()) {
    std::string_view rest;
    {
      holdShared hold(lock);
      rest = writeOnce(text);
    }
    if (rest.empty()) return;
    shortWritesSplit.store(true, std::memory_order_relaxed);
    holdExclusive hold(lock);
    writeAll(rest);
    return;
  }
  holdExclusive hold(lock);
  writeAll(text);
}

bool stdoutIsTerminal() {
  termios t;
  return tcgetattr(STDOUT_FILENO, &t) == 0;
}
