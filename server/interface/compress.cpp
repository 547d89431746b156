#include "server/interface/compress.h"

#include <array>
#include <cstring>
#include <new>

#include <zlib.h>

namespace {

std::string deflateGzip(std::string_view data) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (deflateInit2(&zs, 5, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  // zlib keeps a pointer to the header until the first deflate call has written it.
  gz_header header;
  std::memset(&header, 0, sizeof header);
  header.os = 255;
  header.time = 0;
  deflateSetHeader(&zs, &header);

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
      deflateEnd(&zs);
      throw std::bad_alloc();
    }
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The administration page polls the same few answers, and deflating one costs far more than
// comparing it with what was sent before: each network thread remembers its last few.
struct gzipMemo {
  std::string Plain;
  std::string Packed;
};

constexpr std::size_t gzipMemoEntries = 4;
constexpr std::size_t gzipMemoLargest = 256 * 1024;

}  // namespace

std::string gzipCompress(std::string_view data) {
  thread_local std::array<gzipMemo, gzipMemoEntries> memo;
  thread_local std::size_t next = 0;
  if (data.size() > gzipMemoLargest) return deflateGzip(data);
  for (const auto& entry : memo) {
    if (!entry.Packed.empty() && entry.Plain == data) return entry.Packed;
  }
  std::string packed = deflateGzip(data);
  gzipMemo& slot = memo[next];
  next = (next + 1) % gzipMemoEntries;
  slot.Plain.assign(data);
  slot.Packed = packed;
  return packed;
}

bool acceptsGzip(std::string_view acceptEncoding) {
  return acceptEncoding.find("gzip") != std::string_view::npos;
}
