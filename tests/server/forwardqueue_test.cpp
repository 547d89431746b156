#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/server/forwardmetrics.h"
#include "server/server/forwardqueue.h"
#include "server/utils/timefmt.h"
#include "tests/support/capture.h"
#include "tests/support/process.h"

namespace {

// Lays the bodies out as a queue file does: the magic, then one record per body with its header in
// front. No bodies gives the magic alone.
std::string segmentOf(const std::vector<std::string>& bodies) {
  std::string bytes(segmentMagic);
  for (const std::string& body : bodies) appendRecord(bytes, body);
  return bytes;
}

const std::string lineA = "accelerometer,board=7 value=513 1600000000000000001";
// Two lines joined by one newline, with none at the end: lineCount gives 2, and batches put their
// own newline between bodies.
const std::string twoLines = lineA + "\nlight,board=7 value=1 1600000000000000001";

TEST(QueueSegment, ReadsWhatItHolds) {
  const std::string whole = segmentOf({twoLines, lineA});
  std::string badSum = whole;
  badSum.back() ^= 1;  // the last record's body, so its check sum no longer fits
  std::string hugeLength = segmentOf({twoLines});
  // A record header with no body: the length bytes, low byte first, read 0x7fffffff. The explicit
  // size of 8 is needed because a string made from the bare literal would stop at its first zero
  // byte.
  hugeLength += std::string("\xff\xff\xff\x7f\0\0\0\0", 8);
  struct row {
    const char* name;
    std::string bytes;
    bool segment;
    // end is the offset just past the last good record, so everything from there on can be cut
    // off. It is 0 when not even the magic is complete.
    std::size_t records, lines, end;
    // torn means the bytes ran out inside the magic or a record; foreign means the bytes are there
    // but cannot be a record. A file that is no segment at all reports whole, with its counts and
    // end at 0.
    recordStatus tail;
  };
  // Offsets follow from the 8 byte record header. Dropping lineA.size() + 3 bytes from the whole
  // segment leaves 5 of the last header's 8 bytes, so end goes back lineA.size() + 8 bytes to
  // where that record began. The lines then fall from 2 + 1 = 3 to 2.
  const row rows[] = {
      {"two whole records", whole, true, 2, 3, whole.size(), recordStatus::whole},
      {"empty file: made, then the crash", "", true, 0, 0, 0, recordStatus::whole},
      {"header only", std::string(segmentMagic), true, 0, 0, segmentMagic.size(),
       recordStatus::whole},
      {"header cut short", std::string(segmentMagic.substr(0, 5)), true, 0, 0, 0,
       recordStatus::torn},
      {"last record cut inside its header", whole.substr(0, whole.size() - lineA.size() - 3), true,
       1, 2, whole.size() - lineA.size() - 8, recordStatus::torn},
      {"last record cut inside its body", whole.substr(0, whole.size() - 1), true, 1, 2,
       whole.size() - lineA.size() - 8, recordStatus::torn},
      {"damaged last record", badSum, true, 1, 2, whole.size() - lineA.size() - 8,
       recordStatus::foreign},
      {"length beyond any record", hugeLength, true, 1, 2, hugeLength.size() - 8,
       recordStatus::foreign},
      {"foreign file", "accelerometer,board=1 value=1 1\n", false, 0, 0, 0, recordStatus::whole},
      {"foreign bytes of header length", std::string("SGFQ\x02\0\0\n", 8), false, 0, 0, 0,
       recordStatus::whole},
  };
  for (const row& r : rows) {
    segmentScan scan = scanSegment(r.bytes);
    EXPECT_EQ(scan.segment, r.segment) << r.name;
    EXPECT_EQ(scan.records, r.records) << r.name;
    EXPECT_EQ(scan.lines, r.lines) << r.name;
    EXPECT_EQ(scan.end, r.end) << r.name;
    EXPECT_EQ(scan.tail, r.tail) << r.name;
  }
}

TEST(QueueSegment, EveryCutOfTheLastRecordKeepsTheOnesBefore) {
  const std::string first = segmentOf({twoLines});
  const std::string whole = segmentOf({twoLines, twoLines});
  // Both ends of the range are left out on purpose: a cut at first.size() falls between two
  // records and nothing is torn, and at whole.size() the second record is complete.
  for (std::size_t cut = first.size() + 1; cut < whole.size(); ++cut) {
    segmentScan scan = scanSegment(std::string_view(whole).substr(0, cut));
    EXPECT_EQ(scan.records, 1u) << cut;
    EXPECT_EQ(scan.end, first.size()) << cut;
    EXPECT_EQ(scan.tail, recordStatus::torn) << cut;
  }
}

TEST(QueueSegment, RecordGivesBackItsBody) {
  // The empty second body shows that a record may be a header alone; it still moves next forward,
  // here to the end of the bytes.
  const std::string bytes = segmentOf({twoLines, ""});
  recordRead first = readRecord(bytes, segmentMagic.size());
  ASSERT_EQ(first.status, recordStatus::whole);
  EXPECT_EQ(first.body, twoLines);
  recordRead second = readRecord(bytes, first.next);
  ASSERT_EQ(second.status, recordStatus::whole);
  EXPECT_EQ(second.body, "");
  EXPECT_EQ(second.next, bytes.size());
  // Reading at the very end gives torn, since no header is left there. scanSegment reports whole
  // for a segment that ends at this point, so a caller of readRecord has to compare its offset
  // with the size first.
  EXPECT_EQ(readRecord(bytes, bytes.size()).status, recordStatus::torn);
  EXPECT_EQ(lineCount(""), 0u);
  EXPECT_EQ(lineCount(lineA), 1u);
  EXPECT_EQ(lineCount(twoLines), 2u);
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives entries in no set order; sorting makes the lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// The braces of the return hold a begin and a default-made end iterator. A file that cannot be
// opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ForwardQueue : public ::testing::Test {
 protected:
  // The limit is on bytes, 1 GiB unless a test wants a full queue. A failed open is an EXPECT
  // because gtest's ASSERT macros return without a value, which a function returning a pointer
  // cannot do.
  std::unique_ptr<forwardQueue> openQueue(std::uint64_t limit = std::uint64_t{1} << 30) {
    auto queue = std::make_unique<forwardQueue>(dirPath(), limit);
    EXPECT_EQ(queue->open(), std::nullopt);
    return queue;
  }
  // The fixture only names this directory. The queue makes it when it opens, and tests that plant
  // files beforehand create it themselves.
  std::string dirPath() const { return scratch.file("forward-queue"); }
  // Every queued body, oldest first, taken out of the queue.
  static std::vector<std::string> drainAll(forwardQueue& queue, std::size_t maxLines = 5000) {
    std::vector<std::string> bodies;
    // An element is a batch, not a record: records from one file come joined by newlines up to
    // maxLines. Without the remove below, oldest would offer the same batch for ever.
    while (auto batch = queue.oldest(maxLines, 1 << 20)) {
      bodies.push_back(batch->body);
      queue.remove(*batch);
    }
    return bodies;
  }
  // Belongs to the fixture, so the directory outlives every queue opened within a test and is
  // still there for the second start.
  tempDir scratch;
};

TEST_F(ForwardQueue, SettledWritesLeaveNothingBehind) {
  {
    auto queue = openQueue();
    for (int i = 0; i < 5; ++i) {
      queueTicket ticket = queue->journal(twoLines, 2);
      EXPECT_NE(ticket.segment, 0u);
      // Stays at 2 in each round, not 2, 4, 6: the settle of the round before has taken its lines
      // off the count.
      EXPECT_EQ(queue->journalLines(), 2u);
      queue->settle(ticket);
    }
    EXPECT_EQ(queue->journalLines(), 0u);
    EXPECT_FALSE(queue->hasQueued());
  }
  // The journal file still being written to at the end holds only settled records: a new start
  // finds nothing to send.
  std::string printed;
  std::unique_ptr<forwardQueue> again;
  {
    stdoutCapture out;  // gtest's own reports go to standard output too: none while it lasts
    again = openQueue();
    printed = out.text();
  }
  EXPECT_FALSE(again->hasQueued());
  EXPECT_EQ(printed, "");
}

TEST_F(ForwardQueue, RequeuedBodiesComeBackOldestFirstInBatches) {
  auto queue = openQueue();
  for (int i = 0; i < 3; ++i) {
    std::string body = twoLines + std::to_string(i);
    queue->requeue(queue->journal(body, 2), body, 2);
  }
  EXPECT_EQ(queue->queuedLines(), 6u);
  // requeue also ends the ticket it is given, so the lines count as queued and no longer as in the
  // journal.
  EXPECT_EQ(queue->journalLines(), 0u);

  struct row {
    const char* name;
    std::size_t maxLines, maxBytes;
    std::vector<std::size_t> batchLines;
  };
  // Each record is twoLines plus a digit, 2 lines. Two of them joined take 2 * (size + 1) + 1 = 2
  // * size + 3 bytes, so the byte cap fits exactly two. A line cap of 1 still yields a whole
  // record, as records are never split.
  const row rows[] = {
      {"all in one", 5000, 1 << 20, {6}},
      {"line cap", 4, 1 << 20, {4, 2}},
      {"line cap below one record: a record each", 1, 1 << 20, {2, 2, 2}},
      {"byte cap", 5000, 2 * twoLines.size() + 3, {4, 2}},
  };
  for (const row& r : rows) {
    std::vector<std::size_t> seen;
    std::string joined;
    std::optional<queueBatch> batch;
    while ((batch = queue->oldest(r.maxLines, r.maxBytes))) {
      seen.push_back(batch->lines);
      joined += (joined.empty() ? "" : "\n") + batch->body;
      EXPECT_LE(batch->body.size(), r.maxBytes) << r.name;
      // Put back for the next row: a batch not removed is offered again.
      if (seen.size() > 3) break;
      queue->remove(*batch);
    }
    EXPECT_EQ(seen, r.batchLines) << r.name;
    EXPECT_EQ(joined, twoLines + "0\n" + twoLines + "1\n" + twoLines + "2") << r.name;
    for (int i = 0; i < 3; ++i) {
      std::string body = twoLines + std::to_string(i);
      // An empty ticket stands for a body that has no journal entry to end.
      queue->requeue({}, body, 2);
    }
  }
}

// Several batches on their way at once: each is taken after the one before, across files; they
// leave in that order, and one removed before those ahead of it is offered again.
TEST_F(ForwardQueue, BatchesTakenOneAfterAnotherLeaveInOrder) {
  // 64K: the smallest queue, whose files hold 16 KiB each, so that the batches span files.
  auto queue = openQueue(64 << 10);
  std::vector<std::string> bodies;
  for (int i = 0; i < 400; ++i) {
    bodies.push_back(twoLines + std::to_string(i));
    queue->requeue({}, bodies.back(), 2);
  }
  std::vector<queueBatch> taken;
  while (taken.size() < 50) {
    auto next = queue->oldest(40, 1 << 20, taken.empty() ? nullptr : &taken.back());
    if (!next) break;
    taken.push_back(std::move(*next));
  }
  std::string joined, expected;
  for (const queueBatch& b : taken) joined += (joined.empty() ? "" : "\n") + b.body;
  for (const std::string& b : bodies) expected += (expected.empty() ? "" : "\n") + b;
  EXPECT_EQ(joined, expected);
  EXPECT_GT(taken.front().segment, 0u);
  EXPECT_NE(taken.front().segment, taken.back().segment) << "the batches span files";

  // The second goes before the first: it stays; once the first is gone, it goes in its turn.
  queue->remove(taken[1]);
  EXPECT_EQ(queue->queuedLines(), 800u);
  for (const queueBatch& b : taken) queue->remove(b);
  EXPECT_EQ(queue->queuedLines(), 0u);
  EXPECT_FALSE(queue->oldest(40, 1 << 20));
}

// A full queue drops the lines of the boards that push the most first, so that a flood under one
// ID does not push out what the others queued, before or during it.
TEST_F(ForwardQueue, FullQueueDropsTheHeaviestBoardsFirst) {
  auto queue = openQueue(64 << 10);
  auto linesOf = [](std::uint16_t board, int from, int count) {
    std::string body;
    for (int i = from; i < from + count; ++i) {
      if (!body.empty()) body += "\n";
      body += "accelerometer,board=" + std::to_string(board) + " value=" + std::to_string(i) +
              " 160000000000000" + std::to_string(i);
    }
    return body;
  };
  std::string printed;
  {
    stdoutCapture out;
    // Board 7 sends a reading a second: it is known to push little once it has been heard over
    // a turn of the second.
    queue->requeue({}, linesOf(7, 0, 2), 2);
    const auto second = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(second + 1s));
    queue->requeue({}, linesOf(7, 2, 2), 2);
    // A flood of board 9, four times what the queue holds, with a reading of board 7 amid it.
    for (int i = 0; i < 400; ++i) {
      queue->requeue({}, linesOf(9, i * 10, 10), 10);
      if (i % 100 == 50) queue->requeue({}, linesOf(7, 100 + i, 2), 2);
    }
    printed = out.text();
  }
  EXPECT_NE(printed.find("Forward queue full: dropped "), std::string::npos);
  std::size_t seven = 0, nine = 0;
  for (const std::string& body : drainAll(*queue))
    for (std::size_t at = 0; (at = body.find("board=", at)) != std::string::npos; ++at)
      ++(body.compare(at, 8, "board=7 ") == 0 ? seven : nine);
  EXPECT_EQ(seven, 12u) << "every line of the board that pushed little";
  EXPECT_GT(nine, 0u);
  EXPECT_LT(nine, 4000u);
}

