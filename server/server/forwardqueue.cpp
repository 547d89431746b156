#include "server/server/forwardqueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include <boost/asio/post.hpp>

#include "server/server/forwardmetrics.h"
#include "server/utils/console.h"
#include "server/utils/files.h"
#include "server/utils/format.h"
#include "server/utils/timefmt.h"

namespace asio = boost::asio;

namespace {

void putLe32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

std::uint32_t le32(const char* p) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

std::uint32_t checksum(std::string_view body) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
}

// A journal file that could not be written is not tried again for this long, so that a full or
// broken disk costs one failed call a second, not one per write.
constexpr auto journalRetryPause = std::chrono::seconds(1);

// "0000000000000012" and the like: the file numbers, fixed width so that names sort by number.
std::string numberText(std::uint64_t number) {
  std::string digits = std::to_string(number);
  return std::string(16 - std::min<std::size_t>(16, digits.size()), '0') + digits;
}

std::optional<std::uint64_t> numberOf(std::string_view digits) {
  if (digits.size() != 16 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

// The time stamp of the first line of the first record of a segment's bytes: when a file of an
// earlier run began to wait (its readings were queued moments after they were stamped).
std::int64_t firstStamp(std::string_view bytes) {
  recordRead first = readRecord(bytes, segmentMagic.size());
  std::string_view line = first.body.substr(0, first.body.find('\n'));
  std::int64_t stamp = 0;
  if (std::size_t space = line.rfind(' '); space != std::string_view::npos)
    std::from_chars(line.data() + space + 1, line.data() + line.size(), stamp);
  return stamp > 0 ? stamp : nowUnixNanos();
}

}  // namespace

void appendRecord(std::string& out, std::string_view body) {
  putLe32(out, static_cast<std::uint32_t>(body.size()));
  putLe32(out, checksum(body));
  out.append(body);
}

recordRead readRecord(std::string_view bytes, std::size_t at) {
  recordRead read;
  if (at > bytes.size() || bytes.size() - at < recordHeaderSize) return read;
  const std::size_t length = le32(bytes.data() + at);
  if (length > recordBodyLimit) {
    read.status = recordStatus::foreign;
    return read;
  }
  if (bytes.size() - at - recordHeaderSize < length) return read;
  std::string_view body = bytes.substr(at + recordHeaderSize, length);
  if (checksum(body) != le32(bytes.data() + at + 4)) {
    read.status = recordStatus::foreign;
    return read;
  }
  read.status = recordStatus::whole;
  read.body = body;
  read.next = at + recordHeaderSize + length;
  return read;
}

magicRead readMagic(std::string_view bytes, std::string_view magic) {
  magicRead read;
  if (bytes.size() < magic.size()) {
    // Nothing, or the start of a header that a crash cut short.
    read.ours = magic.starts_with(bytes);
    if (read.ours && !bytes.empty()) read.tail = recordStatus::torn;
    return read;
  }
  read.ours = bytes.starts_with(magic);
  if (read.ours) read.end = magic.size();
  return read;
}

segmentScan scanSegment(std::string_view bytes) {
  segmentScan scan;
  const magicRead start = readMagic(bytes, segmentMagic);
  scan.segment = start.ours;
  scan.end = start.end;
  scan.tail = start.tail;
  if (scan.end == 0) return scan;
  while (scan.end < bytes.size()) {
    recordRead read = readRecord(bytes, scan.end);
    if (read.status != recordStatus::whole) {
      scan.tail = read.status;
      break;
    }
    ++scan.records;
    scan.lines += lineCount(read.body);
    scan.end = read.next;
  }
  return scan;
}

std::size_t lineCount(std::string_view body) {
  if (body.empty()) return 0;
  return static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
}

struct forwardQueue::fileHandle {
  int fd = -1;
  explicit fileHandle(int f) : fd(f) {}
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;
  ~fileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

forwardQueue::forwardQueue(std::string dir, std::uint64_t limit, queueSyncs syncs,
                           std::uint64_t reserve)
    : dir_(std::move(dir)),
      limit_(limit),
      syncs_(std::move(syncs)),
      reserve_(reserve),
      // A full queue drops a file at a time: small enough that a drop costs little of it.
      queueSegmentLimit_(std::clamp<std::uint64_t>(limit / 16, 16 << 10, 16 << 20)),
      journalSegmentLimit_(std::min<std::uint64_t>(queueSegmentLimit_, 1 << 20)) {}

forwardQueue::~forwardQueue() {
  {
    std::lock_guard hold(lock_);
    closing_ = true;
  }
  // A sync waiting for its time is dropped, not waited for: the last one is made here.
  worker_.stop();
  worker_.join();
  syncAll();
  if (dirFd_ >= 0) ::close(dirFd_);
}

std::string forwardQueue::pathOf(std::uint64_t number, fileKind kind) const {
  switch (kind) {
    case fileKind::journal:
      return dir_ + "/" + numberText(number) + ".journal";
    case fileKind::queue:
      return dir_ + "/" + numberText(number) + ".queue";
    case fileKind::setAside:
      break;
  }
  return dir_ + "/rejected-" + numberText(number) + ".lp";
}

bool forwardQueue::listFiles(const std::string& dir, std::vector<listedFile>& found) {
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return false;
  while (dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    std::string_view digits;
    fileKind kind = fileKind::queue;
    if (name.size() == 16 + 8 && name.ends_with(".journal")) {
      digits = name.substr(0, 16);
      kind = fileKind::journal;
    } else if (name.size() == 16 + 6 && name.ends_with(".queue")) {
      digits = name.substr(0, 16);
    } else if (name.size() == 9 + 16 + 3 && name.starts_with("rejected-") &&
               name.ends_with(".lp")) {
      digits = name.substr(9, 16);
      kind = fileKind::setAside;
    }
    const std::uint64_t number = numberOf(digits).value_or(0);
    if (number > 0) found.push_back({number, kind, std::string(name)});
  }
  ::closedir(listing);
  std::sort(found.begin(), found.end(),
            [](const listedFile& a, const listedFile& b) { return a.number < b.number; });
  return true;
}

errorValue forwardQueue::open() {
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
    return fileErrorText("mkdir", dir_, errno);
  dirFd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) return fileErrorText("open", dir_, errno);

  std::vector<listedFile> found;
  if (!listFiles(dir_, found)) return fileErrorText("open", dir_, errno);
  // A directory that cannot be written loses every reading it should keep: said at start.
  const std::string probe = dir_ + "/.probe";
  const int probeFd = ::open(probe.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  int probeErrno = probeFd < 0 ? errno : 0;
  if (probeFd >= 0) {
    if (::write(probeFd, "x", 1) != 1) probeErrno = errno != 0 ? errno : ENOSPC;
    ::close(probeFd);
    ::unlink(probe.c_str());
  }
  if (probeErrno != 0) {
    std::lock_guard hold(lock_);
    writable_ = false;
    setForwardQueueWritable(false);
    return fileErrorText("write in", dir_, probeErrno);
  }
  setForwardQueueWritable(true);

  noticeList notices;
  {
    std::lock_guard hold(lock_);
    for (const listedFile& file : found) {
      nextNumber_ = std::max(nextNumber_, file.number + 1);
      std::optional<notice> finding = recover(file.name, file.number, file.kind);
      if (finding) notices.push_back(std::move(*finding));
    }
    if (queuedLines_ > 0)
      notices.push_back({formatMessage("Forward queue recovered %d points from %s\n",
                                       {fmtArg(queuedLines_), fmtArg(dir_)}),
                         consoleLevel::warning});
    enforceLimit(notices);
    publish();
  }
  print(notices);
  syncAll();
  return std::nullopt;
}

// Takes one file of an earlier run into the queue; a line to print about it, if any.
std::optional<forwardQueue::notice> forwardQueue::recover(const std::string& name,
                                                          std::uint64_t number, fileKind kind) {
  const std::string path = dir_ + "/" + name;
  const int fd =
      ::open(path.c_str(), (kind == fileKind::setAside ? O_RDONLY : O_RDWR | O_APPEND) | O_CLOEXEC);
  if (fd < 0)
    return notice{formatMessage("Forward queue cannot read %s\n",
                                {fmtArg(fileErrorText("open", path, errno))}),
                  consoleLevel::error};
  auto handle = std::make_shared<fileHandle>(fd);
  struct stat st {};
  int errnum = 0;
  std::string bytes;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > recordBodyLimit + (std::uint64_t{1} << 20))
    return notice{formatMessage("Forward queue ignores %s: not a file it wrote\n", {fmtArg(path)})};
  if (!readWholeAt(fd, bytes, static_cast<std::size_t>(st.st_size), 0, errnum))
    return notice{formatMessage("Forward queue cannot read %s\n",
                                {fmtArg(fileErrorText("read", path, errnum))}),
                  consoleLevel::error};

  queueFile file;
  file.number = number;
  file.kind = kind;
  file.sealed = true;
  file.created = std::chrono::steady_clock::now();
  if (kind == fileKind::setAside) {
    file.path = path;
    file.bytes = bytes.size();
    file.lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    totalBytes_ += file.bytes;
    files_.emplace(number, std::move(file));
    return std::nullopt;
  }

  const segmentScan scan = scanSegment(bytes);
  if (!scan.segment)
    return notice{formatMessage("Forward queue ignores %s: not a file it wrote\n", {fmtArg(path)})};
  std::optional<notice> found;
  if (scan.tail != recordStatus::whole) {
    // A crash in the middle of an append; whatever follows the last whole record goes. Should the
    // cut fail, the bytes stay, but nothing is ever read or appended beyond the last record.
    found =
        notice{formatMessage("Forward queue discarded %d bytes after the last whole record of %s\n",
                             {fmtArg(bytes.size() - scan.end), fmtArg(path)})};
    if (scan.end > 0 && ::ftruncate(fd, static_cast<off_t>(scan.end)) == 0) dirDirty_ = true;
  }
  if (scan.records == 0) {
    ::unlink(path.c_str());
    dirDirty_ = true;
    return found;
  }
  file.path = path;
  if (kind == fileKind::journal) {
    // Requests that were in flight: sent again, as if they had failed.
    const std::string queued = pathOf(number, fileKind::queue);
    if (::rename(path.c_str(), queued.c_str()) == 0) file.path = queued;
    dirDirty_ = true;
    file.kind = fileKind::queue;
  }
  file.fd = std::move(handle);
  file.bytes = scan.end;
  file.lines = scan.lines;
  file.drainedTo = segmentMagic.size();
  file.firstQueued = firstStamp(bytes);
  totalBytes_ += file.bytes;
  queuedLines_ += file.lines;
  files_.emplace(number, std::move(file));
  return found;
}

forwardQueue::queueFile* forwardQueue::makeFile(fileKind kind, std::string& error) {
  const std::uint64_t number = nextNumber_++;
  const std::string path = pathOf(number, kind);
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = fileErrorText("open", path, errno);
    return nullptr;
  }
  auto handle = std::make_shared<fileHandle>(fd);
  int errnum = 0;
  if (!writeWhole(fd, segmentMagic, errnum)) {
    error = fileErrorText("write", path, errnum);
    ::unlink(path.c_str());
    return nullptr;
  }
  queueFile& file = files_[number];
  file.number = number;
  file.kind = kind;
  file.path = path;
  file.fd = std::move(handle);
  file.bytes = segmentMagic.size();
  file.drainedTo = segmentMagic.size();
  file.created = std::chrono::steady_clock::now();
  totalBytes_ += file.bytes;
  // A journal file's name need not survive a power cut (its records are synced only when a
  // request gets old, and then so is the directory).
  if (kind != fileKind::journal) dirDirty_ = true;
  return &file;
}

