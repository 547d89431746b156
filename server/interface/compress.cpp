#include "server/interface/compress.h"

#include "server/interface/etag.h"

#include <array>
#include <cstring>

#include <zlib.h>

namespace {

// Setting up a deflate stream allocates and clears some 300 KB, more than deflating a small
// answer takes: each network thread keeps one stream and resets it, which zlib makes equal to a
// fresh one.
struct deflateStream {
  z_stream Zs;
  gz_header Header;  // zlib reads it until the first deflate call has written it
  bool Ready = false;

  deflateStream() = default;
  deflateStream(const deflateStream&) = delete;
  deflateStream& operator=(const deflateStream&) = delete;
  ~deflateStream() { release(); }

  // Null when zlib cannot set up a stream.
  z_stream* start() {
    if (Ready && deflateReset(&Zs) != Z_OK) release();
    if (!Ready) {
      std::memset(&Zs, 0, sizeof Zs);
      if (deflateInit2(&Zs, 5, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
      Ready = true;
    }
    std::memset(&Header, 0, sizeof Header);
    Header.os = 255;
    Header.time = 0;
    deflateSetHeader(&Zs, &Header);
    return &Zs;
  }

  void release() {
    if (Ready) deflateEnd(&Zs);
    Ready = false;
  }
};

// One stream per network thread: it is used only inside this call, never across a suspension.
std::optional<std::string> deflateGzip(std::string_view data) {
  thread_local deflateStream stream;
  z_stream* started = stream.start();
  if (!started) return std::nullopt;
  z_stream& zs = *started;
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.total_out == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = deflate(&zs, Z_FINISH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      stream.release();
      return std::nullopt;
    }
  }
  out.resize(zs.total_out);
  return out;
}

// The administration page polls the same few answers, and deflating one costs far more than
// comparing it with what was sent before: each network thread remembers its last few.
struct gzipMemo {
  std::string Plain;
  std::string Packed;
};

constexpr std::size_t gzipMemoEntries = 4;
constexpr std::size_t gzipMemoLargest = std::size_t{256} * 1024;

}  // namespace

std::optional<std::string> gzipCompress(std::string_view data) {
  // Per thread and touched only inside this call, never across a suspension.
  thread_local std::array<gzipMemo, gzipMemoEntries> memo;
  thread_local std::size_t next = 0;
  if (data.size() > gzipMemoLargest) return deflateGzip(data);
  for (const auto& entry : memo) {
    if (!entry.Packed.empty() && entry.Plain == data) return entry.Packed;
  }
  auto packed = deflateGzip(data);
  if (!packed) return std::nullopt;
  gzipMemo& slot = memo[next];
  next = (next + 1) % gzipMemoEntries;
  slot.Plain.assign(data);
  slot.Packed = *packed;
  return packed;
}

bool acceptsGzip(std::string_view acceptEncoding) {
  return acceptEncoding.find("gzip") != std::string_view::npos;
}

keptAnswer::keptAnswer(std::string text) : text_(std::move(text)), tag_(entityTag(text_)) {}

const std::string* keptAnswer::gzip() const {
  std::call_once(packing_, [this] {
    std::string body;
    body.reserve(text_.size() + 1);
    body.assign(text_);
    body += '\n';
    gzip_ = deflateGzip(body);
    // Kept for the view's life: not with the room deflateBound asked for, about the text's size.
    if (gzip_) gzip_->shrink_to_fit();
    made_.store(true, std::memory_order_release);
  });
  return gzip_ ? &*gzip_ : nullptr;
}

boost::asio::thread_pool& compressionThread() {
  static boost::asio::thread_pool thread(1);
  return thread;
}