TEST_F(ForwardQueue, BatchNotRemovedIsOfferedAgain) {
  auto queue = openQueue();
  queue->requeue({}, twoLines, 2);
  auto first = queue->oldest(5000, 1 << 20);
  auto second = queue->oldest(5000, 1 << 20);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, second->body);
  queue->remove(*first);
  queue->remove(*second);  // already gone: changes nothing
  EXPECT_FALSE(queue->oldest(5000, 1 << 20));
  EXPECT_EQ(queue->queuedLines(), 0u);
}

TEST_F(ForwardQueue, NextStartSendsWhatWasInFlightOrQueued) {
  {
    auto queue = openQueue();
    queue->requeue(queue->journal("queued 1", 1), "queued 1", 1);
    queue->journal("in flight 2", 1);  // never settled: the process ends first
    queue->settle(queue->journal("answered 3", 1));
  }
  std::string printed;
  std::unique_ptr<forwardQueue> queue;
  {
    stdoutCapture out;
    queue = openQueue();
    printed = out.text();
  }
  // 3 lines come from the journal file and 1 from the queue file. The settled and the requeued
  // line count again because the unsettled write keeps their shared journal file.
  EXPECT_EQ(printed, "Forward queue recovered 4 points from " + dirPath() + "\n");
  // The journal file of the write in flight holds the others too, so they are sent once more:
  // the database stores a point once however often it gets it.
  EXPECT_EQ(drainAll(*queue),
            (std::vector<std::string>{"queued 1\nin flight 2\nanswered 3", "queued 1"}));
  queue->syncAll();
  EXPECT_EQ(filesIn(dirPath()), std::vector<std::string>{});
}

