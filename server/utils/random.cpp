#include "server/utils/random.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

errorValue randomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("getrandom", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::string RandString(std::size_t n) {
  std::string out;
  out.reserve(n);
  // Rejection sampling keeps every letter equally likely: 248 is the largest multiple of 62 that
  // fits in a byte.
  std::uint8_t buf[64];
  while (out.size() < n) {
    if (auto err = randomBytes(buf)) throw std::runtime_error(*err);
    for (std::uint8_t b : buf) {
      if (b >= 248) continue;
      out.push_back(letters[b % 62]);
      if (out.size() == n) break;
    }
  }
  return out;
}
