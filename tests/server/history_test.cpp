#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "server/server/history.h"

namespace {

constexpr std::size_t perBlock = boardHistory::pointsPerBlock;

std::size_t budgetOf(std::size_t blocks) {
  return blocks * boardHistory::blockBytes();
}

// Adds count readings of board id, numbered on from first: the value is the reading's number.
void feed(boardHistory& h, std::uint16_t id, std::uint64_t first, std::size_t count) {
  for (std::uint64_t n = first; n < first + count; ++n)
    h.add(id, static_cast<std::int64_t>(1700000000000000000 + n * 1000000000),
          static_cast<std::uint32_t>(n), n % 3 == 0);
}

TEST(historyPoint, keepsTheStampToTheNanosecondAndTheLightFlag) {
  for (std::int64_t nanos : {std::int64_t{0}, std::int64_t{1}, std::int64_t{1700000000123456789},
                             std::int64_t{4102444800999999999}}) {
    for (bool light : {false, true}) {
      const historyPoint p = historyPoint::of(nanos, 0xfffffffe, light);
      EXPECT_EQ(p.nanos(), nanos);
      EXPECT_EQ(p.light(), light);
      EXPECT_EQ(p.Acc, 0xfffffffeu);
    }
  }
}

TEST(boardHistory, readersAskForWhatIsNew) {
  boardHistory h(budgetOf(16));
  feed(h, 7, 0, 100);
  const struct {
    const char* name;
    std::uint64_t since;
    std::size_t limit;
    std::uint64_t from;
  } cases[] = {
      {"from the start", 0, SIZE_MAX, 0},
      {"the middle of a block", 45, SIZE_MAX, 45},
      {"nothing new", 100, SIZE_MAX, 100},
      {"a number of another run: all of it", 5000, SIZE_MAX, 0},
      {"the newest only", 0, 10, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const historySlice s = h.since(7, c.since, c.limit);
    EXPECT_EQ(s.From, c.from);
    EXPECT_EQ(s.Next, 100u);
    ASSERT_EQ(s.Points.size(), 100 - c.from);
    for (std::size_t i = 0; i < s.Points.size(); ++i) {
      EXPECT_EQ(s.Points[i].Acc, c.from + i);
      EXPECT_EQ(s.Points[i].light(), (c.from + i) % 3 == 0);
    }
  }
  const historySlice none = h.since(8, 0);
  EXPECT_TRUE(none.Points.empty());
  EXPECT_EQ(none.Next, 0u);
}

TEST(boardHistory, aBoardAloneUsesTheWholeBudgetAndDropsItsOldest) {
  boardHistory h(budgetOf(4) + boardHistory::blockBytes() / 2);
  EXPECT_EQ(h.budget(), budgetOf(4)) << "whole blocks";
  feed(h, 1, 0, 4 * perBlock);
  EXPECT_EQ(h.held(1), 4 * perBlock);
  EXPECT_EQ(h.bytesInUse(), h.budget());

  feed(h, 1, 4 * perBlock, 1);
  // The oldest block went for the newest point.
  EXPECT_EQ(h.held(1), 3 * perBlock + 1);
  EXPECT_EQ(h.bytesInUse(), h.budget());
  const historySlice s = h.since(1, 0);
  EXPECT_EQ(s.From, perBlock);
  EXPECT_EQ(s.Points.front().Acc, perBlock);
  EXPECT_EQ(s.Points.back().Acc, 4 * perBlock);

  // A reader whose numbers were dropped meanwhile learns so from From.
  EXPECT_EQ(h.since(1, 3).From, perBlock);
}

// Each board sends in turn, as a fleet does: every one ends with an equal share of the blocks,
// give or take the block each is filling.
TEST(boardHistory, everyBoardKeepsAFairShareAsTheFleetGrows) {
  constexpr std::size_t blocks = 64;
  boardHistory h(budgetOf(blocks));
  std::vector<std::uint64_t> next(64, 0);
  for (std::uint16_t fleet : {1, 2, 4, 8, 16, 64}) {
    SCOPED_TRACE(fleet);
    for (int round = 0; round < 4000; ++round) {
      for (std::uint16_t id = 0; id < fleet; ++id) feed(h, id, next[id]++, 1);
    }
    EXPECT_EQ(h.bytesInUse(), h.budget());
    const std::size_t share = blocks / fleet * perBlock;
    for (std::uint16_t id = 0; id < fleet; ++id) {
      EXPECT_GE(h.held(id), share - perBlock) << "board " << id;
      EXPECT_LE(h.held(id), share + perBlock) << "board " << id;
      // Whatever it holds is its newest readings, in order, through blocks taken from others.
      const historySlice s = h.since(id, 0);
      EXPECT_EQ(s.Next, next[id]);
      ASSERT_EQ(s.Points.size(), h.held(id));
      for (std::size_t i = 0; i < s.Points.size(); ++i)
        ASSERT_EQ(s.Points[i].Acc, next[id] - s.Points.size() + i) << "board " << id;
      const std::size_t some = std::min(h.held(id), perBlock + 3);
      const historySlice recent = h.since(id, next[id] - some);
      ASSERT_EQ(recent.Points.size(), some);
      EXPECT_EQ(recent.Points.front().Acc, next[id] - some);
    }
  }
}

TEST(boardHistory, aFloodTakesFromItselfNotFromAQuietBoard) {
  boardHistory h(budgetOf(8));
  feed(h, 5, 0, 10);  // a board that sent ten readings an hour ago
  feed(h, 6, 0, 100000);
  EXPECT_EQ(h.held(5), 10u);
  EXPECT_GE(h.held(6), 6 * perBlock);
  EXPECT_EQ(h.bytesInUse(), h.budget());
}

TEST(boardHistory, aForgottenBoardGivesItsBlocksBackAndNumbersGoOn) {
  boardHistory h(budgetOf(4));
  feed(h, 1, 0, 2 * perBlock);
  feed(h, 2, 0, 2 * perBlock);
  h.forget(1);
  EXPECT_EQ(h.held(1), 0u);
  EXPECT_TRUE(h.since(1, 0).Points.empty());
  // Board 2 grows into the blocks given back before it takes from anyone.
  feed(h, 2, 2 * perBlock, 2 * perBlock);
  EXPECT_EQ(h.held(2), 4 * perBlock);
  // A board registered again under the ID numbers its readings after the old ones.
  feed(h, 1, 2 * perBlock, 1);
  const historySlice s = h.since(1, 2 * perBlock);
  EXPECT_EQ(s.From, 2 * perBlock);
  ASSERT_EQ(s.Points.size(), 1u);
  EXPECT_EQ(h.held(2), 3 * perBlock) << "board 2 gave a block to it";
}

// The process's default budget at the fleet sizes it is made for: an hour at a reading a second
// for 1 000 boards, and some of every board's readings for 65 536 boards.
TEST(boardHistory, theDefaultBudgetHoldsAnHourForAThousandBoardsAndRoomForEveryID) {
  {
    boardHistory h(defaultHistoryMiB << 20);
    for (int second = 0; second < 3600; ++second)
      for (std::uint16_t id = 1; id <= 1000; ++id) h.add(id, second * 1000000000LL, 1, false);
    for (std::uint16_t id = 1; id <= 1000; ++id) ASSERT_EQ(h.held(id), 3600u) << id;
    EXPECT_LE(h.bytesInUse(), h.budget());
  }
  {
    boardHistory h(defaultHistoryMiB << 20);
    for (int round = 0; round < 3 * static_cast<int>(perBlock); ++round)
      for (std::uint32_t id = 0; id < 65536; ++id)
        h.add(static_cast<std::uint16_t>(id), round * 1000000000LL, id, false);
    std::size_t least = SIZE_MAX;
    for (std::uint32_t id = 0; id < 65536; ++id)
      least = std::min(least, h.held(static_cast<std::uint16_t>(id)));
    EXPECT_GE(least, perBlock);
    EXPECT_EQ(h.bytesInUse(), h.budget());
  }
}

}  // namespace