TEST_F(ForwardQueue, TornLastRecordIsCutOffAtStart) {
  std::filesystem::create_directory(dirPath());
  const std::string whole = segmentOf({"first", "second"});
  // The second record has 8 header and 6 body bytes; without the last 2, the 12 that remain are
  // what the start reports as discarded.
  const std::string torn = whole.substr(0, whole.size() - 2);
  const std::string path = dirPath() + "/0000000000000007.journal";
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before the queue opens.
  std::ofstream(path, std::ios::binary) << torn;
  std::ofstream(dirPath() + "/0000000000000008.journal", std::ios::binary) << "SGF";  // just made
  std::ofstream(dirPath() + "/notes.txt") << "an operator's file";
  std::ofstream(dirPath() + "/0000000000000009.queue", std::ios::binary) << "not ours";

  std::string printed;
  std::unique_ptr<forwardQueue> queue;
  {
    stdoutCapture out;
    queue = openQueue();
    printed = out.text();
  }
  const std::string queued = dirPath() + "/0000000000000007.queue";
  EXPECT_EQ(printed, "Forward queue discarded 12 bytes after the last whole record of " + path +
                         "\n" + "Forward queue discarded 3 bytes after the last whole record of " +
                         dirPath() + "/0000000000000008.journal\n" + "Forward queue ignores " +
                         dirPath() + "/0000000000000009.queue: not a file it wrote\n" +
                         "Forward queue recovered 1 points from " + dirPath() + "\n");
  // The journal file lives on under the same number as a queue file, cut to its whole records.
  EXPECT_EQ(readFile(queued), segmentOf({"first"}));
  EXPECT_EQ(drainAll(*queue), std::vector<std::string>{"first"});
  // New files are numbered after the old ones.
  queue->requeue({}, "later", 1);
  queue->syncAll();
  // Number 9 stays taken although that file is ignored, so the new one gets 10. Files the queue
  // did not write are left in place.
  EXPECT_EQ(filesIn(dirPath()), (std::vector<std::string>{"0000000000000009.queue",
                                                          "0000000000000010.queue", "notes.txt"}));
}

