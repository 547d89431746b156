#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/server/boardwatch.h"
#include "server/server/message.h"
#include "server/utils/errors.h"
#include "server/utils/listener.h"

/// Opens the board listener on address (host:port, empty host for every local address) and
/// accepts for ever, one serveConnection coroutine per board connection.
boost::asio::awaitable<void> serve(std::string address);

/// Serves the frames of one board connection until it ends; watched, when given, is its place
/// among the board connections, told when the connection identifies itself.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             std::unique_ptr<boardWatch::entry> watched = {});

/// The time a board connection has for its first header of a registered board while the board
/// connections fill nearly all of their share, and the environment variable that sets it
/// (seconds).
inline constexpr std::chrono::seconds defaultFirstHeaderTimeout{10};
inline constexpr const char* firstHeaderTimeoutVariable = "SENSORGATE_BOARD_HEADER_TIMEOUT";

/// The most frames a second that one board ID may send, across its connections, by default, and
/// the environment variable that sets it (0: no ceiling). A frame beyond it waits for the next
/// second, and its connection is read no further meanwhile.
inline constexpr std::uint32_t defaultBoardRate = 1000;
inline constexpr const char* boardRateVariable = "SENSORGATE_BOARD_RATE";

/// For the graceful stop, once it has begun: waits until no board connection is handling
/// frames (between a read that brought them and its frames' ends: their points with the
/// forwarder, their lines printed), or until deadline. A read that completes once the stop has
/// begun is not decoded at all, however it was started.
boost::asio::awaitable<void> framesSettled(std::chrono::steady_clock::time_point deadline);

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

struct evp_cipher_ctx_st;

/// The AES-CBC decryption of one connection's frames. It keeps the key schedule of the key it
/// was given until it is given another one: setting a key up costs more than decrypting a short
/// payload.
class frameCipher {
 public:
  frameCipher() = default;
  ~frameCipher();
  frameCipher(const frameCipher&) = delete;
  frameCipher& operator=(const frameCipher&) = delete;

  /// True when key is the key last given.
  bool hasKey(std::string_view key) const { return keyGiven_ && key == key_; }
  /// Takes the key for the next frames; any length (only 16, 24 or 32 bytes decrypt).
  void setKey(std::string_view key);
  const std::string& key() const { return key_; }

  /// Decrypts the whole blocks of in into out (of in.size() bytes) with iv (16 bytes) under the
  /// key, which is 16, 24 or 32 bytes long; the library's error text on failure.
  errorValue decrypt(const std::uint8_t* iv, std::span<const std::uint8_t> in, std::uint8_t* out);

 private:
  std::string key_;
  bool keyGiven_ = false;
  bool scheduled_ = false;  // the context holds the key schedule of key_
  evp_cipher_ctx_st* ctx_ = nullptr;
};

/// Decrypts payload (16-byte IV, then AES-CBC ciphertext) with the cipher's key (16, 24 or 32
/// bytes) and decodes the message of board id. The key is checked before the payload.
decodedFrame decodeFrame(std::uint16_t id, frameCipher& cipher,
                         std::span<const std::uint8_t> payload);
/// decodeFrame with a cipher of its own for key.
decodedFrame decodeFrame(std::uint16_t id, std::string_view key,
                         std::span<const std::uint8_t> payload);
