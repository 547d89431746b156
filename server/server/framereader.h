#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

/// The four header bytes of a frame, as they came, and what they say.
struct frameHeader {
  std::array<std::uint8_t, 4> Bytes{};
  std::uint16_t ID = 0;      ///< bytes 0 and 1, little-endian
  std::uint16_t Length = 0;  ///< bytes 2 and 3, little-endian: the payload length L
};

/// One step of a board's stream: a header as soon as its four bytes are there, then the whole
/// frame once its payload is there too.
struct frameEvent {
  enum kind { header, frame };
  kind Kind = header;
  frameHeader Header;
  /// The frame's L payload bytes (frame events only); valid until the reader is used again.
  std::span<const std::uint8_t> Payload;
};

/// Where the stream stands when its input ends: between frames, inside a header, or inside the
/// payload of a frame whose header was reported.
struct streamPosition {
  bool InPayload = false;
  std::size_t Got = 0;  ///< bytes of the header or of the payload that arrived
};

/// Cuts the byte stream of one board connection into frames. Bytes go in through room() and
/// commit() (or feed()); next() yields the events. It keeps only the bytes it has not yet
/// yielded as part of a frame, and owns no buffer while it holds none. No I/O, no locking.
class frameReader {
 public:
  /// Puts the next event the bytes held allow in event: a header not yet reported, or the frame
  /// of the header last reported; false when the bytes held allow none. A frame event's bytes
  /// leave the reader at the next call.
  bool next(frameEvent& event);

  /// Where the next read may put bytes; never empty. Its size follows the stream: enough for a
  /// short frame while frames come one at a time, the rest of the frame in hand and a little
  /// more, or a large chunk while reads bring more than the frame in hand.
  std::span<std::uint8_t> room();
  /// Counts the first n bytes of the last room() as arrived.
  void commit(std::size_t n);
  /// room() and commit() until all of bytes are in.
  void feed(std::span<const std::uint8_t> bytes);

  /// Where the stream stands, for the report of an input that ends here.
  streamPosition position() const;

  /// The bytes held, not yet handed out in a frame event.
  std::size_t held() const { return end_ - begin_; }
  /// The size of the buffer owned (0 when none).
  std::size_t capacity() const { return capacity_; }

  /// The room of a reader that holds nothing: enough for a whole short frame in one read.
  static constexpr std::size_t firstRead = 64;
  /// The room while the board sends faster than it is read.
  static constexpr std::size_t chunk = std::size_t{64} * 1024;

 private:
  std::uint8_t* data() { return buffer_ ? buffer_.get() : small_.data(); }
  const std::uint8_t* data() const { return buffer_ ? buffer_.get() : small_.data(); }
  std::size_t unitSize() const;
  void settle();
  void reshape(std::size_t capacity);

  std::array<std::uint8_t, firstRead> small_{};  // the bytes while no buffer is owned
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0, end_ = 0;  // the held bytes, in small_ or buffer_
  std::size_t yielded_ = 0;          // bytes of the frame last yielded, still to drop
  std::size_t lastRoom_ = 0;
  bool headerReported_ = false;
  bool flooding_ = false;  // the last read filled its room and brought more than a frame
};
