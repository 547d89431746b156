#pragma once

#include <string>

/// Captures what the process writes to standard output (fd 1) while it lives.
class stdoutCapture {
 public:
  stdoutCapture();
  ~stdoutCapture();
  stdoutCapture(const stdoutCapture&) = delete;
  stdoutCapture& operator=(const stdoutCapture&) = delete;

  /// Everything written since the capture began (or since the last take()).
  std::string text();
  /// Returns text() and starts afresh.
  std::string take();

 private:
  int saved_ = -1;
  int file_ = -1;
  long offset_ = 0;
};
