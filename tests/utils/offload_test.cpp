#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "server/utils/offload.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The job occupies the pool behind itself before it finishes, as other waiting jobs would.
asio::awaitable<void> jobThatLeavesThePoolBusy(asio::thread_pool& pool,
                                               std::shared_future<void> held,
                                               std::promise<int>& answered) {
  auto job = [&pool, held] {
    asio::post(pool, [held] { held.wait(); });
    return 42;
  };
  answered.set_value(co_await offload(pool, std::move(job)));
}

asio::awaitable<void> failingJob(asio::thread_pool& pool, std::promise<std::string>& answered) {
  auto job = []() -> int { throw std::runtime_error("no salt"); };
  try {
    co_await offload(pool, std::move(job));
    answered.set_value("no failure");
  } catch (const std::runtime_error& e) {
    answered.set_value(e.what());
  }
}

// The answer of a finished job used to be queued on the pool behind the jobs still waiting
// there: with the pool busy, logins were never answered.
TEST(Offload, AnswerDoesNotWaitBehindTheBusyPool) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  asio::thread_pool pool(1);

  std::promise<void> release;
  std::promise<int> answered;
  auto answer = answered.get_future();
  asio::co_spawn(io, jobThatLeavesThePoolBusy(pool, release.get_future().share(), answered),
                 asio::detached);

  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), 42);
  release.set_value();
  pool.join();
  guard.reset();
  loop.join();
}

TEST(Offload, JobFailureReachesTheCaller) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::promise<std::string> answered;
  auto answer = answered.get_future();
  asio::co_spawn(io, failingJob(pool, answered), asio::detached);
  io.run();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "no salt");
}

}  // namespace
