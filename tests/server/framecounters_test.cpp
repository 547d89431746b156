#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

#include "server/server/framecounters.h"
#include "tests/support/capture.h"
#include "tests/support/process.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(CounterIsNew, Rule) {
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  struct row {
    const char* name;
    std::optional<std::uint64_t> highest;
    std::uint64_t counter;
    bool accepted;
  };
  const row rows[] = {
      {"none accepted yet: zero", std::nullopt, 0, true},
      {"none accepted yet: the largest", std::nullopt, top, true},
      {"equal (a replay)", 41, 41, false},
      {"lower (an old frame)", 41, 40, false},
      {"zero after frames", 41, 0, false},
      {"one above", 41, 42, true},
      {"much higher (a new boot)", 41, 4294967296u * 9, true},
      {"nothing is above the largest", top, top, false},
  };
  for (const auto& r : rows) EXPECT_EQ(counterIsNew(r.highest, r.counter), r.accepted) << r.name;
}

class FrameCounters : public testing::Test {
 protected:
  tempDir scratch;
  const std::string path = scratch.file("board-counters");
};

TEST_F(FrameCounters, AcceptsOnlyAboveTheHighestOfEachBoard) {
  frameCounters store(path);
  struct step {
    const char* name;
    std::uint16_t id;
    std::uint64_t counter;
    bool accepted;
    counterValue highestBefore;
  };
  const step steps[] = {
      {"first frame of board 7: any counter", 7, 5, true, std::nullopt},
      {"the same again", 7, 5, false, 5},
      {"an older one", 7, 4, false, 5},
      {"board 8 has its own", 8, 1, true, std::nullopt},
      {"board 7 goes on", 7, 6, true, 5},
      {"the largest counter", 8, UINT64_MAX, true, 1},
      {"nothing after it", 8, UINT64_MAX, false, UINT64_MAX},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const counterVerdict verdict = store.accept(s.id, s.counter);
    EXPECT_EQ(verdict.Accepted, s.accepted);
    EXPECT_EQ(verdict.Highest, s.highestBefore);
  }
  EXPECT_TRUE(store.reset(7));
  EXPECT_FALSE(store.reset(7)) << "nothing left to reset";
  EXPECT_EQ(store.highest(7), std::nullopt);
  EXPECT_TRUE(store.accept(7, 1).Accepted) << "a replaced board starts anew";
}

