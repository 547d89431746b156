#pragma once

#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

/// Request header limit; larger headers are answered 431.
inline constexpr std::size_t webHeaderLimit = 1 << 20;
/// Request body limit, whatever its type; larger bodies are answered 413.
inline constexpr std::uint64_t webBodyLimit = 1 << 20;

/// Builds the web server, opens its listener on address (host:port; an empty host for every
/// local address) and serves on ex without the start-up lines. The bound endpoint, or the
/// listener's error text. For tests that bind an ephemeral port.
std::variant<boost::asio::ip::tcp::endpoint, std::string> startInterface(
    boost::asio::any_io_executor ex, const std::string& address);

/// Builds the web server and serves on address (host:port; empty host for every local address)
/// until the process ends. A listener that cannot be opened ends the process with status 1.
boost::asio::awaitable<void> serveInterface(std::string address);
