#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "server/server/forwardqueue.h"
#include "server/server/groupcommit.h"
#include "server/server/message.h"
#include "server/server/transport.h"
#include "server/utils/loops.h"

/// Writes the message to the configured database, if any, stamped now, and reports (never
/// raises) failures. The calling coroutine (one of an io_context's) waits for the answer, for at
/// most the frame wait (startForwarder); other coroutines and threads go on meanwhile. A frame
/// that waited that long goes on with its points in the durable queue's keeping, prints nothing
/// of its write, and later frames do not wait until the database answers in time again (see
/// groupCommit). With the queue started, a write that fails for now is sent again later.
boost::asio::awaitable<void> sendData(const serverMsg& msg);

/// The two line-protocol lines for msg at the time stamp (nanoseconds since the Unix epoch).
std::string influxBody(const serverMsg& msg, std::int64_t stamp);
/// The same lines, added to out.
void appendInfluxLines(std::string& out, const serverMsg& msg, std::int64_t stamp);

/// What an exchange with the database means for the points it carried.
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

/// The frame wait by default, and the environment variable that sets it (milliseconds).
inline constexpr std::chrono::milliseconds defaultFrameWait{1000};
inline constexpr const char* frameWaitVariable = "SENSORGATE_FRAME_WAIT_MS";

/// Opens the durable queue in dir (made if missing) for the database writes of the loops'
/// coroutines, takes over what an earlier run left there, and starts the task that sends it, on
/// the first loop; shares the HTTP client's connections out between the loops; sets the longest
/// a frame waits for its write's outcome. Does nothing more when no database is configured. When
/// the directory cannot be used it says so in one line and the writes go on without a queue.
/// Call before the loops run.
void startForwarder(eventLoops& loops, const std::string& dir, std::uint64_t limit,
                    std::chrono::milliseconds frameWait = defaultFrameWait,
                    std::uint64_t reserve = defaultQueueReserve);

/// The first part of the graceful stop, from a coroutine of the first loop: on every loop no
/// frame waits for the database any more and nothing new is sent; what was not sent, and the
/// lines of every frame from now on, go to the queue.
boost::asio::awaitable<void> beginForwarderStop();

/// The rest of the stop: no queued batch is started any more, the writes in flight of every loop
/// get until deadline, then the queue is made durable. The points still waiting for the
/// database: queued ones, and those of writes without an answer by the deadline (kept in the
/// queue too, for the next start).
boost::asio::awaitable<std::size_t> stopForwarder(std::chrono::steady_clock::time_point deadline);