errorValue forwardQueue::appendTo(queueFile& file, std::string_view body) {
  thread_local std::string record;  // no wait lies between its filling and its writing
  record.clear();
  appendRecord(record, body);
  int errnum = 0;
  if (!writeWhole(file.fd->fd, record, errnum)) {
    // Cut a partial record off, so that the file stays whole; if even that fails, nothing more
    // goes into this file, and the next start cuts it off.
    if (::ftruncate(file.fd->fd, static_cast<off_t>(file.bytes)) != 0) file.sealed = true;
    return fileErrorText("write", file.path, errnum);
  }
  file.bytes += record.size();
  totalBytes_ += record.size();
  assert(totalBytes_ >= file.bytes);
  writtenSinceLook_ += record.size();
  return std::nullopt;
}

void forwardQueue::retire(std::map<std::uint64_t, queueFile>::iterator it) {
  queueFile& file = it->second;
  totalBytes_ -= std::min(totalBytes_, file.bytes);
  if (file.kind == fileKind::queue) queuedLines_ -= std::min(queuedLines_, file.lines);
  if (journal_ == file.number) journal_.reset();
  if (queue_ == file.number) queue_.reset();
  if (file.kind == fileKind::journal) {
    // Only once what was requeued from it is durable: the next sync deletes it.
    deletes_.push_back({file.path, std::move(file.fd)});
    scheduleSync();
  } else {
    // Nothing depends on when these go: at once, off the caller's thread.
    dropped_.push_back({file.path, std::move(file.fd)});
    if (dropped_.size() == 1 && !closing_) asio::post(worker_, [this] { unlinkDropped(); });
  }
  files_.erase(it);
}