TEST_F(ForwardQueue, FullQueueDropsTheOldestFileWithALine) {
  // 20 KiB in all: files of 16 KiB, the smallest the queue makes.
  auto queue = openQueue(20 << 10);
  const std::string body(1000, 'x');
  std::size_t written = 0;
  std::string printed;
  {
    stdoutCapture out;
    // A record takes 1008 bytes, so about 20 fit into the 20480 allowed. The bound of 100 ends the
    // loop if no drop is ever reported.
    while (countOf(out.text(), "Forward queue full") == 0 && written < 100) {
      queue->requeue({}, body, 1);
      ++written;
    }
    printed = out.text();
  }
  ASSERT_EQ(countOf(printed, "Forward queue full: dropped "), 1u) << printed;
  // stoul reads the digits after the 8 characters of "dropped " and stops at the first other
  // character.
  const std::size_t dropped = std::stoul(printed.substr(printed.find("dropped ") + 8));
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(queue->queuedLines(), written - dropped);
  // What is left is the newest.
  std::vector<std::string> left = drainAll(*queue, 1);
  EXPECT_EQ(left.size(), written - dropped);
  queue->syncAll();
  std::uintmax_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dirPath()))
    bytes += entry.file_size();
  EXPECT_LE(bytes, 20u << 10);
}

