#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/utils/listener.h"

#include "server/server/message.h"

/// Opens the board listener on address (host:port, empty host for every local address) and
/// accepts for ever, one serveConnection coroutine per board connection.
boost::asio::awaitable<void> serve(std::string address);

/// Serves the frames of one board connection until it ends.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket);

/// Why a payload did not decode. A bad key is reported with the board's address and ID; the
/// others are one-line failures. emptyPlaintext comes after decryption, so its plaintext (empty)
/// is printed before the failure.
enum class frameFault { none, badKey, shortPayload, partialBlock, emptyPlaintext };

/// The outcome of decodeFrame.
struct decodedFrame {
  frameFault fault = frameFault::none;
  std::string error;      ///< the failure's text when fault is not none
  std::string plaintext;  ///< the decrypted ciphertext, padding included
  serverMsg msg;          ///< valid when fault is none
};

/// Decrypts payload (16-byte IV, then AES-CBC ciphertext) with key (16, 24 or 32 bytes) and
/// decodes the message of board id. The key is checked before the payload.
decodedFrame decodeFrame(std::uint16_t id, std::string_view key,
                         std::span<const std::uint8_t> payload);
