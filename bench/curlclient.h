#pragma once

// The database client as it was on libcurl's transfer engine, before the server got its own: the
// reference that the benchmarks measure ours against, and a second transport that the forwarder's
// tests run on. The server does not link it; the benchmark's second server binary does.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/server/transport.h"

namespace curlclient {

/// Posts body to url with the authorization header line ("Authorization: ..."; empty for none)
/// and waits for the answer: at most limit in all, 30 s to connect; 301, 302 and 303 are followed
/// as a GET without body, at most 10 in a row; cookies of earlier answers are sent back. Runs on
/// the calling coroutine's io_context, whose requests share one pool of connections (each kept
/// 90 s idle; at most 100 kept and in use in all, shared out evenly between the pools); the proxy
/// comes from HTTP_PROXY / NO_PROXY (also lower case). The strings are the caller's and must stay
/// as they are until the exchange is over.
boost::asio::awaitable<httpOutcome> httpPost(
    const std::string& url, const std::string& body, const std::string& authorization,
    std::chrono::milliseconds limit = std::chrono::seconds(120));

/// Shares the client's 100 connections out between this many pools (one for each io_context
/// that sends requests). Call before the first request.
void shareHttpConnections(unsigned pools);

/// Prepares the process-wide HTTP library. main calls it before any thread starts; the client
/// also calls it on first use, so calling it is optional and repeated calls do nothing.
void initHttpClient();

/// This client as the forwarder's transport.
extern const httpTransport curlHttpTransport;

}  // namespace curlclient