TEST_F(ForwardQueue, SetAsideBatchIsPlainLineProtocol) {
  auto queue = openQueue();
  queue->requeue({}, twoLines, 2);
  auto batch = queue->oldest(5000, 1 << 20);
  ASSERT_TRUE(batch);
  auto [path, error] = queue->setAside(*batch);
  EXPECT_EQ(error, std::nullopt);
  // The file has no magic or record headers, only the lines with a closing newline.
  EXPECT_EQ(readFile(path), twoLines + "\n");
  EXPECT_FALSE(queue->hasQueued());
  EXPECT_EQ(std::filesystem::path(path).parent_path(), dirPath());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode; what is left lets only the owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ForwardQueue, MetricsShowWhatWaits) {
  auto queue = openQueue();
  const std::int64_t before = nowUnixNanos();
  queue->requeue(queue->journal(twoLines, 2), twoLines, 2);
  queue->requeue({}, lineA, 1);
  EXPECT_EQ(forwardMetrics.QueuePoints.value(), 3);
  EXPECT_EQ(forwardMetrics.QueueBytes.value(),
            static_cast<std::int64_t>(2 * recordHeaderSize + twoLines.size() + lineA.size()));
  EXPECT_GE(forwardMetrics.QueueOldestUnixNanos.value(), before);
  EXPECT_LE(forwardMetrics.QueueOldestUnixNanos.value(), nowUnixNanos());
  drainAll(*queue);
  EXPECT_EQ(forwardMetrics.QueuePoints.value(), 0);
  EXPECT_EQ(forwardMetrics.QueueBytes.value(), 0);
  EXPECT_EQ(forwardMetrics.QueueOldestUnixNanos.value(), 0) << "none when nothing waits";
}

