#include "server/utils/listener.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <boost/asio/ip/v6_only.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct listenAddress {
  std::string Host;
  std::uint16_t Port = 0;
};

std::optional<listenAddress> parseListenAddress(std::string_view text) {
  // The last colon separates the port, because an IPv6 host contains colons itself. ":9000" gives
  // an empty host and port 9000.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  listenAddress out{std::string(host)};
  // Parsing straight into 16 bits makes a port above 65535 fail as out of range instead of
  // wrapping round.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.Port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return out;
}

errorValue openOn(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack,
                  const std::string& address) {
  boost::system::error_code ec;
  std::string step = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    // A restarted server must not wait for the old connections' TIME_WAIT to pass.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // Failing to set address reuse is not fatal; the error is dropped so that the steps below
    // still run.
    ec.clear();
    if (dualStack) {
      step = "setsockopt";
      // This has to come before bind. It lets the IPv6 socket accept IPv4 connections as well.
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) {
      step = "bind";
      acceptor.bind(endpoint, ec);
    }
    if (!ec) {
      step = "listen";
      acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
  }
  if (!ec) return std::nullopt;
  // Closing lets the caller open the same acceptor again for another attempt, and the separate
  // error code keeps the original failure for the message.
  boost::system::error_code ignored;
  acceptor.close(ignored);
  return "listen tcp " + address + ": " + step + ": " + errorCodeText(ec);
}

}  // namespace

std::string errorCodeText(const boost::system::error_code& ec) {
  // Other categories, such as the resolver's, number their errors differently, so their values
  // must not be looked up as system errors.
  if (ec.category() == boost::system::system_category()) return systemErrorText(ec.value());
  return ec.message();
}

std::string peerAddressText(const tcp::endpoint& peer) {
  auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(peer.port());
}

namespace {

// The address of a peer address text, or nothing when it holds none.
std::optional<asio::ip::address> peerAddressOf(std::string_view peerAddress) {
  std::string_view host = peerAddress;
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

// The address with all bits past the first `bits` cleared, and the prefix length after it.
std::string prefixText(const asio::ip::address& address, int v4Bits, int v6Bits) {
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    for (int i = v4Bits / 8; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = 0;
    return asio::ip::make_address_v4(bytes).to_string() + "/" + std::to_string(v4Bits);
  }
  auto bytes = address.to_v6().to_bytes();
  for (int i = v6Bits / 8; i < 16; ++i) bytes[static_cast<std::size_t>(i)] = 0;
  return asio::ip::make_address_v6(bytes).to_string() + "/" + std::to_string(v6Bits);
}

}  // namespace

std::string clientOf(std::string_view peerAddress) {
  auto address = peerAddressOf(peerAddress);
  if (!address) return std::string(peerAddress);
  if (address->is_v4()) return address->to_string();
  return prefixText(*address, 32, 64);
}

std::string clientGroupOf(std::string_view peerAddress) {
  auto address = peerAddressOf(peerAddress);
  if (!address) return std::string(peerAddress);
  return prefixText(*address, 24, 56);
}

errorValue openListener(tcp::acceptor& acceptor, const std::string& address) {
  auto parsed = parseListenAddress(address);
  if (!parsed) return "listen tcp " + address + ": missing port in address";
  if (parsed->Host.empty()) {
    // Any failure of the IPv6 attempt leads to the IPv4 one, not just missing IPv6 support. If
    // both fail, the caller sees the IPv4 error.
    auto err = openOn(acceptor, tcp::endpoint(tcp::v6(), parsed->Port), true, address);
    if (err) err = openOn(acceptor, tcp::endpoint(tcp::v4(), parsed->Port), false, address);
    return err;
  }
  boost::system::error_code ec;
  // Only numeric addresses are accepted, as make_address does no name lookup; a host name such as
  // localhost is reported as invalid.
  auto host = asio::ip::make_address(parsed->Host, ec);
  if (ec) return "listen tcp " + address + ": invalid IP address " + parsed->Host;
  return openOn(acceptor, tcp::endpoint(host, parsed->Port), false, address);
}

bool temporaryAcceptFailure(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds nextAcceptPause(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  // Zero or less means there was no earlier pause. Fed its own results, the function gives 5, 10,
  // 20 and so on to 640, then stays at 1000.
  if (previous.count() <= 0) return milliseconds(5);
  return std::min(previous * 2, milliseconds(1000));
}

std::string durationText(std::chrono::milliseconds d) {
  // Seconds are used only when nothing is lost: 2000 ms reads "2s", while 1500 ms stays "1500ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}
