#pragma once

#include <string_view>

#include "server/utils/format.h"

/// Writes the text to standard output whole, in one write, at once. Messages of concurrent tasks
/// never mix: short ones go out side by side where the output keeps each write whole, long ones
/// hold the other writers off.
void consoleWrite(std::string_view text);

/// Formats the message (see formatMessage) and writes it with consoleWrite.
template <class... Args>
void consolePrint(std::string_view format, const Args&... args) {
  consoleWrite(formatMessage(format, {fmtArg(args)...}));
}