queueTicket forwardQueue::journal(std::string_view body, std::size_t lines) {
  noticeList dropped;
  noticeList blockedNotices;  // printed on the early ways out, once the lock is let go
  queueTicket ticket;
  struct printAtEnd {
    noticeList& notices;
    ~printAtEnd() { print(notices); }
  } printBlocked{blockedNotices};
  {
    std::lock_guard hold(lock_);
    const auto now = std::chrono::steady_clock::now();
    if (now < journalBlockedUntil_) return ticket;
    queueFile* file = nullptr;
    if (journal_) {
      auto it = files_.find(*journal_);
      file = &it->second;
      if (file->sealed || file->bytes >= journalSegmentLimit_) {
        file->sealed = true;
        journal_.reset();
        if (file->outstanding == 0) retire(it);
        file = nullptr;
      }
    }
    std::string error;
    if (totalBytes_ + recordHeaderSize + body.size() > roomNow()) {
      // Short of disk: the request goes out unjournaled rather than take the reserve.
      journalBlockedUntil_ = now + journalRetryPause;
      return ticket;
    }
    if (!file) {
      file = makeFile(fileKind::journal, error);
      if (!file) {
        journalBlockedUntil_ = now + journalRetryPause;
        wrote(false, error, dropped);
        blockedNotices = std::move(dropped);
        return ticket;
      }
      journal_ = file->number;
    }
    if (errorValue failed = appendTo(*file, body)) {
      journalBlockedUntil_ = now + journalRetryPause;
      wrote(false, *failed, dropped);
      blockedNotices = std::move(dropped);
      return ticket;
    }
    wrote(true, {}, dropped);
    ++file->outstanding;
    ++file->appendsSinceSync;
    journalLines_ += lines;
    ticket = {file->number, lines};
    enforceLimit(dropped);
    if (!dropped.empty()) publish();
    scheduleSync();
  }
  print(dropped);
  return ticket;
}

