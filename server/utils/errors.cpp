#include "server/utils/errors.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "server/utils/console.h"

std::string systemErrorText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

errorValue systemError(std::string_view operation, int errnum) {
  std::string text(operation);
  text.append(": ");
  text.append(systemErrorText(errnum));
  return text;
}

std::string reportText(const std::string& err, std::string_view msg,
                       std::initializer_list<fmtArg> args) {
  std::string text = formatMessage(msg, args);
  text.push_back('\n');
  text.append(err);
  return text;
}

void writeReport(const std::string& report) {
  consoleWrite(report + "\n", consoleLevel::error);
}

void exitWithReport(const std::string& report) {
  writeReport(report);
  // Other threads and their clean-ups are not waited for, only the output they handed in.
  consoleFlush();
  std::_Exit(1);
}

void logPanic(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const panicError& e) {
    consoleWrite(std::string(e.what()) + "\n", e.Level);
  } catch (const std::exception& e) {
    writeReport(e.what());
  } catch (...) {
    writeReport("unknown failure");
  }
}
