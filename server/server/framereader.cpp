#include "server/server/framereader.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

constexpr std::size_t headerSize = 4;

}  // namespace

std::size_t frameReader::unitSize() const {
  if (held() < headerSize) return headerSize;
  const std::uint8_t* h = data() + begin_;
  return headerSize + static_cast<std::size_t>(h[2] | (h[3] << 8));
}

// Drops the frame handed out last; a reader that holds nothing then owns no buffer, unless the
// board keeps sending faster than it is read.
void frameReader::settle() {
  assert(begin_ + yielded_ <= end_ && end_ <= (buffer_ ? capacity_ : firstRead));
  if (yielded_ > 0) {
    begin_ += yielded_;
    yielded_ = 0;
  }
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (!flooding_ && buffer_) {
      buffer_.reset();
      capacity_ = 0;
    }
  }
}

// Moves the held bytes to the front of a buffer of capacity bytes (at least held()).
void frameReader::reshape(std::size_t capacity) {
  auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  std::memcpy(fresh.get(), data() + begin_, held());
  end_ = held();
  begin_ = 0;
  buffer_ = std::move(fresh);
  capacity_ = capacity;
}

bool frameReader::next(frameEvent& event) {
  settle();
  if (held() < headerSize) return false;
  const std::uint8_t* h = data() + begin_;
  std::memcpy(event.Header.Bytes.data(), h, headerSize);
  event.Header.ID = static_cast<std::uint16_t>(h[0] | (h[1] << 8));
  event.Header.Length = static_cast<std::uint16_t>(h[2] | (h[3] << 8));
  if (!headerReported_) {
    headerReported_ = true;
    event.Kind = frameEvent::header;
    event.Payload = {};
    return true;
  }
  const std::size_t size = headerSize + event.Header.Length;
  if (held() < size) return false;
  assert(yielded_ == 0);
  event.Kind = frameEvent::frame;
  event.Payload = {h + headerSize, event.Header.Length};
  headerReported_ = false;
  yielded_ = size;
  return true;
}

std::span<std::uint8_t> frameReader::room() {
  settle();
  const std::size_t unit = unitSize();
  if (!buffer_ && !flooding_ && unit <= firstRead && held() < firstRead) {
    std::memmove(small_.data(), small_.data() + begin_, held());
    end_ = held();
    begin_ = 0;
    lastRoom_ = firstRead - end_;
    return {small_.data() + end_, lastRoom_};
  }
  // The room goes a little beyond the frame in hand, so that a read that fills it shows the
  // board is sending more than one frame at a time.
  const std::size_t want =
      std::max(flooding_ ? std::max(unit, chunk) : unit + firstRead, held() + firstRead);
  if (!buffer_ || capacity_ < want || (!flooding_ && capacity_ > want)) {
    reshape(want);
  } else if (capacity_ - end_ < want - held()) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, held());
    end_ = held();
    begin_ = 0;
  }
  lastRoom_ = capacity_ - end_;
  return {buffer_.get() + end_, lastRoom_};
}

void frameReader::commit(std::size_t n) {
  assert(n <= lastRoom_);
  end_ += n;
  flooding_ = n == lastRoom_ && held() > unitSize();
  lastRoom_ = 0;
}

void frameReader::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto into = room();
    const std::size_t n = std::min(into.size(), bytes.size());
    std::memcpy(into.data(), bytes.data(), n);
    commit(n);
    bytes = bytes.subspan(n);
  }
}

streamPosition frameReader::position() const {
  const std::size_t pending = held() - yielded_;
  if (headerReported_) return {true, pending - headerSize};
  return {false, pending};
}
