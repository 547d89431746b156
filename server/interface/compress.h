#pragma once

#include <optional>
#include <string>
#include <string_view>

/// The gzip stream (RFC 1952) of data: deflate at level 5, a header with no file name,
/// modification time 0 and operating system 255. Absent when zlib fails (out of memory): the
/// answer then goes out as it is.
std::optional<std::string> gzipCompress(std::string_view data);

/// True when the Accept-Encoding value asks for gzip: a plain, case-sensitive substring test,
/// quality values not read.
bool acceptsGzip(std::string_view acceptEncoding);
