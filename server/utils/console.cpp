#include "server/utils/console.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "server/utils/errors.h"
#include "server/utils/metrics.h"

namespace {

metricCounter writeFailures;

// How messages are kept whole depends on what standard output is. On Linux one write(2) to a
// regular file or to /dev/null is never interleaved with another writer's, whatever its size (the
// file's lock is held for the whole call), so writers there need no exclusion at all: taking one
// anyway serialised four threads writing 4 KB messages to /dev/null (13 times slower). A pipe
// takes a write of at most PIPE_BUF bytes whole, a socket or a terminal promises nothing; on
// those, one writer at a time writes what every thread handed in (messageCombiner).
//
// A write to a regular file that comes back in part means the file is full or at its size limit;
// the rest is retried, and from then on every message goes through the combiner: a writer that
// was already inside write(2) at that moment is the only one that could still come in between.
enum class outputKind { keepsWritesWhole, splitsWrites };

outputKind kindOfStdout() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return outputKind::splitsWrites;
  if (S_ISREG(st.st_mode)) return outputKind::keepsWritesWhole;
  // /dev/null: character device 1:3.
  if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3)
    return outputKind::keepsWritesWhole;
  return outputKind::splitsWrites;
}

// A reader that went away (EPIPE: SIGPIPE is ignored, so the write fails instead of ending the
// process), a full disk: the server goes on serving, and says so once where it still can.
void writeFailed(int errnum) {
  writeFailures.add();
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

// Where writes may be split, one thread at a time is the writer: it writes its own message and
// then, in one write each round, whatever the others handed in meanwhile, until nothing is left.
// The others only append and go on, so they never sleep on each other's writes (a lock held
// across each write put four threads writing 4 KB frames into futex waits), messages stay whole
// and in the order they were handed in, and a busy output gets fewer, larger writes. Appenders
// wait only when the messages not yet written pass pendingLimit, so a slow reader holds them back
// as a blocking write would.
class messageCombiner {
 public:
  void write(std::string_view text) {
    std::unique_lock hold(lock_);
    if (writing_) {
      roomLeft_.wait(hold, [this] { return !writing_ || pending_.size() < pendingLimit; });
      if (writing_) {
        pending_.append(text);
        return;
      }
    }
    writing_ = true;
    hold.unlock();
    writeAll(text);
    hold.lock();
    while (!pending_.empty()) {
      batch_.swap(pending_);
      roomLeft_.notify_all();
      hold.unlock();
      writeAll(batch_);
      batch_.clear();
      hold.lock();
    }
    writing_ = false;
    roomLeft_.notify_all();
  }

  /// Waits until every message handed in has been written.
  void flush() {
    std::unique_lock hold(lock_);
    roomLeft_.wait(hold, [this] { return !writing_; });
  }

 private:
  static constexpr std::size_t pendingLimit = std::size_t{1} << 20;
  std::mutex lock_;
  std::condition_variable roomLeft_;
  std::string pending_;  // handed in while a writer is at work
  std::string batch_;    // what the writer writes now; only the writer touches it unlocked
  bool writing_ = false;
};

messageCombiner& theCombiner() {
  static messageCombiner combiner;
  return combiner;
}

// Read on every write, hence relaxed and lock-free; set once, and again when standard output is
// replaced.
std::atomic<bool> writesStayWhole{false};
std::once_flag outputLooked;

bool writesStayWholeNow() {
  std::call_once(outputLooked, [] {
    writesStayWhole.store(kindOfStdout() == outputKind::keepsWritesWhole,
                          std::memory_order_relaxed);
  });
  return writesStayWhole.load(std::memory_order_relaxed);
}

std::atomic<bool> journalDebug{false};

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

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

void registerConsoleMetrics(metricsRegistry& registry) {
  registry.counter("sensorgate_console_write_failures_total",
                   "Messages that could not be written to standard output.", writeFailures);
}

void setJournalDebug(bool shown) {
  journalDebug.store(shown, std::memory_order_relaxed);
}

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
    // Six lines a reading were 1.8 KiB of journal each: a fleet's readings stay out of it unless
    // asked for, and cost neither the write nor the journal's reading of them.
    if (level == consoleLevel::debug && !journalDebug.load(std::memory_order_relaxed)) return;
    prefixed = journalText(text, level);
    text = prefixed;
  }
  if (!writesStayWholeNow()) {
    theCombiner().write(text);
    return;
  }
  std::string_view rest = writeOnce(text);
  if (rest.empty()) return;
  writesStayWhole.store(false, std::memory_order_relaxed);
  theCombiner().write(rest);
}

void consoleFlush() {
  theCombiner().flush();
}

void consoleOutputReplaced() {
  writesStayWholeNow();
  writesStayWhole.store(kindOfStdout() == outputKind::keepsWritesWhole, std::memory_order_relaxed);
}

bool stdoutIsTerminal() {
  termios t;
  return tcgetattr(STDOUT_FILENO, &t) == 0;
}
