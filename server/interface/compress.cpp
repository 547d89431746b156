#include "server/interface/compress.h"

#include <cstring>
#include <new>

#include <zlib.h>

std::string gzipCompress(std::string_view data) {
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

bool acceptsGzip(std::string_view acceptEncoding) {
  return acceptEncoding.find("gzip") != std::string_view::npos;
}
