#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/server/message.h"

/// Writes the message to the configured database, if any, and reports (never raises) failures.
/// The calling coroutine waits for the answer; other coroutines and threads go on meanwhile.
boost::asio::awaitable<void> sendData(const serverMsg& msg);

/// The two line-protocol lines for msg at the time stamp (nanoseconds since the Unix epoch).
std::string influxBody(const serverMsg& msg, std::int64_t stamp);