void forwardQueue::settleLocked(const queueTicket& ticket) {
  if (ticket.segment == 0) return;
  journalLines_ -= std::min(journalLines_, ticket.lines);
  auto it = files_.find(ticket.segment);
  if (it == files_.end()) return;
  queueFile& file = it->second;
  if (file.outstanding > 0) --file.outstanding;
  if (file.sealed && file.outstanding == 0) retire(it);
}

void forwardQueue::settle(const queueTicket& ticket) {
  if (ticket.segment == 0) return;
  std::lock_guard hold(lock_);
  settleLocked(ticket);
}

std::uint16_t boardOfLine(std::string_view line) {
  const auto at = line.find(",board=");
  std::uint16_t id = 0;
  if (at != std::string_view::npos)
    std::from_chars(line.data() + at + 7, line.data() + line.size(), id);
  return id;
}

namespace {

std::uint32_t secondOf(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

void queueShares::add(std::string_view body, std::chrono::steady_clock::time_point now) {
  if (!boards_) boards_ = std::make_unique<board[]>(65536);
  const std::uint32_t second = secondOf(now);
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t end = std::min(body.find('\n', at), body.size());
    const std::uint16_t id = boardOfLine(body.substr(at, end - at));
    board& b = boards_[id];
    if (b.Second != second) {
      // A board first heard in this second is not yet known to push little.
      b.Known = b.Second != 0;
      b.PrevLines = b.Second + 1 == second ? b.Lines : 0;
      b.Second = second;
      b.Lines = 0;
    }
    ++b.Lines;
    if (b.Known && !heavy(id, now)) lastLight_ = second;
    at = end + 1;
  }
}

bool queueShares::heavy(std::uint16_t id, std::chrono::steady_clock::time_point now) const {
  if (!boards_) return false;
  const std::uint32_t second = secondOf(now);
  const board& b = boards_[id];
  if (b.Second == second) return b.Lines > heavyLines || b.PrevLines > heavyLines;
  return b.Second + 1 == second && b.Lines > heavyLines;
}

bool queueShares::othersActive(std::chrono::steady_clock::time_point now) const {
  return lastLight_ && secondOf(now) - *lastLight_ <= 10;
}

std::size_t queueShares::dropHeavy(std::string& body,
                                   std::chrono::steady_clock::time_point now) const {
  std::string kept;
  std::size_t dropped = 0;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t end = std::min(body.find('\n', at), body.size());
    const std::string_view line(body.data() + at, end - at);
    if (heavy(boardOfLine(line), now)) {
      ++dropped;
    } else {
      if (!kept.empty()) kept.push_back('\n');
      kept.append(line);
    }
    at = end + 1;
  }
  if (dropped > 0) body.swap(kept);
  return dropped;
}

