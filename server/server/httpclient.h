#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/server/transport.h"

/// Posts body to url with the authorization header line ("Authorization: ..."; empty for none)
/// and waits for the answer: at most limit in all (looked at every second), 30 s to connect; 301,
/// 302 and 303 are followed as a GET without body, at most 10 in a row; cookies of earlier answers
/// are sent back. Runs on the calling coroutine's io_context, whose requests share one pool of
/// connections (each kept 90 s idle; at most 100 kept and in use in all, shared out evenly between
/// the pools); the proxy comes from HTTP_PROXY / NO_PROXY (also lower case). The strings are the
/// caller's and must stay as they are until the exchange is over.
boost::asio::awaitable<httpOutcome> httpPost(
    const std::string& url, const std::string& body, const std::string& authorization,
    std::chrono::milliseconds limit = std::chrono::seconds(120));

/// Shares the client's 100 connections out between this many pools (one for each io_context
/// that sends requests). Call before the first request.
void shareHttpConnections(unsigned pools);

/// Whether NO_PROXY's list (comma-separated names, whose subdomains it takes too, addresses and
/// address ranges such as 10.0.0.0/8; "*" for every host) exempts host (lower case, an IPv6
/// address without brackets) from the proxy.
bool bypassesProxy(std::string_view host, std::string_view noProxy);
