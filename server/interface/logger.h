#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "server/utils/format.h"

/// The name of the web server component: the "prefix" of log lines and the start of the HTTP
/// layer's diagnostic lines.
inline constexpr std::string_view webLoggerName = "http";

/// A message format together with the place of the logging statement.
struct logFormat {
  std::string_view text;
  std::source_location where;
  logFormat(const char* t, std::source_location w = std::source_location::current())
      : text(t), where(w) {}
  logFormat(std::string_view t, std::source_location w = std::source_location::current())
      : text(t), where(w) {}
};

enum class logLevel { plain, error, fatal };

/// The text of a message as it appears in the "message" member: quoted and escaped.
std::string quoteLogMessage(std::string_view message);

/// One complete log line, line feed included; colour only when colour is true.
std::string formatLogLine(logLevel level, std::string_view message,
                          const std::source_location& where, bool colour);

/// The web server logger: one line per event on standard output, under a lock of its own.
/// Lines below the ERROR threshold are not written; plain messages always are.
struct webLogger {
  /// A plain message ("-"): the format filled with the arguments.
  template <class... Args>
  void print(logFormat format, const Args&... args) {
    write(logLevel::plain, formatMessage(format.text, {fmtArg(args)...}), format.where);
  }
  /// An ERROR line with the text.
  void error(std::string_view text, std::source_location where = std::source_location::current()) {
    write(logLevel::error, text, where);
  }
  /// A FATAL line with the text, then exit status 1 at once.
  [[noreturn]] void fatal(std::string_view text,
                          std::source_location where = std::source_location::current());

  void write(logLevel level, std::string_view message, const std::source_location& where);
};

/// A plain diagnostic line of the HTTP layer: "http: " and the text.
void webDiagnostic(std::string_view text);