void forwardQueue::requeue(const queueTicket& ticket, std::string_view given, std::size_t lines) {
  noticeList notices;
  {
    std::lock_guard hold(lock_);
    const auto now = std::chrono::steady_clock::now();
    shares_.add(given, now);
    // A full queue drops the lines of the boards that push the most first, while boards that push
    // little send too: a flood under a few IDs must not push out what the others sent. The
    // others' lines may then go over the limit by a sixteenth (never into the free space kept for
    // saves) before the oldest files make way. With nobody pushing little, the queue is a ring.
    std::string_view body = given;
    std::string light;
    std::uint64_t room = roomNow();
    if (totalBytes_ + recordHeaderSize + body.size() > room && shares_.othersActive(now)) {
      light.assign(given);
      if (const std::size_t heavy = shares_.dropHeavy(light, now); heavy > 0) {
        droppedFull_ += heavy;
        countPointsDropped(dropReason::queueFull, heavy);
        lines -= std::min(lines, heavy);
        body = light;
      }
      room = roomNowBeyondLimit(limit_ / 16);
    }
    const std::uint64_t needed = recordHeaderSize + body.size();
    // Short of room the oldest files make way; when even that leaves none, this body is the one
    // dropped.
    if (!body.empty()) enforceLimit(notices, needed, room);
    if (body.empty() || totalBytes_ + needed > room) {
      droppedFull_ += lines;
      countPointsDropped(dropReason::queueFull, lines);
      sayDropped(notices, false);
      settleLocked(ticket);
      publish();
      scheduleSync();
    } else {
      queueFile* file = nullptr;
      if (queue_) {
        auto it = files_.find(*queue_);
        file = &it->second;
        if (file->sealed ||
            (file->bytes > segmentMagic.size() && file->bytes + needed > queueSegmentLimit_)) {
          file->sealed = true;
          queue_.reset();
          if (file->drainedTo >= file->bytes) retire(it);
          file = nullptr;
        }
      }
      std::string error;
      if (!file) {
        file = makeFile(fileKind::queue, error);
        if (file) queue_ = file->number;
      }
      errorValue failed = file ? appendTo(*file, body) : errorValue(error);
      wrote(!failed, failed ? *failed : std::string(), notices);
      if (failed) {
        countPointsDropped(dropReason::queueError, lines);
        droppedFailed_ += lines;
        lastFailure_ = *failed;
        sayDropped(notices, false);
      } else {
        if (file->lines == 0) file->firstQueued = nowUnixNanos();
        file->lines += lines;
        file->dirty = true;
        queuedLines_ += lines;
      }
      settleLocked(ticket);
      enforceLimit(notices, 0, room);
      publish();
      scheduleSync();
    }
  }
  print(notices);
}

