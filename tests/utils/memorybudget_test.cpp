/*
 * Checks that connections sharing one memory budget are shut down, largest first, when their total
 * passes the limit. Each hold reports its bytes to the budget and names the socket to shut; socket
 * pairs make that shutdown visible. An evicted hold leaves the total at once and stays out of it.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <thread>
#include <vector>

#include "server/utils/memorybudget.h"
#include "tests/support/process.h"

namespace {

TEST(memoryBudget, theLargestHoldersAreClosedFirst) {
  memoryBudget budget(100);
  std::array<socketPair, 4> pairs;
  // Held by pointer so that it can be destroyed in the middle of the test.
  auto a = std::make_unique<memoryHold>(budget, pairs[0].server.get(), SHUT_RD);
  memoryHold b(budget, pairs[1].server.get(), SHUT_RD);
  memoryHold c(budget, pairs[2].server.get(), SHUT_RD);
  a->set(50);
  b.set(30);
  c.set(10);
  EXPECT_EQ(budget.held(), 90u);
  EXPECT_FALSE(pairs[0].readingEnded());

  c.charge(20);  // 110: the largest, a, goes
  EXPECT_TRUE(a->evicted());
  EXPECT_TRUE(pairs[0].readingEnded());
  EXPECT_FALSE(b.evicted());
  EXPECT_FALSE(c.evicted());
  EXPECT_FALSE(pairs[1].readingEnded());
  EXPECT_EQ(budget.held(), 60u);
  EXPECT_EQ(budget.evictions(), 1u);

  // Once closed, nothing a connection still holds is counted.
  a->set(1000);
  EXPECT_EQ(budget.held(), 60u);
  a.reset();
  EXPECT_EQ(budget.held(), 60u);

  // Several may have to go for one charge: the newcomer holds the most and goes itself.
  memoryHold d(budget, pairs[3].server.get(), SHUT_RD);
  // The total would be 260. Dropping d alone brings it back to 60, so b and c stay.
  d.set(200);
  EXPECT_TRUE(d.evicted());
  EXPECT_FALSE(b.evicted());
  EXPECT_EQ(budget.held(), 60u);

  b.release(30);
  c.release(5);
  EXPECT_EQ(budget.held(), 25u);
  EXPECT_EQ(c.held(), 25u);
}

TEST(memoryBudget, holdsOfManyThreadsAddUp) {
  // Far above what the threads can charge, so no hold is evicted.
  memoryBudget budget(std::size_t{1} << 40);
  std::vector<socketPair> pairs(8);
  std::vector<std::thread> threads;
  for (auto& p : pairs) {
    threads.emplace_back([&budget, &p] {
      memoryHold hold(budget, p.server.get(), SHUT_RDWR);
      for (int i = 0; i < 20000; ++i) {
        hold.charge(static_cast<std::size_t>(i % 7));
        // The first round releases 5 while nothing is held, so releasing too much must not upset
        // the total. Whatever remains goes back when the hold is destroyed.
        if (i % 3 == 0) hold.release(5);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.evictions(), 0u);
}

}  // namespace
