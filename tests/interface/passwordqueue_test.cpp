#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "server/interface/passwordqueue.h"

namespace asio = boost::asio;

namespace {

struct lambdaJob : passwordQueue::job {
  std::function<void()> body;
  explicit lambdaJob(std::function<void()> b) : body(std::move(b)) {}
  void run() override { body(); }
};

// A one-thread pool held by a first check until released, so that checks queue up behind it.
struct heldQueue {
  // The queue is constructed from the pool, so the pool has to be declared first. The single
  // thread makes the run order deterministic.
  asio::thread_pool pool{1};
  // Three is the share of one client: a fourth pending job is refused.
  passwordQueue queue{pool, 3};
  std::promise<void> release;
  std::mutex lock;
  std::vector<std::string> ran;

  heldQueue() {
    auto gate = release.get_future().share();
    std::unique_ptr<passwordQueue::job> first =
        std::make_unique<lambdaJob>([gate] { gate.wait(); });
    EXPECT_TRUE(queue.submit("gate", first));
  }
  std::uint64_t submit(const passwordOwner& owner, const std::string& name) {
    std::unique_ptr<passwordQueue::job> job = std::make_unique<lambdaJob>([this, name] {
      std::lock_guard guard(lock);
      ran.push_back(name);
    });
    return queue.submit(owner, job);
  }
  std::vector<std::string> finish() {
    release.set_value();
    return wait();
  }
  std::vector<std::string> wait() {
    pool.join();
    return ran;
  }
};

TEST(passwordQueue, clientsTakeTurns) {
  heldQueue q;
  for (const char* name : {"a1", "a2", "a3"}) ASSERT_TRUE(q.submit("10.0.0.1", name));
  ASSERT_TRUE(q.submit("10.0.0.2", "b1"));
  ASSERT_TRUE(q.submit("10.0.0.3", "c1"));
  ASSERT_TRUE(q.submit("10.0.0.2", "b2"));
  // Clients rotate and each gives one job per round: a1, b1, c1, then a2, b2, then a3. Plain
  // arrival order would have put all of client 1's jobs first.
  EXPECT_EQ(q.finish(), (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3"}));
}

TEST(passwordQueue, aClientHasItsShareAtATime) {
  heldQueue q;
  for (const char* name : {"a1", "a2", "a3"}) ASSERT_TRUE(q.submit("10.0.0.1", name));
  EXPECT_FALSE(q.submit("10.0.0.1", "a4"));
  EXPECT_TRUE(q.submit("10.0.0.2", "b1"));
  EXPECT_EQ(q.queue.pending("10.0.0.1"), 3u);
  EXPECT_EQ(q.finish(), (std::vector<std::string>{"a1", "b1", "a2", "a3"}));
  EXPECT_EQ(q.queue.pending("10.0.0.1"), 0u);
  // The pool is already joined here, so this looks at acceptance alone, not at a5 running.
  EXPECT_TRUE(q.submit("10.0.0.1", "a5"));  // the share is free again once the checks ran
}

// With one client's checks on every thread, a newcomer takes the first thread to free, ahead of
// the checks that client still has waiting.
TEST(passwordQueue, aClientWithFewerChecksRunningGoesFirst) {
  asio::thread_pool pool(2);
  passwordQueue queue(pool, 8);
  std::mutex lock;
  std::vector<std::string> ran;
  std::promise<void> firstMayEnd, secondMayEnd;
  std::promise<void> firstStarted, secondStarted;
  auto submit = [&](const char* client, std::string name, std::function<void()> before = {}) {
    std::unique_ptr<passwordQueue::job> job = std::make_unique<lambdaJob>([&, name, before] {
      // The blocking step runs before the lock is taken. Waiting while holding it would keep the
      // other thread's jobs from recording their names.
      if (before) before();
      std::lock_guard guard(lock);
      ran.push_back(name);
    });
    ASSERT_TRUE(queue.submit(client, job));
  };
  auto firstEnd = firstMayEnd.get_future().share();
  auto secondEnd = secondMayEnd.get_future().share();
  submit("10.0.0.1", "a1", [&, firstEnd] {
    firstStarted.set_value();
    firstEnd.wait();
  });
  submit("10.0.0.1", "a2", [&, secondEnd] {
    secondStarted.set_value();
    secondEnd.wait();
  });
  // Both threads must be busy with client 1 before anything else is queued, or a later job could
  // start at once and the order would prove nothing.
  firstStarted.get_future().wait();
  secondStarted.get_future().wait();
  submit("10.0.0.1", "a3");
  submit("10.0.0.1", "a4");
  submit("10.0.0.2", "b1");
  firstMayEnd.set_value();
  // The first thread runs everything else while the second stays on a2.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard guard(lock);
      if (ran.size() == 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Released even when the loop above ran out of time, as join would otherwise hang on a2.
  secondMayEnd.set_value();
  pool.join();
  ASSERT_EQ(ran.size(), 5u);
  const auto at = [&ran](const char* name) { return std::find(ran.begin(), ran.end(), name); };
  // When a1 ends, client 1 still has a2 running while client 2 has nothing running, so b1 goes
  // ahead of a3 although it was submitted last.
  EXPECT_LT(at("b1"), at("a3"));
}

// Networks take turns before their addresses do: however many addresses one network floods
// from, a check from another waits for one of its checks.
TEST(passwordQueue, networksTakeTurnsThenTheirClients) {
  heldQueue q;
  for (const char* name : {"a1", "a2"})
    ASSERT_TRUE(q.submit({"10.0.0.1", "10.0.0.0/24", false}, name));
  for (const char* name : {"b1", "b2"})
    ASSERT_TRUE(q.submit({"10.0.0.2", "10.0.0.0/24", false}, name));
  ASSERT_TRUE(q.submit({"10.0.0.3", "10.0.0.0/24", false}, "c1"));
  ASSERT_TRUE(q.submit({"192.0.2.1", "192.0.2.0/24", false}, "d1"));
  ASSERT_TRUE(q.submit({"192.0.2.1", "192.0.2.0/24", false}, "d2"));
  EXPECT_EQ(q.finish(), (std::vector<std::string>{"a1", "d1", "b1", "d2", "c1", "a2", "b2"}));
}

// The trusted lane goes before every waiting check, in the order it came, with shares of its
// own; a check taken back before it ran is abandoned and never runs.
TEST(passwordQueue, theTrustedLaneGoesFirstAndWaitingChecksCanBeTakenBack) {
  struct abandonable : lambdaJob {
    bool* abandoned;
    abandonable(std::function<void()> b, bool* flag) : lambdaJob(std::move(b)), abandoned(flag) {}
    void abandon() override { *abandoned = true; }
  };
  heldQueue q;
  ASSERT_TRUE(q.submit({"10.0.0.1", "10.0.0.0/24", false}, "flood1"));
  bool abandoned = false;
  std::unique_ptr<passwordQueue::job> taken = std::make_unique<abandonable>(
      [&q] {
        std::lock_guard guard(q.lock);
        q.ran.push_back("taken back");
      },
      &abandoned);
  const auto id = q.queue.submit({"10.0.0.1", "10.0.0.0/24", false}, taken);
  ASSERT_TRUE(id);
  ASSERT_TRUE(q.submit({"device a", {}, true}, "trusted1"));
  ASSERT_TRUE(q.submit({"device b", {}, true}, "trusted2"));
  EXPECT_TRUE(q.queue.withdraw(id));
  EXPECT_TRUE(abandoned);
  EXPECT_FALSE(q.queue.withdraw(id));
  EXPECT_EQ(q.queue.pending("10.0.0.1"), 1u);
  EXPECT_EQ(q.finish(), (std::vector<std::string>{"trusted1", "trusted2", "flood1"}));
  EXPECT_FALSE(q.queue.withdraw(1));  // the gate has run: nothing to take back
}

// With every shared thread held by a flood's check, a trusted check runs at once on the thread
// kept for it, which takes nothing else.
TEST(passwordQueue, aTrustedCheckNeedNotWaitForAnother) {
  asio::thread_pool reserved(1);
  heldQueue q;
  passwordQueue queue(q.pool, 8, &reserved);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::unique_ptr<passwordQueue::job> flood = std::make_unique<lambdaJob>([gate] { gate.wait(); });
  ASSERT_TRUE(queue.submit("10.0.0.1", flood));
  std::promise<void> ran;
  std::unique_ptr<passwordQueue::job> trusted =
      std::make_unique<lambdaJob>([&ran] { ran.set_value(); });
  ASSERT_TRUE(queue.submit({"device a", {}, true}, trusted));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  release.set_value();
  q.release.set_value();
  reserved.join();
  q.pool.join();
}

asio::awaitable<std::optional<int>> checkFor(passwordQueue& queue, std::string client,
                                             std::function<int()> check) {
  // The client and check are taken by value because the coroutine starts after the co_spawn
  // expression's temporaries are gone. The queue is a reference and has to outlive the call.
  co_return co_await checkInTurn(queue, std::move(client), std::move(check));
}

TEST(passwordQueue, checkInTurnAnswersOnTheCallersLoop) {
  asio::io_context io;
  // Keeps run() from returning while no coroutine has been spawned yet.
  auto work = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  heldQueue q;
  std::vector<std::future<std::optional<int>>> queued;
  for (int i = 0; i < 3; ++i)
    queued.push_back(
        asio::co_spawn(io, checkFor(q.queue, "10.0.0.9", [i] { return i; }), asio::use_future));
  // Over the client's share: answered at once, while the pool is still held.
  auto refused =
      asio::co_spawn(io, checkFor(q.queue, "10.0.0.9", [] { return 9; }), asio::use_future);
  // Getting an answer here shows that the refusal doesn't wait for the pool, whose one thread is
  // still held by the gate.
  EXPECT_EQ(refused.get(), std::nullopt);
  q.release.set_value();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(queued[static_cast<std::size_t>(i)].get(), i);
  auto failing = asio::co_spawn(
      io, checkFor(q.queue, "10.0.0.9", []() -> int { throw std::runtime_error("no salt"); }),
      asio::use_future);
  EXPECT_THROW(failing.get(), std::runtime_error);
  // Without the work guard the loop runs dry, run() returns and the thread can be joined.
  work.reset();
  loop.join();
  q.pool.join();
}

// A check that ends at once may answer, on another thread of the loop, while its submission is
// still returning: the number reaches queued before the check can run, and the submission touches
// nothing of the coroutine's after (the sanitizer build sees a use after free otherwise).
TEST(passwordQueue, checksThatAnswerAtOnceFindTheirNumberGiven) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> loops;
  for (int i = 0; i < 4; ++i) loops.emplace_back([&io] { io.run(); });
  asio::thread_pool pool(2);
  passwordQueue queue(pool, 1000);
  auto one = [&queue](int n) -> asio::awaitable<std::optional<int>> {
    auto given = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::function<void(std::uint64_t)> queued = [given](std::uint64_t id) { given->store(id); };
    auto check = [given, n] { return given->load() != 0 ? n : -1; };
    passwordOwner owner("10.0.0." + std::to_string(n % 200), {}, n % 2 == 0);
    co_return co_await checkInTurn(queue, std::move(owner), std::move(check), std::move(queued));
  };
  std::vector<std::future<std::optional<int>>> answers;
  for (int n = 0; n < 2000; ++n) answers.push_back(asio::co_spawn(io, one(n), asio::use_future));
  for (int n = 0; n < 2000; ++n) EXPECT_EQ(answers[static_cast<std::size_t>(n)].get(), n);
  work.reset();
  for (auto& loop : loops) loop.join();
  pool.join();
}

}  // namespace