void forwardQueue::enforceLimit(noticeList& notices, std::uint64_t needed,
                                std::optional<std::uint64_t> room) {
  while (totalBytes_ + needed > (room ? *room : roomNow())) {
    auto oldest = std::find_if(files_.begin(), files_.end(), [](const auto& entry) {
      return entry.second.kind == fileKind::queue;
    });
    if (oldest == files_.end())
      oldest = std::find_if(files_.begin(), files_.end(), [](const auto& entry) {
        return entry.second.kind == fileKind::setAside;
      });
    if (oldest == files_.end()) return;
    countPointsDropped(dropReason::queueFull, oldest->second.lines);
    droppedFull_ += oldest->second.lines;
    retire(oldest);
  }
  sayDropped(notices, false);
}

void forwardQueue::sayDropped(noticeList& notices, bool force) {
  if (droppedFull_ + droppedFailed_ == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && droppedSaid_ && now - *droppedSaid_ < dropLineInterval) {
    // What drops meanwhile is said once the interval is over, even if nothing more drops.
    if (!sayScheduled_ && !closing_) {
      sayScheduled_ = true;
      auto arm = [this, at = *droppedSaid_ + dropLineInterval] {
        sayTimer_.expires_at(at);
        sayTimer_.async_wait([this](const boost::system::error_code& ec) {
          if (ec) return;
          noticeList later;
          {
            std::lock_guard hold(lock_);
            sayScheduled_ = false;
            sayDropped(later, true);
          }
          print(later);
        });
      };
      asio::post(worker_, std::move(arm));
    }
    return;
  }
  droppedSaid_ = now;
  if (droppedFull_ > 0)
    notices.push_back(
        {formatMessage("Forward queue full: dropped %d points\n", {fmtArg(droppedFull_)}),
         consoleLevel::error});
  if (droppedFailed_ > 0)
    notices.push_back({formatMessage("Forward queue cannot keep %d points: %s\n",
                                     {fmtArg(droppedFailed_), fmtArg(lastFailure_)}),
                       consoleLevel::error});
  droppedFull_ = droppedFailed_ = 0;
}

std::uint64_t forwardQueue::roomNow() {
  return roomNowBeyondLimit(0);
}

std::uint64_t forwardQueue::roomNowBeyondLimit(std::uint64_t over) {
  const std::uint64_t limit = limit_ + over;
  if (reserve_ == 0) return limit;
  const auto now = std::chrono::steady_clock::now();
  // Files given up are unlinked a moment later, so the queue's own count is no measure of the
  // disk: what it wrote since the last look is taken as gone from the free space, and the file
  // system is looked at again every 100 ms, or once half of what was spare then has been written.
  if (freeLooked_ == decltype(now){} || now - freeLooked_ >= std::chrono::milliseconds(100) ||
      writtenSinceLook_ * 2 >= spareAtLook_) {
    struct statvfs fs {};
    if (dirFd_ >= 0 && ::fstatvfs(dirFd_, &fs) == 0) {
      const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
      spareAtLook_ = free > reserve_ ? free - reserve_ : 0;
      freeLooked_ = now;
      writtenSinceLook_ = 0;
    }
  }
  const std::uint64_t spare =
      spareAtLook_ > writtenSinceLook_ ? spareAtLook_ - writtenSinceLook_ : 0;
  return std::min(limit, totalBytes_ + spare);
}

void forwardQueue::wrote(bool ok, const std::string& error, noticeList& notices) {
  if (ok == writable_) return;
  writable_ = ok;
  setForwardQueueWritable(ok);
  if (ok)
    notices.push_back({formatMessage("Forward queue writes again in %s\n", {fmtArg(dir_)}),
                       consoleLevel::warning});
  else
    notices.push_back(
        {formatMessage("Forward queue cannot write in %s: readings are not kept until it can\n%s\n",
                       {fmtArg(dir_), fmtArg(error)}),
         consoleLevel::error});
}

bool forwardQueue::writable() const {
  std::lock_guard hold(lock_);
  return writable_;
}

