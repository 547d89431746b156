#include <gtest/gtest.h>

#include <string>

#include "server/server/summary.h"

namespace {

TEST(ParseSwitch, TakesTheUsualWordsInAnyCaseAndNothingElse) {
  const struct {
    const char* text;
    std::optional<bool> value;
  } cases[] = {
      {"yes", true},    {"YES", true},  {"True", true},  {"on", true}, {"1", true}, {"no", false},
      {"FALSE", false}, {"off", false}, {"0", false},    {"", {}},     {"y", {}},   {" yes", {}},
      {"yes ", {}},     {"2", {}},      {"enabled", {}}, {"of", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSwitch(c.text), c.value) << '"' << c.text << '"';
}

summaryFigures counted(std::uint64_t frames, std::uint64_t written) {
  summaryFigures m;
  m.FramesDecoded = frames;
  m.PointsWritten = written;
  return m;
}

TEST(Summarize, CountsWhatHappenedBetweenTheSnapshotsAndWhatIsThereNow) {
  summaryFigures before = counted(1000, 1990);
  before.FramesRefused[static_cast<std::size_t>(frameRefusal::unregistered)] = 5;
  before.DatabaseWrites[static_cast<std::size_t>(databaseOutcome::failed)] = 1;
  before.QueuePoints = 99;  // a gauge: only its value now counts
  before.BoardsOnline = 99;
  summaryFigures now = counted(1600, 3190);
  now.FramesRefused[static_cast<std::size_t>(frameRefusal::unregistered)] = 7;
  now.FramesRefused[static_cast<std::size_t>(frameRefusal::decryption)] = 1;
  now.DatabaseWrites[static_cast<std::size_t>(databaseOutcome::failed)] = 3;
  now.DatabaseWrites[static_cast<std::size_t>(databaseOutcome::refused)] = 2;
  now.DatabaseWrites[static_cast<std::size_t>(databaseOutcome::ok)] = 500;
  now.QueuePoints = 12;
  now.BoardsOnline = 10;

  const summaryLine line = summarize(before, now, std::chrono::seconds(60));
  EXPECT_EQ(line.Text,
            "Summary of the last 60s: 600 readings decoded, 1200 points written, 0 points "
            "dropped, 3 frames refused, 4 database writes failed; 12 points queued, 10 boards "
            "online\n");
  EXPECT_EQ(line.Level, consoleLevel::info);
}

TEST(Summarize, DroppedPointsOfAnyReasonMakeItAWarning) {
  for (std::size_t reason = 0; reason < dropReasonKinds; ++reason) {
    summaryFigures before, now;
    before.PointsDropped[reason] = 10;
    now.PointsDropped[reason] = 14;
    const summaryLine line = summarize(before, now, std::chrono::seconds(60));
    EXPECT_NE(line.Text.find(" 4 points dropped,"), std::string::npos) << line.Text;
    EXPECT_EQ(line.Level, consoleLevel::warning) << reason;
  }
  // Drops before the last summary are old news.
  summaryFigures before, now;
  before.PointsDropped[0] = now.PointsDropped[0] = 10;
  EXPECT_EQ(summarize(before, now, std::chrono::seconds(60)).Level, consoleLevel::info);
}

}  // namespace
