#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "server/server/httpclient.h"
#include "server/server/message.h"
#include "server/utils/loops.h"

/// Writes the message to the configured database, if any, and reports (never raises) failures.
/// The calling coroutine (one of an io_context's) waits for the answer; other coroutines and
/// threads go on meanwhile. With the queue started, a write that fails for now is sent again
/// later (see startForwarder).
boost::asio::awaitable<void> sendData(const serverMsg& msg);

/// The two line-protocol lines for msg at the time stamp (nanoseconds since the Unix epoch).
std::string influxBody(const serverMsg& msg, std::int64_t stamp);

/// The most one request to the database carries: frames gathered into one write, and batches of
/// the queue.
inline constexpr std::size_t writeLineLimit = 5000;
inline constexpr std::size_t writeByteLimit = std::size_t{1} << 20;

/// The most requests of one loop's frames in flight at once; writes beyond it wait for one to be
/// answered, and the frames that come meanwhile join them. Without such a bound the requests
/// never merge once the load spreads them out: each answer frees one frame, which starts one
/// request (at 64 boards 8 300 frames/s and 122 us of CPU each with 64 allowed; 30 000-40 000
/// and 28-37 us with 4; bench/README.md). With one request at a time for each loop, 256 boards
/// on 4 loops reached 80 000 frames/s against 135 000 with 4.
inline constexpr int writesInFlightLimit = 4;

/// The write being gathered for the end of the event loop's turn.
struct gatheredWrite {
  std::size_t lines = 0;
  std::size_t bytes = 0;
  bool sameTarget = true;  ///< for the database the new frame goes to
};

/// How a frame's lines go out.
enum class sendPlan {
  alone,     ///< nothing in flight or gathered: a request of its own, at once
  join,      ///< into the write gathered from the frames of this turn (begun if there is none)
  startNew,  ///< the gathered write is full or for another database: it goes now, a new one
             ///< begins with this frame
};

/// The group commit rule. A frame whose send starts while requests of the forwarder are in flight
/// does not wait for them: it joins the frames of the same turn of the event loop, which go out
/// together at its end, within writeLineLimit and writeByteLimit (the body joins the frames'
/// lines with line feeds). Only with writesInFlightLimit requests unanswered does a write wait,
/// gathering what comes meanwhile.
sendPlan planSend(bool requestsInFlight, const std::optional<gatheredWrite>& gathering,
                  std::size_t lines, std::size_t bytes);

/// What an exchange with the database means for the points it carried.
enum class writeFate {
  delivered,  ///< an answer of 300 or less
  refused,    ///< any other answer: sending the same points again cannot succeed
  retry,      ///< no answer, or 408, 429 or a 5xx: the database will take them later
};
writeFate fateOf(const httpOutcome& outcome);

/// The queue's directory in the working directory, its bound on disk by default, and the
/// environment variable that sets the bound.
inline constexpr const char* queueDirectory = "forward-queue";
inline constexpr std::uint64_t defaultQueueLimit = std::uint64_t{1} << 30;
inline constexpr const char* queueLimitVariable = "SENSORGATE_QUEUE_LIMIT";
/// The smallest bound accepted: one queue file.
inline constexpr std::uint64_t smallestQueueLimit = std::uint64_t{64} << 10;

/// A size in bytes: digits with an optional K, M, G or T (powers of 1024, either case, "B" or
/// "iB" may follow). None when the text is not one or the size does not fit.
std::optional<std::uint64_t> parseByteSize(std::string_view text);

/// Opens the durable queue in dir (made if missing) for the database writes of the loops'
/// coroutines, takes over what an earlier run left there, and starts the task that sends it, on
/// the first loop; shares the HTTP client's connections out between the loops. Does nothing more
/// when no database is configured. When the directory cannot be used it says so in one line and
/// the writes go on without a queue. Call before the loops run.
void startForwarder(eventLoops& loops, const std::string& dir, std::uint64_t limit);

/// The forwarder's part of the graceful stop, from a coroutine of the first loop: no queued batch
/// is started any more, the writes in flight of every loop get until deadline, then the queue is
/// made durable. The points still
/// waiting for the database: queued ones, and those of writes without an answer by the deadline
/// (kept in the queue too, for the next start).
boost::asio::awaitable<std::size_t> stopForwarder(std::chrono::steady_clock::time_point deadline);
