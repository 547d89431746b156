#include "server/server/framecounters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "server/utils/console.h"
#include "server/utils/files.h"
#include "server/utils/format.h"
#include "server/utils/limits.h"

namespace {

void putLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::uint64_t le(const char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

std::uint32_t checksum(const char* p, std::size_t n) {
  return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(p), n));
}

// A file this much larger than what it holds is rewritten: appending a record per change and
// board keeps each write small, rewriting keeps the file within a few times the table.
constexpr std::uint64_t rewriteFactor = 4;
constexpr std::uint64_t rewriteSlack = 4096;
// Larger files are not ours: 65536 boards take 1 MiB, and rewriting keeps a file within 5 MiB.
constexpr std::uint64_t largestFile = std::uint64_t{64} << 20;

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a new or renamed entry of the directory durable.
void syncDirectory(const std::string& path) {
  const int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

}  // namespace

void appendCounterRecord(std::string& out, std::uint16_t id, counterValue highest) {
  const std::size_t start = out.size();
  putLe(out, id, 2);
  putLe(out, highest ? 1 : 0, 2);
  putLe(out, highest.value_or(0), 8);
  putLe(out, checksum(out.data() + start, 12), 4);
}

counterScan scanCounters(std::string_view bytes) {
  counterScan scan;
  const magicRead start = readMagic(bytes, counterMagic);
  scan.counterFile = start.ours;
  scan.end = start.end;
  scan.tail = start.tail;
  if (scan.end == 0) return scan;
  while (scan.end < bytes.size()) {
    if (bytes.size() - scan.end < counterRecordSize) {
      scan.tail = recordStatus::torn;
      break;
    }
    const char* p = bytes.data() + scan.end;
    const std::uint64_t state = le(p + 2, 2);
    if (checksum(p, 12) != le(p + 12, 4) || state > 1) {
      scan.tail = recordStatus::foreign;
      break;
    }
    scan.records.emplace_back(static_cast<std::uint16_t>(le(p, 2)),
                              state == 1 ? counterValue(le(p + 4, 8)) : std::nullopt);
    scan.end += counterRecordSize;
  }
  return scan;
}

bool counterIsNew(counterValue highest, std::uint64_t counter) {
  return !highest || counter > *highest;
}

frameCounters::frameCounters(std::string path)
    : path_(std::move(path)), highest_(std::make_unique<std::array<std::uint64_t, 65536>>()) {}

frameCounters::~frameCounters() {
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  sync();
  if (fd_ >= 0) ::close(fd_);
}

errorValue frameCounters::open() {
  std::lock_guard file(fileLock_);
  const int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return fileErrorText("open", path_, errno);
  std::string bytes;
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > largestFile) {
      ::close(fd);
      return path_ + " is not a frame counter file";
    }
    int errnum = 0;
    if (!readWholeAt(fd, bytes, static_cast<std::size_t>(st.st_size), 0, errnum)) {
      ::close(fd);
      return fileErrorText("read", path_, errnum);
    }
  }
  const counterScan scan = scanCounters(bytes);
  if (!scan.counterFile) {
    ::close(fd);
    return path_ + " is not a frame counter file";
  }
  if (scan.tail != recordStatus::whole) {
    // A crash in the middle of a write: what follows the last whole record goes, so that the
    // next records are appended where they will be read.
    consoleWrite(formatMessage("Frame counters: discarded %d bytes after the last whole record "
                               "of %s\n",
                               {fmtArg(bytes.size() - scan.end), fmtArg(path_)}),
                 consoleLevel::warning);
    if (::ftruncate(fd, static_cast<off_t>(scan.end)) != 0) {
      const int errnum = errno;
      ::close(fd);
      return fileErrorText("truncate", path_, errnum);
    }
  }
  // A file cut inside its magic holds nothing: it is made afresh at the first write.
  if (fd >= 0 && scan.end == 0) {
    ::close(fd);
    ::unlink(path_.c_str());
  } else if (fd >= 0) {
    fd_ = fd;
    fileBytes_ = scan.end;
  }
  std::lock_guard hold(lock_);
  for (const auto& [id, value] : scan.records) {
    if (value) {
      entries_ += known_[id] ? 0 : 1;
      known_[id] = true;
      (*highest_)[id] = *value;
    } else {
      entries_ -= known_[id] ? 1 : 0;
      known_[id] = false;
    }
  }
  opened_ = true;
  return std::nullopt;
}

void frameCounters::startWriter(std::chrono::milliseconds interval) {
  std::lock_guard hold(lock_);
  interval_ = interval;
  writerWanted_ = true;
}

void frameCounters::markDirty(std::uint16_t id) {
  if (dirty_[id]) return;
  dirty_[id] = true;
  dirtyIds_.push_back(id);
  // Started with the first change: a server without sealed boards has no thread for them.
  if (writerWanted_ && !writer_.joinable() && !stopping_)
    writer_ = std::thread([this] { writerLoop(); });
  if (dirtyIds_.size() == 1) wake_.notify_one();
}

counterVerdict frameCounters::accept(std::uint16_t id, std::uint64_t counter) {
  counterVerdict verdict;
  bool writeNow = false;
  {
    std::lock_guard hold(lock_);
    if (known_[id]) verdict.Highest = (*highest_)[id];
    if (!counterIsNew(verdict.Highest, counter)) return verdict;
    verdict.Accepted = true;
    entries_ += known_[id] ? 0 : 1;
    known_[id] = true;
    (*highest_)[id] = counter;
    markDirty(id);
    writeNow = closed_;
  }
  if (writeNow) sync();
  return verdict;
}

