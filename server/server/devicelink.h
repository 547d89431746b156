#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

/// For the graceful stop, once it has begun (every board connection's sending side is shut
/// then, and its frames are read on): waits until every board has closed its connection, or until
/// deadline, and ends all reading. Frames read after that are not decoded.
boost::asio::awaitable<void> boardsLeft(std::chrono::steady_clock::time_point deadline);

/// For the graceful stop, after boardsLeft: waits until no board connection is handling frames
/// (between a read that brought them and its frames' ends: their points with the forwarder,
/// their lines printed), or until deadline.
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

/// The AES decryption of one connection's frames: CBC for plain frames, GCM for sealed ones. It
/// keeps the key schedule of the key it was given until it is given another one: setting a key up
/// costs more than decrypting a short payload.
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

  /// Opens the AES-GCM ciphertext in into out (of in.size() bytes) with the 12-byte nonce, the
  /// associated data aad and the 16-byte tag under the key, which is 16, 24 or 32 bytes long:
  /// true when the tag verifies. out holds nothing to trust otherwise.
  bool open(const std::uint8_t* nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> in, const std::uint8_t* tag, std::uint8_t* out);

 private:
  std::string key_;
  bool keyGiven_ = false;
  bool scheduled_ = false;        // the CBC context holds the key schedule of key_
  bool sealedScheduled_ = false;  // and the GCM context
  evp_cipher_ctx_st* ctx_ = nullptr;
  evp_cipher_ctx_st* sealedCtx_ = nullptr;
};

/// Decrypts payload (16-byte IV, then AES-CBC ciphertext) with the cipher's key (16, 24 or 32
/// bytes) and decodes the message of board id. The key is checked before the payload.
decodedFrame decodeFrame(std::uint16_t id, frameCipher& cipher,
                         std::span<const std::uint8_t> payload);
/// decodeFrame with a cipher of its own for key.
decodedFrame decodeFrame(std::uint16_t id, std::string_view key,
                         std::span<const std::uint8_t> payload);

// ---- Sealed frames ------------------------------------------------------------------------------
// A board set to sealed sends the same 4-byte header, then a payload of its frame counter (8
// bytes, little-endian), the AES-GCM ciphertext of the plaintext (as long as the plaintext) and
// the 16-byte tag. The nonce is the board ID (2 bytes, little-endian), two zero bytes and the
// counter (8 bytes, little-endian); the 4 header bytes are the associated data. The plaintext is
// a plain frame's: accelerometer value, light flag, the rest ignored.

inline constexpr std::size_t sealedCounterSize = 8;
inline constexpr std::size_t sealedTagSize = 16;
inline constexpr std::size_t sealedNonceSize = 12;
/// The payload bytes around the ciphertext: the counter and the tag.
inline constexpr std::size_t sealedOverhead = sealedCounterSize + sealedTagSize;
/// The shortest payload whose plaintext holds a message (5 bytes).
inline constexpr std::size_t sealedShortestPayload = sealedOverhead + 5;

/// The nonce of the sealed frames of board id under counter.
std::array<std::uint8_t, sealedNonceSize> sealedNonce(std::uint16_t id, std::uint64_t counter);

/// Why a sealed frame did not open. badKey as for plain frames (checked first); tooShort: no room
/// for the counter and the tag, or a plaintext, verified, of fewer than 5 bytes; badTag: not
/// sealed under the board's key with this header and counter (forged, altered, a plain frame, or
/// meant for another board).
enum class sealedFault { none, badKey, tooShort, badTag };

/// The outcome of openSealedFrame.
struct openedFrame {
  sealedFault fault = sealedFault::none;
  std::string error;          ///< the failure's text when fault is not none
  std::uint64_t counter = 0;  ///< the frame's counter; to be trusted only when fault is none
  std::string plaintext;      ///< the verified plaintext when fault is none
  serverMsg msg;              ///< valid when fault is none
};

/// Verifies and opens the payload of a sealed frame that came with the 4 header bytes, with the
/// cipher's key. Nothing of a frame that fails is returned but the reason and its counter.
openedFrame openSealedFrame(const std::array<std::uint8_t, 4>& header, frameCipher& cipher,
                            std::span<const std::uint8_t> payload);
/// openSealedFrame with a cipher of its own for key.
openedFrame openSealedFrame(const std::array<std::uint8_t, 4>& header, std::string_view key,
                            std::span<const std::uint8_t> payload);
