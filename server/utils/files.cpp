#include "server/utils/files.h"

#include <unistd.h>

#include <cerrno>

#include "server/utils/errors.h"

std::string fileErrorText(std::string_view operation, const std::string& path, int errnum) {
  return std::string(operation) + " " + path + ": " + systemErrorText(errnum);
}

bool writeWhole(int fd, std::string_view bytes, int& errnum) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      errnum = n < 0 ? errno : ENOSPC;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool readWholeAt(int fd, std::string& out, std::size_t length, std::uint64_t offset, int& errnum) {
  out.resize(length);
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      errnum = n < 0 ? errno : EIO;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}