TEST_F(ForwardQueue, DamagedRecordInTheMiddleIsGivenUpWithALine) {
  std::filesystem::create_directory(dirPath());
  std::string bytes = segmentOf({"good", "bad!", "after"});
  // Skips the first record, 8 header bytes and the 4 of "good", then the second header's 8, and so
  // hits the "b" of "bad!". The third record is intact but lies behind the damage, so it is lost
  // as well.
  bytes[segmentMagic.size() + 8 + 4 + 8] ^= 1;  // a byte of the second record's body
  const std::string path = dirPath() + "/0000000000000001.queue";
  std::ofstream(path, std::ios::binary) << bytes;
  std::string printed;
  std::unique_ptr<forwardQueue> queue;
  {
    stdoutCapture out;
    queue = openQueue();
    printed = out.text();
  }
  // The scan at start keeps the records before the damage.
  EXPECT_EQ(drainAll(*queue), std::vector<std::string>{"good"});
  EXPECT_EQ(countOf(printed, "discarded"), 1u) << printed;
}

}  // namespace

namespace {

// The syncs a queue makes, by the name of the file (or "dir") and its size at that moment.
struct syncLog {
  std::mutex lock;
  std::vector<std::pair<std::string, std::uint64_t>> seen;

  queueSyncs syncs() {
    auto record = [this](int fd, const char* what) {
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      std::error_code ec;
      const std::filesystem::path target = std::filesystem::read_symlink(link, ec);
      struct stat st {};
      ::fstat(fd, &st);
      std::lock_guard hold(lock);
      seen.emplace_back(what[0] == 'd' ? "dir" : target.filename().string(),
                        static_cast<std::uint64_t>(st.st_size));
    };
    queueSyncs s;
    s.file = [record](int fd) {
      record(fd, "file");
      return ::fdatasync(fd);
    };
    s.directory = [record](int fd) {
      record(fd, "dir");
      return ::fsync(fd);
    };
    return s;
  }
  // Syncs of files whose name ends with suffix that saw at least size bytes.
  std::size_t of(std::string_view suffix, std::uint64_t size = 0) {
    std::lock_guard hold(lock);
    return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const auto& s) {
      return s.first.ends_with(suffix) && s.second >= size;
    }));
  }
  void clear() {
    std::lock_guard hold(lock);
    seen.clear();
  }
};

}  // namespace

// Each kind of record is made durable when the queue says it is, and no sooner: a queue that
// dropped one of its syncs would lose readings in a power cut without any other test noticing.
TEST_F(ForwardQueue, RecordsAreMadeDurableWhenTheyMustBe) {
  syncLog log;
  auto queue = std::make_unique<forwardQueue>(dirPath(), std::uint64_t{1} << 30, log.syncs());
  ASSERT_EQ(queue->open(), std::nullopt);
  const auto interval = forwardQueue::syncInterval;

  // Requests answered in steady traffic: their journal is never written out.
  log.clear();
  for (int i = 0; i < 5; ++i) queue->settle(queue->journal(twoLines, 2));
  std::this_thread::sleep_for(2 * interval + 100ms);
  EXPECT_EQ(log.of(".journal"), 0u);

  // A request still unanswered after an interval: its journal record, and the directory that
  // names the file, become durable.
  log.clear();
  const queueTicket held = queue->journal(twoLines, 2);
  std::this_thread::sleep_for(2 * interval + 100ms);
  EXPECT_GE(log.of(".journal", segmentMagic.size() + recordHeaderSize + twoLines.size()), 1u);
  EXPECT_GE(log.of("dir"), 1u);

  // A body put back in the queue is durable within an interval, and so is the name of the new
  // queue file.
  log.clear();
  queue->requeue(held, twoLines, 2);
  std::this_thread::sleep_for(interval + 100ms);
  EXPECT_GE(log.of(".queue", segmentMagic.size() + recordHeaderSize + twoLines.size()), 1u);
  EXPECT_GE(log.of("dir"), 1u);

  // syncAll makes the rest durable at once.
  log.clear();
  queue->requeue(queue->journal(lineA, 1), lineA, 1);
  queue->syncAll();
  EXPECT_GE(
      log.of(".queue", segmentMagic.size() + 2 * recordHeaderSize + twoLines.size() + lineA.size()),
      1u);
}
