#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/server/message.h"

/// Writes the message to the configured database, if any, and reports (never raises) failures.
/// The calling coroutine (one of an io_context's) waits for the answer; other coroutines and
/// threads go on meanwhile.
boost::asio::awaitable<void> sendData(const serverMsg& msg);

/// Prepares the process-wide HTTP library. main calls it before any thread starts; the client
/// also calls it on first use, so calling it is optional and repeated calls do nothing.
void initForwarder();

/// The two line-protocol lines for msg at the time stamp (nanoseconds since the Unix epoch).
std::string influxBody(const serverMsg& msg, std::int64_t stamp);
