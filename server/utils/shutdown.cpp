#include "server/utils/shutdown.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/utils/readiness.h"

namespace asio = boost::asio;

namespace {

std::atomic<bool> stopping{false};

struct hookList {
  std::mutex lock;
  std::map<const stopHook*, std::function<void()>> actions;
};

hookList& hooks() {
  static hookList list;
  return list;
}

}  // namespace

bool stopRequested() {
  return stopping.load(std::memory_order_acquire);
}

void requestStop() {
  hookList& list = hooks();
  std::lock_guard hold(list.lock);
  if (stopping.exchange(true, std::memory_order_acq_rel)) return;
  announceStopping();
  for (auto& [owner, action] : list.actions) action();
}

stopHook::stopHook(std::function<void()> action) {
  hookList& list = hooks();
  std::lock_guard hold(list.lock);
  if (stopping.load(std::memory_order_acquire)) {
    action();
    return;
  }
  list.actions.emplace(this, std::move(action));
}

// Waits for the lock, so an action that requestStop is running has finished before the hook is
// gone.
stopHook::~stopHook() {
  hookList& list = hooks();
  std::lock_guard hold(list.lock);
  list.actions.erase(this);
}

asio::awaitable<void> parkUntilExit() {
  asio::steady_timer never(co_await asio::this_coro::executor);
  for (;;) {
    never.expires_at(std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}
