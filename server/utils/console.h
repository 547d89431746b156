#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/utils/format.h"

/// How much a message matters: its syslog priority where standard output is the system journal.
/// debug: the lines of each board connection and frame, which the journal gets only when asked
/// (setJournalDebug); every other output gets them as it gets all lines.
enum class consoleLevel { error = 3, warning = 4, info = 6, debug = 7 };

/// Writes the text to standard output whole, at once. Messages of concurrent tasks never mix:
/// where the output keeps every write whole (a file, /dev/null) each goes out in a write of its
/// own; elsewhere (a pipe, a socket, a terminal) the thread that finds nobody writing writes its
/// message and, after it, those that other threads handed in meanwhile, in order. Where standard
/// output is the system journal, each line goes out led by its level ("<3>"), which the journal
/// takes off again; elsewhere the text is written as it is. A failed write is reported once on
/// standard error; the message is dropped.
void consoleWrite(std::string_view text, consoleLevel level = consoleLevel::info);

/// Returns once every message handed to consoleWrite so far has been written (or dropped): call
/// it before the process ends itself.
void consoleFlush();

/// Standard output now names another file: looks again at what it is. Call consoleFlush before
/// replacing it, so that what was meant for the old one goes there.
void consoleOutputReplaced();

class metricsRegistry;
/// Adds the console's series (the messages it could not write) to the registry.
void registerConsoleMetrics(metricsRegistry& registry);

/// Whether debug lines go to the journal where standard output is the journal (off until set).
void setJournalDebug(bool shown);

/// True when standard output is the system journal's stream (JOURNAL_STREAM names it).
bool stdoutIsJournal();

/// True when standard output is a terminal (colour is then welcome).
bool stdoutIsTerminal();

/// Formats the message (see formatMessage) and writes it with consoleWrite.
template <class... Args>
void consolePrint(std::string_view format, const Args&... args) {
  consoleWrite(formatMessage(format, {fmtArg(args)...}));
}

/// Formats a message that reports a failure and writes it with consoleWrite at the error level.
template <class... Args>
void consoleError(std::string_view format, const Args&... args) {
  consoleWrite(formatMessage(format, {fmtArg(args)...}), consoleLevel::error);
}

/// Formats a line of a board's connection or frame and writes it with consoleWrite at the debug
/// level.
template <class... Args>
void consoleDebug(std::string_view format, const Args&... args) {
  consoleWrite(formatMessage(format, {fmtArg(args)...}), consoleLevel::debug);
}

/// True when journalStream, the value of JOURNAL_STREAM ("device:inode" in decimal), names the
/// file with this device and inode number.
bool journalStreamIs(std::string_view journalStream, std::uint64_t device, std::uint64_t inode);

/// The text as the journal reads it: every line, a last one without its line break included, led
/// by the level's priority prefix ("<6>").
std::string journalText(std::string_view text, consoleLevel level);
