#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

/// The network threads' event loops: an io_context for each thread, each told it has one
/// thread. A connection lives on one loop from accept to close, and so do its database writes
/// and their answers, so the steps of a frame never pass from one thread to another. (With one
/// io_context for every thread, each completion woke another thread to run it: at 8 boards a
/// forwarded frame cost 186 us of CPU on 4 threads against 43 us on one.)
class eventLoops {
 public:
  explicit eventLoops(unsigned count);
  eventLoops(const eventLoops&) = delete;
  eventLoops& operator=(const eventLoops&) = delete;
  ~eventLoops();

  std::size_t size() const { return loops_.size(); }
  boost::asio::io_context& operator[](std::size_t i) { return *loops_[i]; }

  /// Runs every loop, each on a thread of its own, the first on the calling thread, until the
  /// process ends: a loop with nothing to do waits for its next connection.
  void run();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
};

/// The loop of a listener's connection number `connection` (counted from 0): runs of `run`
/// connections take the loops in turn.
std::size_t loopOf(std::size_t connection, std::size_t loops, std::size_t run);

/// Makes the loops the ones new connections are shared over. Call before they run; the listeners
/// of a program that never calls it (a test on one io_context) keep their connections on their
/// own loop.
void shareConnections(eventLoops& loops);

/// The executor for a listener's next connection (turn counts the listener's connections; see
/// loopOf): one of the shared loops, or home when there are none.
boost::asio::any_io_executor nextConnectionLoop(const boost::asio::any_io_executor& home,
                                                std::size_t& turn, std::size_t run);

/// Runs io until its work ends. A failure that escapes a coroutine is printed here and the loop
/// goes on: one bad connection must not end the process.
void runLoop(boost::asio::io_context& io);