std::optional<queueBatch> forwardQueue::oldest(std::size_t maxLines, std::size_t maxBytes,
                                               const queueBatch* after) {
  for (;;) {
    std::uint64_t number = 0, from = 0, to = 0;
    std::shared_ptr<fileHandle> fd;
    std::string path;
    {
      std::lock_guard hold(lock_);
      for (auto& [n, file] : files_) {
        if (file.kind != fileKind::queue || (after && n < after->segment)) continue;
        const std::size_t start = after && n == after->segment
                                      ? std::max<std::size_t>(after->end, file.drainedTo)
                                      : file.drainedTo;
        if (start >= file.bytes) continue;
        number = n;
        from = start;
        to = file.bytes;
        fd = file.fd;
        path = file.path;
        break;
      }
    }
    if (!fd) return std::nullopt;

    queueBatch batch;
    batch.segment = number;
    batch.begin = from;
    std::string window;
    int errnum = 0;
    std::size_t at = 0;
    bool damaged = !readWholeAt(
        fd->fd, window,
        std::min<std::uint64_t>(to - from, maxBytes + recordHeaderSize * (maxLines + 1)), from,
        errnum);
    while (!damaged && at < window.size()) {
      recordRead read = readRecord(window, at);
      if (read.status == recordStatus::torn && at == 0) {
        // A record longer than the window: read it whole. The file's whole records end where
        // its written bytes end, so one that reaches beyond them is damage.
        const std::uint64_t whole =
            window.size() >= recordHeaderSize ? recordHeaderSize + le32(window.data()) : to + 1;
        if (whole <= window.size() || from + whole > to ||
            !readWholeAt(fd->fd, window, static_cast<std::size_t>(whole), from, errnum)) {
          damaged = true;
          break;
        }
        continue;
      }
      if (read.status == recordStatus::foreign && at == 0) damaged = true;
      if (read.status != recordStatus::whole) break;
      const std::size_t lines = lineCount(read.body);
      const std::size_t grown = batch.body.size() + (batch.body.empty() ? 0 : 1) + read.body.size();
      if (batch.lines > 0 && (batch.lines + lines > maxLines || grown > maxBytes)) break;
      if (!batch.body.empty()) batch.body.push_back('\n');
      batch.body.append(read.body);
      batch.lines += lines;
      at = read.next;
    }
    if (!damaged && at > 0) {
      batch.end = from + at;
      return batch;
    }
    // The file's bytes from here on cannot be read back as records: they are given up, and the
    // drain goes on with the next file.
    noticeList notices;
    {
      std::lock_guard hold(lock_);
      auto it = files_.find(number);
      if (it != files_.end() && it->second.drainedTo == from) {
        notices.push_back({formatMessage("Forward queue discarded %d damaged bytes of %s\n",
                                         {fmtArg(to - from), fmtArg(path)}),
                           consoleLevel::error});
        it->second.sealed = true;
        retire(it);
        publish();
      }
    }
    print(notices);
  }
}

void forwardQueue::remove(const queueBatch& batch) {
  std::lock_guard hold(lock_);
  assert(batch.begin < batch.end);
  auto it = files_.find(batch.segment);
  if (it == files_.end() || it->second.kind != fileKind::queue ||
      it->second.drainedTo != batch.begin)
    return;
  queueFile& file = it->second;
  // A batch ends on a record's end, within what was written.
  assert(batch.end <= file.bytes);
  file.drainedTo = batch.end;
  const std::size_t lines = std::min(file.lines, batch.lines);
  file.lines -= lines;
  queuedLines_ -= std::min(queuedLines_, lines);
  if (file.drainedTo >= file.bytes) {
    file.sealed = true;
    retire(it);
  }
  publish();
}

std::pair<std::string, errorValue> forwardQueue::setAside(const queueBatch& batch) {
  std::uint64_t number = 0;
  {
    std::lock_guard hold(lock_);
    number = nextNumber_++;
  }
  const std::string path = pathOf(number, fileKind::setAside);
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return {path, fileErrorText("open", path, errno)};
  fileHandle handle(fd);
  int errnum = 0;
  std::string text = batch.body + "\n";
  if (!writeWhole(fd, text, errnum) || syncs_.file(fd) != 0) {
    if (errnum == 0) errnum = errno;
    ::unlink(path.c_str());
    return {path, fileErrorText("write", path, errnum)};
  }
  noticeList notices;
  {
    std::lock_guard hold(lock_);
    queueFile& file = files_[number];
    file.number = number;
    file.kind = fileKind::setAside;
    file.path = path;
    file.bytes = text.size();
    file.lines = batch.lines;
    file.sealed = true;
    totalBytes_ += file.bytes;
    dirDirty_ = true;
  }
  remove(batch);
  {
    std::lock_guard hold(lock_);
    enforceLimit(notices);
    publish();
    scheduleSync();
  }
  print(notices);
  return {path, std::nullopt};
}

