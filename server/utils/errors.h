#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/utils/console.h"
#include "server/utils/format.h"

// How failures travel, one style to each layer:
// - utils, config and server return what failed as a value: an errorValue (or, where a result
//   comes with it, a record or variant that holds the text). The caller decides what it means:
//   errCheck reports it and goes on, errCheckExit ends the start, errCheckPanic raises it inside a
//   guarded function. An error value never becomes an exception just to cross a thread or a pool:
//   the password pool hands back the hash or the error as a value.
// - Exceptions are for what raises of itself (std::bad_alloc, the system_error of an Asio or
//   Beast call that throws) and for panicError, which ends one guarded coroutine, such as a board
//   connection's: the guard catches everything around its whole body and hands it to logPanic.
// - interface: a handler answers what it refuses itself with ctx.text(status, message): 406 for a
//   value it cannot take, 404 for an ID or account it cannot find, 413 for too much in one
//   request, 500 with "Failed to save config" for a save's error value. Only what sits under every
//   handler throws httpError (routing, ctx.file: 404 and 405), answered with the server's own
//   {"message": ...}; any other exception out of a handler is answered 500, and std::bad_alloc
//   closes the connection.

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
