#include "tests/support/capture.h"

#include <stdio.h>
#include <unistd.h>

#include <stdexcept>

#include "server/utils/console.h"

stdoutCapture::stdoutCapture() {
  fflush(stdout);
  FILE* f = tmpfile();
  if (!f) throw std::runtime_error("tmpfile failed");
  file_ = dup(fileno(f));
  fclose(f);
  saved_ = dup(STDOUT_FILENO);
  consoleFlush();
  dup2(file_, STDOUT_FILENO);
  consoleOutputReplaced();
}

stdoutCapture::~stdoutCapture() {
  fflush(stdout);
  consoleFlush();
  dup2(saved_, STDOUT_FILENO);
  consoleOutputReplaced();
  close(saved_);
  close(file_);
}

std::string stdoutCapture::text() {
  fflush(stdout);
  consoleFlush();
  std::string out;
  char buf[4096];
  long pos = offset_;
  for (;;) {
    ssize_t n = pread(file_, buf, sizeof buf, pos);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    pos += n;
  }
  return out;
}

std::string stdoutCapture::take() {
  std::string out = text();
  offset_ += static_cast<long>(out.size());
  return out;
}