void forwardQueue::print(const noticeList& notices) {
  for (const notice& line : notices) consoleWrite(line.text, line.level);
}

// What the metrics show of the queue: the points waiting, their bytes, and since when the oldest
// file of them has waited.
void forwardQueue::publish() {
  std::uint64_t bytes = 0;
  std::optional<std::int64_t> oldest;
  // Not a structured binding: clang-tidy 16's optional-access check crashes on one here.
  for (const auto& entry : files_) {
    const queueFile& file = entry.second;
    if (file.kind != fileKind::queue || file.lines == 0) continue;
    bytes += file.bytes - std::min<std::uint64_t>(file.bytes, file.drainedTo);
    if (!oldest || file.firstQueued < *oldest) oldest = file.firstQueued;
  }
  setForwardQueue(queuedLines_, bytes, oldest);
}

std::size_t forwardQueue::queuedLines() const {
  std::lock_guard hold(lock_);
  return queuedLines_;
}

std::size_t forwardQueue::journalLines() const {
  std::lock_guard hold(lock_);
  return journalLines_;
}

void forwardQueue::syncAll() {
  {
    std::lock_guard hold(lock_);
    // Journal files whose requests all had their outcome are of no use to the next start.
    for (auto it = files_.begin(); it != files_.end();) {
      auto next = std::next(it);
      if (it->second.kind == fileKind::journal && it->second.outstanding == 0) retire(it);
      it = next;
    }
  }
  runSync(true);
}

void forwardQueue::scheduleSync() {
  if (syncScheduled_ || closing_) return;
  syncScheduled_ = true;
  const auto at = std::max(std::chrono::steady_clock::now(), lastSync_ + syncInterval);
  auto arm = [this, at] {
    syncTimer_.expires_at(at);
    syncTimer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) runSync(false);
    });
  };
  asio::post(worker_, std::move(arm));
}

void forwardQueue::unlinkDropped() {
  std::vector<pendingDelete> gone;
  {
    std::lock_guard hold(lock_);
    gone.swap(dropped_);
  }
  for (const pendingDelete& file : gone) ::unlink(file.path.c_str());
}

void forwardQueue::runSync(bool everything) {
  std::vector<std::shared_ptr<fileHandle>> toSync;
  std::vector<pendingDelete> deletes;
  noticeList notices;
  bool syncDir = false;
  {
    std::lock_guard hold(lock_);
    sayDropped(notices, everything);
    syncScheduled_ = false;
    lastSync_ = std::chrono::steady_clock::now();
    // The journal file is cut at every sync, so that after a crash the next start sends again
    // no more than the requests of about one interval, whatever the traffic.
    if (journal_) {
      auto current = files_.find(*journal_);
      current->second.sealed = true;
      journal_.reset();
      if (current->second.outstanding == 0) retire(current);
    }
    bool inFlight = false;
    // Not a structured binding: clang-tidy 16's optional-access check crashes on one here.
    for (auto& entry : files_) {
      queueFile& file = entry.second;
      if (!file.fd) continue;
      if (file.kind == fileKind::queue && (file.dirty || everything)) {
        toSync.push_back(file.fd);
        file.dirty = false;
      }
      if (file.kind == fileKind::journal) {
        // In steady traffic every request is answered before the next sync, and the journal is
        // never written out; a request older than one interval is made durable.
        if (everything || file.outstanding > file.appendsSinceSync) {
          toSync.push_back(file.fd);
          syncDir = true;
        }
        file.appendsSinceSync = 0;
        if (file.outstanding > 0) inFlight = true;
      }
    }
    deletes.swap(deletes_);
    syncDir = syncDir || dirDirty_;
    dirDirty_ = false;
    if (inFlight && !everything) scheduleSync();
  }
  print(notices);
  unlinkDropped();
  for (const auto& handle : toSync) syncs_.file(handle->fd);
  // Only now, with what was requeued from them durable, do settled journal files go.
  for (const pendingDelete& gone : deletes) ::unlink(gone.path.c_str());
  if (syncDir && dirFd_ >= 0) syncs_.directory(dirFd_);
}
