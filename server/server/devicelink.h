#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

/// Opens the board listener on address (host:port, empty host for every local address) and
/// accepts for ever, one serveConnection coroutine per board connection.
boost::asio::awaitable<void> serve(std::string address);

/// Serves the frames of one board connection until it ends.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket);
