#include "server/utils/loops.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/system_error.hpp>

#include "server/utils/console.h"

namespace asio = boost::asio;

namespace {

std::atomic<eventLoops*> shared{nullptr};

}  // namespace

eventLoops::eventLoops(unsigned count) {
  for (unsigned i = 0; i < std::max(count, 1U); ++i) {
    auto loop = std::make_unique<asio::io_context>(1);
    // Its descriptors (the epoll set, its wake-up and timer) open now rather than with the loop's
    // first connection, so that what the process holds at rest is what it holds idle later. Out
    // of descriptors, the loops made so far serve.
    try {
      asio::use_service<asio::detail::reactor>(*loop);
    } catch (const boost::system::system_error& e) {
      if (i == 0) throw;
      consoleError("Running %d network threads instead of %d: %s\n", i, count, e.what());
      break;
    }
    loops_.push_back(std::move(loop));
  }
}

eventLoops::~eventLoops() {
  eventLoops* self = this;
  shared.compare_exchange_strong(self, nullptr);
}

void eventLoops::run() {
  std::vector<std::jthread> threads;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    threads.emplace_back([&io = *loops_[i]] {
      auto busy = asio::make_work_guard(io);
      runLoop(io);
    });
  }
  auto busy = asio::make_work_guard(*loops_[0]);
  runLoop(*loops_[0]);
}

void shareConnections(eventLoops& loops) {
  shared.store(&loops);
}

std::size_t loopOf(std::size_t connection, std::size_t loops, std::size_t run) {
  if (loops == 0) return 0;
  return connection / std::max<std::size_t>(run, 1) % loops;
}

asio::any_io_executor nextConnectionLoop(const asio::any_io_executor& home, std::size_t& turn,
                                         std::size_t run) {
  eventLoops* loops = shared.load();
  if (!loops || loops->size() <= 1) return home;
  return (*loops)[loopOf(turn++, loops->size(), run)].get_executor();
}

void runLoop(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      consoleError("Unhandled failure: %s\n", e.what());
    } catch (...) {
      consoleWrite("Unhandled failure\n", consoleLevel::error);
    }
  }
}
