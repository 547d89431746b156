#include "server/utils/console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {
std::mutex consoleLock;
}

void consoleWrite(std::string_view text) {
  std::lock_guard hold(consoleLock);
  // A pipe may take a large message in pieces; the lock keeps the pieces of one message together.
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}