counterValue frameCounters::highest(std::uint16_t id) const {
  std::lock_guard hold(lock_);
  if (!known_[id]) return std::nullopt;
  return (*highest_)[id];
}

bool frameCounters::reset(std::uint16_t id) {
  bool writeNow = false;
  {
    std::lock_guard hold(lock_);
    if (!known_[id]) return false;
    known_[id] = false;
    --entries_;
    markDirty(id);
    writeNow = closed_;
  }
  if (writeNow) sync();
  return true;
}

errorValue frameCounters::ensureFile() {
  if (fd_ >= 0) return std::nullopt;
  const int fd = ::open(path_.c_str(), O_CREAT | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fileErrorText("open", path_, errno);
  int errnum = 0;
  if (!writeWhole(fd, counterMagic, errnum)) {
    ::close(fd);
    ::unlink(path_.c_str());
    return fileErrorText("write", path_, errnum);
  }
  syncDirectory(path_);
  fd_ = fd;
  fileBytes_ = counterMagic.size();
  return std::nullopt;
}

// The whole table into a new file that replaces the old one in one rename. The caller holds
// fileLock_.
errorValue frameCounters::rewrite() {
  std::string bytes(counterMagic);
  std::vector<std::uint16_t> written;
  {
    std::lock_guard hold(lock_);
    bytes.reserve(counterMagic.size() + entries_ * counterRecordSize);
    for (std::size_t id = 0; id < known_.size(); ++id)
      if (known_[id]) appendCounterRecord(bytes, static_cast<std::uint16_t>(id), (*highest_)[id]);
    // Everything is in the new file: nothing is left to append.
    written.swap(dirtyIds_);
    for (std::uint16_t id : written) dirty_[id] = false;
  }
  const std::string temporary = path_ + ".tmp";
  const int fd = ::open(temporary.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
  int errnum = 0;
  errorValue failed;
  if (fd < 0)
    failed = fileErrorText("open", temporary, errno);
  else if (!writeWhole(fd, bytes, errnum))
    failed = fileErrorText("write", temporary, errnum);
  else if (::fsync(fd) != 0)
    failed = fileErrorText("fsync", temporary, errno);
  else if (::rename(temporary.c_str(), path_.c_str()) != 0)
    failed = fileErrorText("rename", temporary, errno);
  if (failed) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    std::lock_guard hold(lock_);
    for (std::uint16_t id : written) markDirty(id);
    return failed;
  }
  syncDirectory(path_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  fileBytes_ = bytes.size();
  return std::nullopt;
}

errorValue frameCounters::sync() {
  std::lock_guard file(fileLock_);
  std::string bytes;
  std::vector<std::uint16_t> written;
  std::size_t live = 0;
  {
    std::lock_guard hold(lock_);
    if (!opened_ || dirtyIds_.empty()) return std::nullopt;
    lastWrite_ = std::chrono::steady_clock::now();
    ++writes_;
    written.swap(dirtyIds_);
    bytes.reserve(written.size() * counterRecordSize);
    for (std::uint16_t id : written) {
      dirty_[id] = false;
      appendCounterRecord(bytes, id, known_[id] ? counterValue((*highest_)[id]) : counterValue());
    }
    live = counterMagic.size() + entries_ * counterRecordSize;
  }
  auto undo = [&](errorValue failed) {
    std::lock_guard hold(lock_);
    for (std::uint16_t id : written) markDirty(id);
    return failed;
  };
  if (errorValue failed = ensureFile()) return undo(failed);
  if (fileBytes_ + bytes.size() > rewriteFactor * live + rewriteSlack) {
    // The records just taken are part of the table the rewrite writes.
    undo(std::nullopt);
    return rewrite();
  }
  int errnum = 0;
  if (!writeWhole(fd_, bytes, errnum)) {
    // A partial record is cut off, so that the next ones are read; should that fail too, the
    // next start cuts it off.
    if (::ftruncate(fd_, static_cast<off_t>(fileBytes_)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return undo(fileErrorText("write", path_, errnum));
  }
  fileBytes_ += bytes.size();
  if (::fdatasync(fd_) != 0) return undo(fileErrorText("fdatasync", path_, errno));
  return std::nullopt;
}

errorValue frameCounters::close() {
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  // No writer starts once stopping_ is set.
  if (writer_.joinable()) writer_.join();
  errorValue failed = sync();
  std::lock_guard hold(lock_);
  closed_ = true;
  return failed;
}

std::uint64_t frameCounters::fileBytes() const {
  std::lock_guard file(fileLock_);
  return fileBytes_;
}

std::uint64_t frameCounters::writes() const {
  std::lock_guard hold(lock_);
  return writes_;
}

void frameCounters::writerLoop() {
  // A write that fails is tried again at the next interval; it is reported at most every 10 s.
  eventTally failures;
  std::unique_lock hold(lock_);
  for (;;) {
    wake_.wait(hold, [this] { return stopping_ || !dirtyIds_.empty(); });
    if (stopping_) return;
    if (wake_.wait_until(hold, lastWrite_ + interval_, [this] { return stopping_; })) return;
    hold.unlock();
    if (errorValue failed = sync()) {
      failures.add();
      if (failures.due() > 0) errCheck(failed, "Failed to write frame counters");
      // Not at once again: the failed write set lastWrite_.
    }
    hold.lock();
  }
}

frameCounters& boardCounters() {
  // Never destroyed: network threads may still be running when the process ends, and the stop
  // closes the store itself.
  static frameCounters* const store = new frameCounters(counterFile);
  return *store;
}
