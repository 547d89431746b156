#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <vector>

#include "server/interface/webwatch.h"
#include "tests/support/process.h"

namespace {

using std::chrono::steady_clock;

class webWatchTest : public ::testing::Test {
 protected:
  std::unique_ptr<webWatch::entry> admit(const char* client) {
    pairs.push_back(std::make_unique<socketPair>());
    return watch->admit(pairs.back()->server.get(), client);
  }
  void make(std::size_t capacity, std::size_t memory = std::size_t{1} << 30) {
    budget = std::make_unique<memoryBudget>(memory);
    watch = std::make_unique<webWatch>(serverLimits{}, capacity, *budget);
  }
  const socketPair& pair(std::size_t i) const { return *pairs[i]; }

  std::vector<std::unique_ptr<socketPair>> pairs;
  std::unique_ptr<memoryBudget> budget;
  std::unique_ptr<webWatch> watch;
};

TEST_F(webWatchTest, atTheCapTheLongestIdleConnectionMakesRoom) {
  make(2);
  auto a = admit("10.0.0.1");
  auto b = admit("10.0.0.1");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->reading(10, false, 10));
  a->idle();  // a waits between requests, from now on
  ASSERT_TRUE(b->reading(10, false, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  b->idle();
  auto c = admit("10.0.0.1");
  ASSERT_TRUE(c);
  EXPECT_TRUE(pair(0).readingEnded());
  EXPECT_TRUE(pair(0).sendingEnded());  // an idle connection just closes
  EXPECT_EQ(a->cutShort(), 0);
  EXPECT_FALSE(pair(1).readingEnded());
  EXPECT_EQ(watch->size(), 2u);
  a.reset();
  EXPECT_EQ(watch->size(), 2u);
}

TEST_F(webWatchTest, withNoneIdleTheClientHoldingTheMostGivesWay) {
  make(3);
  auto a = admit("10.0.0.1");
  auto b = admit("10.0.0.1");
  auto c = admit("10.0.0.2");
  ASSERT_TRUE(a && b && c);
  for (auto* e : {a.get(), b.get(), c.get()}) ASSERT_TRUE(e->reading(5, false, 5));

  auto d = admit("10.0.0.3");  // 10.0.0.1 holds two, 10.0.0.3 none: its oldest request goes
  ASSERT_TRUE(d);
  EXPECT_EQ(a->cutShort(), 503);
  EXPECT_TRUE(pair(0).readingEnded());
  EXPECT_FALSE(pair(0).sendingEnded());  // the 503 can still be sent
  EXPECT_FALSE(a->reading(6, false, 6));
  EXPECT_EQ(b->cutShort(), 0);

  // Every client holds one now: giving way would only move the shortage around. The newcomer d
  // has sent nothing yet, but it came just now: it has its second to do so.
  EXPECT_FALSE(admit("10.0.0.1"));
  EXPECT_FALSE(admit("10.0.0.4"));
  EXPECT_EQ(watch->refused().due(std::chrono::seconds(0)), 2u);
  EXPECT_EQ(watch->size(), 3u);
}

TEST_F(webWatchTest, requestsThatRunOutOfTimeAreCut) {
  make(10);
  const serverLimits limits;
  auto header = admit("10.0.0.1");
  auto stalledBody = admit("10.0.0.1");
  auto movingBody = admit("10.0.0.1");
  auto idle = admit("10.0.0.1");
  auto answering = admit("10.0.0.1");
  ASSERT_TRUE(header->reading(100, false, 100));
  ASSERT_TRUE(stalledBody->reading(500, true, 500));
  ASSERT_TRUE(movingBody->reading(500, true, 500));
  ASSERT_TRUE(answering->reading(500, true, 500));
  answering->answering();
  const auto start = steady_clock::now();

  watch->sweep(start + limits.BodyInterval - std::chrono::seconds(1));
  for (auto* e : {header.get(), stalledBody.get(), movingBody.get()}) EXPECT_EQ(e->cutShort(), 0);

  ASSERT_TRUE(movingBody->reading(500 + limits.BodyMinimum, true, 500 + limits.BodyMinimum));
  watch->sweep(start + limits.BodyInterval + std::chrono::seconds(1));
  EXPECT_EQ(stalledBody->cutShort(), 408);
  EXPECT_TRUE(pair(1).readingEnded());
  EXPECT_EQ(movingBody->cutShort(), 0);
  EXPECT_EQ(header->cutShort(), 0);

  // A header has its whole time however it trickles in; a body must keep its pace.
  ASSERT_TRUE(header->reading(200, false, 200));
  watch->sweep(start + limits.HeaderTimeout + std::chrono::seconds(1));
  EXPECT_EQ(header->cutShort(), 408);
  EXPECT_FALSE(header->reading(300, false, 300));
  EXPECT_EQ(movingBody->cutShort(), 408);
  EXPECT_EQ(idle->cutShort(), 0);
  EXPECT_EQ(answering->cutShort(), 0);
  EXPECT_FALSE(pair(3).readingEnded());

  // A refused request's rest is read for the header's time at most, then the connection goes.
  stalledBody->closing();
  watch->sweep(steady_clock::now() + limits.HeaderTimeout + std::chrono::seconds(1));
  EXPECT_TRUE(pair(1).sendingEnded());
}

TEST_F(webWatchTest, theMemoryBudgetCutsTheLargestRequest) {
  make(10, 1000);
  auto header = admit("10.0.0.1");
  auto body = admit("10.0.0.1");
  auto small = admit("10.0.0.1");
  ASSERT_TRUE(small->reading(100, false, 100));
  // What counts is what the connection's buffers hold, not the bytes that came.
  ASSERT_TRUE(header->reading(60, false, 600));
  EXPECT_FALSE(body->reading(700, true, 700));  // 1400 in all: the body is the largest
  EXPECT_EQ(body->cutShort(), 413);
  EXPECT_FALSE(header->reading(950, false, 950));
  EXPECT_EQ(header->cutShort(), 431);
  EXPECT_EQ(small->cutShort(), 0);
  EXPECT_EQ(budget->held(), 100u);
  small->idle();
  EXPECT_EQ(budget->held(), 0u);
}

}  // namespace