TEST_F(FrameCounters, WithoutOpenNothingIsWritten) {
  {
    frameCounters store(path);
    store.accept(7, 5);
    EXPECT_EQ(store.sync(), std::nullopt);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FrameCounters, SurviveReopenWithResetsAndTheLargestCounter) {
  {
    frameCounters store(path);
    ASSERT_EQ(store.open(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(path)) << "made at the first write, not before";
    store.accept(7, 5);
    store.accept(8, UINT64_MAX);
    store.accept(9, 1);
    ASSERT_EQ(store.sync(), std::nullopt);
    store.accept(7, 6);
    store.reset(9);
    ASSERT_EQ(store.sync(), std::nullopt);
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  frameCounters again(path);
  ASSERT_EQ(again.open(), std::nullopt);
  EXPECT_EQ(again.highest(7), 6u);
  EXPECT_EQ(again.highest(8), UINT64_MAX);
  EXPECT_EQ(again.highest(9), std::nullopt);
  EXPECT_FALSE(again.accept(7, 6).Accepted);
}

// A crash in the middle of a write leaves part of a record: every cut of it keeps the records
// before and is cut off, so that the next records are read back too.
TEST_F(FrameCounters, EveryCutOfTheLastRecordKeepsTheOnesBefore) {
  std::string whole(counterMagic);
  appendCounterRecord(whole, 7, 5);
  const std::size_t kept = whole.size();
  appendCounterRecord(whole, 7, 99);
  for (std::size_t cut = kept + 1; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    writeFile(path, whole.substr(0, cut));
    stdoutCapture out;
    {
      frameCounters store(path);
      ASSERT_EQ(store.open(), std::nullopt);
      EXPECT_EQ(store.highest(7), 5u);
      EXPECT_EQ(readFile(path).size(), kept);
      store.accept(7, 6);
      ASSERT_EQ(store.sync(), std::nullopt);
    }
    EXPECT_NE(out.text().find("Frame counters: discarded " + std::to_string(cut - kept) +
                              " bytes after the last whole record of " + path + "\n"),
              std::string::npos)
        << out.text();
    frameCounters again(path);
    ASSERT_EQ(again.open(), std::nullopt);
    EXPECT_EQ(again.highest(7), 6u);
  }
}

TEST_F(FrameCounters, DamagedRecordEndsWhatIsRead) {
  std::string bytes(counterMagic);
  appendCounterRecord(bytes, 7, 5);
  appendCounterRecord(bytes, 8, 9);
  bytes[counterMagic.size() + counterRecordSize + 4] ^= 1;  // board 8's counter
  writeFile(path, bytes);
  stdoutCapture out;
  frameCounters store(path);
  ASSERT_EQ(store.open(), std::nullopt);
  EXPECT_EQ(store.highest(7), 5u);
  EXPECT_EQ(store.highest(8), std::nullopt);
  EXPECT_NE(out.text().find("discarded 16 bytes"), std::string::npos) << out.text();
}

TEST_F(FrameCounters, FilesThatAreNotCounterFilesAreRefused) {
  struct row {
    const char* name;
    std::string bytes;
    bool refused;
  };
  const row rows[] = {
      {"empty", "", false},
      {"a cut-off magic", std::string(counterMagic.substr(0, 5)), false},
      {"another file", "{\"admins\":{}}", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    writeFile(path, r.bytes);
    stdoutCapture out;
    frameCounters store(path);
    errorValue failed = store.open();
    EXPECT_EQ(failed.has_value(), r.refused) << failed.value_or("");
    if (r.refused) {
      EXPECT_EQ(readFile(path), r.bytes) << "left as it was";
    }
  }
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  frameCounters store(path);
  EXPECT_NE(store.open(), std::nullopt) << "a directory";
}

// Every change appends a record; the file is rewritten once it holds a few times the table, and
// the rewrite leaves nothing beside it.
TEST_F(FrameCounters, RewriteKeepsTheFileNearItsTable) {
  {
    frameCounters store(path);
    ASSERT_EQ(store.open(), std::nullopt);
    store.accept(1, 1);
    std::uint64_t largest = 0;
    for (std::uint64_t counter = 1; counter <= 2000; ++counter) {
      store.accept(2, counter);
      ASSERT_EQ(store.sync(), std::nullopt);
      largest = std::max(largest, store.fileBytes());
    }
    const std::uint64_t table = counterMagic.size() + 2 * counterRecordSize;
    EXPECT_LE(largest, 4 * table + 4096 + counterRecordSize);
    EXPECT_LT(store.fileBytes(), 2000 * counterRecordSize / 4) << "rewritten along the way";
  }
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path()))
    EXPECT_EQ(entry.path().filename(), "board-counters");
  frameCounters again(path);
  ASSERT_EQ(again.open(), std::nullopt);
  EXPECT_EQ(again.highest(1), 1u);
  EXPECT_EQ(again.highest(2), 2000u);
}

// With the writer, a change is durable within about an interval without anyone calling sync,
// and a stream of changes is written at most once an interval.
TEST_F(FrameCounters, WriterMakesChangesDurableOncePerInterval) {
  constexpr auto interval = std::chrono::milliseconds(50);
  frameCounters store(path);
  ASSERT_EQ(store.open(), std::nullopt);
  store.startWriter(interval);
  store.accept(7, 1);
  auto onDisk = [&] {
    frameCounters reader(path);
    return reader.open() ? std::nullopt : reader.highest(7);
  };
  for (int i = 0; i < 500 && onDisk() != 1u; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(onDisk(), 1u);

  const std::uint64_t before = store.writes();
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t counter = 2;
  while (std::chrono::steady_clock::now() - start < 10 * interval) store.accept(7, counter++);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LE(store.writes() - before, static_cast<std::uint64_t>(took / interval) + 2)
      << counter << " changes";
}

// After the last regular write the server still finishes frames it had read: each such change is
// written at once.
TEST_F(FrameCounters, AfterCloseChangesAreWrittenAtOnce) {
  frameCounters store(path);
  ASSERT_EQ(store.open(), std::nullopt);
  store.startWriter();
  store.accept(7, 1);
  ASSERT_EQ(store.close(), std::nullopt);
  store.accept(7, 2);
  store.accept(8, 3);
  store.reset(8);
  frameCounters reader(path);
  ASSERT_EQ(reader.open(), std::nullopt);
  EXPECT_EQ(reader.highest(7), 2u);
  EXPECT_EQ(reader.highest(8), std::nullopt);
}

}  // namespace
