#pragma once

#include <string_view>

#include "server/utils/format.h"

/// Writes the text to standard output whole, in one write, at once. Writers on other threads are
/// held off by the console lock, so messages of concurrent tasks never mix.
void consoleWrite(std::string_view text);

/// Formats the message (see formatMessage) and writes it with consoleWrite.
template <class... Args>
void consolePrint(std::string_view format, const Args&... args) {
  consoleWrite(formatMessage(format, {fmtArg(args)...}));
}
