/*
 * Turns log events into single lines and hands them to the console. webLogger::write holds
 * loggerLock while formatLogLine stamps the time, picks the level text and has quoteLogMessage
 * escape the message, so a line feed inside a message cannot split the line. fatal goes through
 * write and then ends the process. webDiagnostic is a separate path: it takes no loggerLock and
 * adds neither time nor level.
 */
#include "server/interface/logger.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <utf8proc.h>

#include "server/utils/console.h"
#include "server/utils/timefmt.h"

namespace {

// Separate from the console lock: a line is built and written under this one, so the time in a
// line never runs backwards against the line before it.
std::mutex loggerLock;

// An escape such as \x1f or \u00e9: the prefix, then value in digits hex digits.
void appendEscape(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  // The longest result is \U with eight digits, 11 bytes with the terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, static_cast<unsigned>(value));
  out += buf;
}

bool printable(utf8proc_int32_t cp) {
  // The ordinary blank is the one separator accepted. Other spaces, control and format characters,
  // private use and unassigned code points reach the default below and get escaped.
  if (cp == 0x20) return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string quoteLogMessage(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 8);
  std::size_t i = 0;
  while (i < message.size()) {
    auto byte = static_cast<unsigned char>(message[i]);
    if (byte < 0x80) {
      ++i;
      // i has already moved past the byte, so each continue in the switch goes on with the next
      // character of the message.
      switch (byte) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
      }
      if (byte < 0x20) {
        appendEscape(out, "\\x", byte, 2);
      } else if (byte == 0x7f) {
        appendEscape(out, "\\u", byte, 4);
      } else {
        out += static_cast<char>(byte);
      }
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(message.data() + i),
                              static_cast<utf8proc_ssize_t>(message.size() - i), &cp);
    // Bytes that are not valid UTF-8 are escaped one at a time, 0xff as \xff. Moving on by a
    // single byte lets a valid character right after a broken one still be decoded.
    if (n <= 0) {
      appendEscape(out, "\\x", byte, 2);
      ++i;
      continue;
    }
    if (printable(cp)) {
      out.append(message.substr(i, static_cast<std::size_t>(n)));
    } else if (cp > 0xffff) {
      appendEscape(out, "\\U", static_cast<std::uint32_t>(cp), 8);
    } else {
      appendEscape(out, "\\u", static_cast<std::uint32_t>(cp), 4);
    }
    i += static_cast<std::size_t>(n);
  }
  return out;
}

std::string formatLogLine(logLevel level, std::string_view message,
                          const std::source_location& where, bool colour) {
  std::string_view levelText = "-";
  std::string_view before, after;
  if (level == logLevel::error) {
    levelText = "ERROR";
    // The comma joins both assignments under the if, so the reset is set exactly when the colour
    // is. Both stay empty without colour and then add nothing to the line.
    if (colour) before = "\x1b[31m", after = "\x1b[0m";
  } else if (level == logLevel::fatal) {
    levelText = "FATAL";
    if (colour) before = "\x1b[31;4m", after = "\x1b[0m";
  }
  std::string line = "{\"time\":\"";
  // The time is read while the line is built, so lines stay in time order only if the caller holds
  // the lock from here until the write, as webLogger::write does.
  line += formatRFC3339(nowLocal());
  line += "\",\"level\":\"";
  line += before;
  line += levelText;
  line += after;
  line += "\",\"prefix\":\"";
  line += webLoggerName;
  line += "\",\"file\":\"";
  line += baseName(where.file_name());
  line += "\",\"line\":\"";
  line += std::to_string(where.line());
  line += "\",\"message\":\"";
  line += quoteLogMessage(message);
  line += "\"}\n";
  return line;
}

void webLogger::write(logLevel level, std::string_view message, const std::source_location& where) {
  // Every level reaches the ERROR threshold or is a plain message, so nothing is filtered here.
  std::lock_guard lock(loggerLock);
  // The terminal test is made anew for each line and decides only the colour. Error and fatal
  // lines share the console's error level.
  consoleWrite(formatLogLine(level, message, where, stdoutIsTerminal()),
               level == logLevel::plain ? consoleLevel::info : consoleLevel::error);
}

void webLogger::fatal(std::string_view text, std::source_location where) {
  write(logLevel::fatal, text, where);
  // _Exit runs no destructors or atexit handlers, so the line has to be written before it. write
  // has released loggerLock by then.
  std::_Exit(1);
}

void webDiagnostic(std::string_view text) {
  std::string line;
  // The 3 counts the colon, the blank and the line feed.
  line.reserve(text.size() + webLoggerName.size() + 3);
  line += webLoggerName;
  line += ": ";
  line += text;
  line += '\n';
  consoleWrite(line);
}
