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
  std::unique_ptr<webWatch::entry> admit(const char* peer) {
    pairs.push_back(std::make_unique<socketPair>());
    return watch->admit(pairs.back()->server.get(), peer);
  }
  // ordinary places, none kept for trusted browsers, and room for four on their way out.
  void make(std::size_t ordinary, std::size_t memory = std::size_t{1} << 30) {
    make(webPlaces{ordinary, 0, 4}, memory);
  }
  void make(webPlaces places, std::size_t memory = std::size_t{1} << 30) {
    budget = std::make_unique<memoryBudget>(memory);
    watch = std::make_unique<webWatch>(serverLimits{}, places, *budget);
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
  header->closing();  // as its connection does once reading is refused
  EXPECT_EQ(movingBody->cutShort(), 408);
  EXPECT_EQ(idle->cutShort(), 0);
  EXPECT_EQ(answering->cutShort(), 0);
  EXPECT_FALSE(pair(3).readingEnded());

  // A refused request's rest is read for the write pace's interval at most, then the connection
  // goes: the body refused 20 s ago has gone, the header refused just now not yet.
  EXPECT_TRUE(pair(1).sendingEnded());
  EXPECT_FALSE(pair(0).sendingEnded());
  watch->sweep(steady_clock::now() + limits.WriteInterval + std::chrono::seconds(1));
  EXPECT_TRUE(pair(0).sendingEnded());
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

// The fault: a client that sends requests and never reads the answers kept its connection
// writing for ever, and one closed to make room was only half shut, so its descriptor stayed.
TEST_F(webWatchTest, anAnswerNobodyReadsIsClosedAndHoldsItsDescriptorUntilThen) {
  make(webPlaces{2, 0, 1});
  const serverLimits limits;
  auto stuck = admit("10.0.0.1:1");
  auto moving = admit("10.0.0.2:1");
  ASSERT_TRUE(stuck && moving);
  for (auto* e : {stuck.get(), moving.get()}) {
    ASSERT_TRUE(e->reading(40, true, 40));
    e->answering();
    e->writing(0);
  }
  const auto start = steady_clock::now();
  stuck->writing(100);
  moving->writing(100);
  watch->sweep(start + limits.WriteInterval - std::chrono::seconds(1));
  EXPECT_FALSE(pair(0).sendingEnded());
  moving->writing(100 + limits.WriteMinimum);
  watch->sweep(start + limits.WriteInterval + std::chrono::seconds(1));
  EXPECT_TRUE(pair(0).sendingEnded());  // no answer can be sent any more: closed
  EXPECT_TRUE(pair(0).readingEnded());
  EXPECT_FALSE(pair(1).sendingEnded());
  // Its descriptor is still open: it counts against the share until it leaves.
  EXPECT_EQ(watch->size(), 1u);
  EXPECT_EQ(watch->held(), 2u);
  auto next = admit("10.0.0.3:1");
  ASSERT_TRUE(next);
  EXPECT_FALSE(admit("10.0.0.4:1"));  // every descriptor of the share is held
  stuck.reset();
  EXPECT_EQ(watch->held(), 2u);
  EXPECT_TRUE(admit("10.0.0.4:1") == nullptr);  // the cap of two live ones holds as before
}

// A connection closed to make room while its answer is being made or sent is shut in both
// directions, and what its handler waits for is told, so that the descriptor goes at once.
TEST_F(webWatchTest, makingRoomClosesAnAnsweringConnectionWhole) {
  make(webPlaces{3, 0, 2});
  auto a = admit("10.0.0.1:1");
  auto b = admit("10.0.0.1:2");
  auto reading = admit("10.0.0.1:3");
  ASSERT_TRUE(a && b && reading);
  int told = 0;
  for (auto* e : {a.get(), b.get()}) {
    ASSERT_TRUE(e->reading(40, true, 40));
    e->answering();
  }
  a->onClosed([&told] { ++told; });
  b->writing(0);
  ASSERT_TRUE(reading->reading(5, false, 5));

  auto c = admit("192.0.2.1:1");  // 10.0.0.1 holds three: its oldest request goes
  ASSERT_TRUE(c);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(a->cutShort(), 503);
  EXPECT_TRUE(pair(0).sendingEnded());
  EXPECT_FALSE(pair(1).readingEnded());
  a->onClosed([&told] { ++told; });  // given after the close: runs at once
  EXPECT_EQ(told, 2);

  auto d = admit("198.51.100.1:1");  // the one writing goes the same way
  ASSERT_TRUE(d);
  EXPECT_TRUE(pair(1).sendingEnded());
  EXPECT_EQ(reading->cutShort(), 0);
  EXPECT_EQ(watch->size(), 3u);
  EXPECT_EQ(watch->held(), 5u);
}

TEST_F(webWatchTest, aTrustedConnectionNeverGivesWay) {
  make(2);
  auto trusted = admit("10.0.0.1:1");
  auto other = admit("10.0.0.1:2");
  ASSERT_TRUE(trusted && other);
  ASSERT_TRUE(trusted->reading(40, true, 40));
  ASSERT_TRUE(trusted->identified(true));
  trusted->idle();  // even waiting between requests
  ASSERT_TRUE(other->reading(5, false, 5));
  ASSERT_TRUE(admit("192.0.2.1:1"));
  EXPECT_EQ(trusted->cutShort(), 0);
  EXPECT_FALSE(pair(0).readingEnded());
  EXPECT_EQ(other->cutShort(), 503);
}

// With every client holding one connection, the network holding the most gives way: addresses
// from one /24 (or one IPv6 /56) do not keep a newcomer from another out.
TEST_F(webWatchTest, withEveryClientAtOneTheBusiestNetworkGivesWay) {
  make(4);
  std::vector<std::unique_ptr<webWatch::entry>> held;
  for (const char* peer : {"10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1", "[fd00:0:0:100::1]:1"}) {
    held.push_back(admit(peer));
    ASSERT_TRUE(held.back());
    ASSERT_TRUE(held.back()->reading(5, false, 5));
  }
  EXPECT_FALSE(admit("10.0.0.4:1"));  // its own /24 is the busiest
  auto newcomer = admit("192.0.2.1:1");
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(held[0]->cutShort(), 503);  // the oldest of 10.0.0.0/24
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_EQ(held[i]->cutShort(), 0) << i;
  ASSERT_TRUE(newcomer->reading(5, false, 5));
  // Another IPv6 /56 than the first: 10.0.0.0/24, with two, gives way again.
  auto v6 = admit("[fd00:0:0:200::1]:1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(held[1]->cutShort(), 503);
  EXPECT_FALSE(admit("[fd00:0:0:300::1]:1"));  // every network holds one now
}

// A newcomer that finds the ordinary places full waits in the reserve until its first header
// says who it is: a trusted browser keeps the place, a stranger gets it only if an ordinary
// place has come free, and one that says nothing in time goes.
TEST_F(webWatchTest, theReserveIsKeptForTrustedBrowsers) {
  make(webPlaces{2, 2, 4});
  auto a = admit("10.0.0.1:1");
  auto b = admit("10.0.1.1:1");
  ASSERT_TRUE(a && b);
  for (auto* e : {a.get(), b.get()}) ASSERT_TRUE(e->reading(5, false, 5));

  auto trusted = admit("10.0.2.1:1");  // every client and network holds one: on probation
  auto stranger = admit("10.0.3.1:1");
  ASSERT_TRUE(trusted && stranger);
  EXPECT_EQ(watch->size(), 4u);
  ASSERT_TRUE(trusted->reading(40, true, 40));
  EXPECT_TRUE(trusted->identified(true));
  ASSERT_TRUE(stranger->reading(40, true, 40));
  EXPECT_FALSE(stranger->identified(false));  // no ordinary place for it: refused
  EXPECT_EQ(stranger->cutShort(), 503);
  EXPECT_EQ(watch->size(), 3u);

  // Probation ends two seconds after the connection came, with or without a byte.
  auto silent = admit("10.0.4.1:1");
  ASSERT_TRUE(silent);
  watch->sweep(steady_clock::now() + webWatch::probationTime + std::chrono::seconds(1));
  EXPECT_TRUE(pair(4).sendingEnded());
  EXPECT_FALSE(pair(2).readingEnded());  // the trusted one stays

  // A full reserve makes room by its oldest connection on probation, never a trusted one.
  auto first = admit("10.0.5.1:1");
  auto second = admit("10.0.6.1:1");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(pair(5).sendingEnded());
  EXPECT_FALSE(pair(2).sendingEnded());
  EXPECT_EQ(second->cutShort(), 0);
  // But not for the client that has one waiting there already: one address cannot turn the
  // reserve over and over.
  EXPECT_FALSE(admit("10.0.6.1:2"));
  EXPECT_EQ(second->cutShort(), 0);
}

TEST(webPlaces, layoutOfAShare) {
  struct row {
    std::size_t share, ordinary, reserve, closing;
  };
  const row rows[] = {
      {3, 3, 0, 0}, {4, 2, 1, 1}, {64, 56, 4, 4}, {256, 224, 16, 16}, {4096, 3776, 64, 256},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.share);
    auto p = webPlacesFor(r.share);
    EXPECT_EQ(p.Ordinary, r.ordinary);
    EXPECT_EQ(p.Reserve, r.reserve);
    EXPECT_EQ(p.Closing, r.closing);
    EXPECT_EQ(p.total(), r.share);
  }
}

}  // namespace
