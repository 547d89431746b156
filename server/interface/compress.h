#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

/// The gzip stream (RFC 1952) of data: deflate at level 5, a header with no file name,
/// modification time 0 and operating system 255. Absent when zlib fails (out of memory): the
/// answer then goes out as it is.
std::optional<std::string> gzipCompress(std::string_view data);

/// True when the Accept-Encoding value asks for gzip: a plain, case-sensitive substring test,
/// quality values not read.
bool acceptsGzip(std::string_view acceptEncoding);

/// The text of a JSON answer that many requests are given (a view kept for a generation), with
/// its entity tag made at once and the gzip stream of its body (the text and a line feed) made
/// once, on first use: each later request costs a copy, not a compression. Shared read-only
/// between threads.
class keptAnswer {
 public:
  explicit keptAnswer(std::string text);
  keptAnswer(const keptAnswer&) = delete;
  keptAnswer& operator=(const keptAnswer&) = delete;

  const std::string& text() const { return text_; }
  /// entityTag of the text.
  const std::string& tag() const { return tag_; }
  /// The gzip stream of the body, made by the first caller (others wait for it); null when zlib
  /// failed, and the answer then goes out as it is.
  const std::string* gzip() const;
  /// True once gzip() answers at once.
  bool gzipMade() const { return made_.load(std::memory_order_acquire); }

 private:
  std::string text_;
  std::string tag_;
  mutable std::once_flag packing_;
  mutable std::optional<std::string> gzip_;
  mutable std::atomic<bool> made_{false};
};

/// Kept answers larger than this have their stream made on compressionThread(): a 5 MB view takes
/// tens of milliseconds to deflate, too long for a network thread.
inline constexpr std::size_t keptAnswerOffloaded = std::size_t{64} * 1024;

/// The thread that deflates large kept answers, one at a time.
boost::asio::thread_pool& compressionThread();
