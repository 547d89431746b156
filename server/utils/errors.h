#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/utils/console.h"
#include "server/utils/format.h"

/// The outcome of one of the program's own operations: absent on success, otherwise the text
/// that describes the failure.
using errorValue = std::optional<std::string>;

/// The error value of a failed system call: "operation: reason" with the system's text for errnum.
errorValue systemError(std::string_view operation, int errnum);

/// Lower-case text of a system error number ("permission denied").
std::string systemErrorText(int errnum);

/// What errCheckPanic raises: carries the report text, without a final line break, and how much
/// the report matters (where standard output is the journal).
struct panicError : std::runtime_error {
  explicit panicError(const std::string& report, consoleLevel level = consoleLevel::error)
      : std::runtime_error(report), Level(level) {}
  consoleLevel Level;
};

/// The report text: the formatted message, a line break, the error's text.
std::string reportText(const std::string& err, std::string_view msg,
                       std::initializer_list<fmtArg> args);

[[noreturn]] void exitWithReport(const std::string& report);

/// Reports a present error on standard output and returns.
template <class... Args>
void errCheck(const errorValue& err, std::string_view msg, const Args&... args);

/// Reports a present error on standard output and ends the process with exit status 1.
template <class... Args>
void errCheckExit(const errorValue& err, std::string_view msg, const Args&... args) {
  if (err) exitWithReport(reportText(*err, msg, {fmtArg(args)...}));
}

/// Raises a panicError carrying the report of a present error. Only inside guarded functions.
template <class... Args>
void errCheckPanic(const errorValue& err, std::string_view msg, const Args&... args) {
  if (err) throw panicError(reportText(*err, msg, {fmtArg(args)...}));
}

void writeReport(const std::string& report);

template <class... Args>
void errCheck(const errorValue& err, std::string_view msg, const Args&... args) {
  if (err) writeReport(reportText(*err, msg, {fmtArg(args)...}));
}

/// The guard's report: prints the text of the failure that ended a guarded function, followed by
/// a line break; does nothing for an absent failure. A guarded function catches everything around
/// its whole body (after its other clean-ups have run) and hands the failure here.
void logPanic(std::exception_ptr failure);
