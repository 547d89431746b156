#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

/// True once the server has begun its graceful stop.
bool stopRequested();

/// Begins the graceful stop: stopRequested() turns true, and the action of every live stopHook
/// runs once, on the calling thread. Later calls do nothing.
void requestStop();

/// Runs an action when the stop begins, for as long as the object lives. The action must be
/// safe to run on any thread (closing a listener's socket at the system level is).
class stopHook {
 public:
  explicit stopHook(std::function<void()> action);
  stopHook(const stopHook&) = delete;
  stopHook& operator=(const stopHook&) = delete;
  ~stopHook();
};

/// Suspends the calling coroutine until the process ends: a task that must do nothing more once
/// the stop has begun, and must not end either (its clean-ups would print).
boost::asio::awaitable<void> parkUntilExit();
