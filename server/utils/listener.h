#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "server/utils/errors.h"

/// The system's lower-case text for an error code ("address already in use").
std::string errorCodeText(const boost::system::error_code& ec);

/// The address text of a peer: host:port, IPv6 in brackets, IPv4-mapped IPv6 as plain IPv4.
std::string peerAddressText(const boost::asio::ip::tcp::endpoint& peer);

/// The client a peer address text (as peerAddressText writes it) belongs to, for sharing out
/// what clients may hold: the IPv4 address, or the /64 prefix of an IPv6 address (one host
/// commonly has a whole /64). The text itself when it is no such address.
std::string clientOf(std::string_view peerAddress);

/// The group of clients a peer address belongs to, for sharing out between networks once
/// clients have their shares: the /24 of an IPv4 address, the /56 of an IPv6 address (what one
/// site is commonly given). The text itself when it is no such address.
std::string clientGroupOf(std::string_view peerAddress);

/// Opens and binds a TCP listener on address ("host:port"; an empty host listens on every local
/// address, IPv6 and IPv4, or on IPv4 alone where the host has no IPv6). The error reads like
/// "listen tcp :9000: bind: address already in use".
errorValue openListener(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address);

/// True for accept failures that say nothing about the listener itself (out of descriptors or
/// memory for a moment, a connection that died in the queue): the loop waits and tries again.
bool temporaryAcceptFailure(const boost::system::error_code& ec);

/// The pause before the next accept after a temporary failure: 5 ms, doubling up to 1 s.
std::chrono::milliseconds nextAcceptPause(std::chrono::milliseconds previous);

/// A duration as a number and a unit: "5ms", "1s".
std::string durationText(std::chrono::milliseconds d);
