// The web logger's quoting: any message becomes one line of valid UTF-8 without raw control or
// line-separator characters, its quotes cannot end the field early, and undoing the escapes gives
// the message back byte for byte.

#include <utf8proc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "server/interface/logger.h"

namespace {

// Being noreturn lets callers use a value right after the check that would have failed, as unquote
// does with *v.
[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// Every code point decodes, and none is a control or a line or paragraph separator.
void checkClean(std::string_view text, std::string_view allowedLast) {
  // The ending is cut off once before the scan, because a line feed is itself a control character.
  // A second one, anywhere in the line, is still caught.
  if (!allowedLast.empty()) {
    if (!text.ends_with(allowedLast)) fail("line does not end with a line feed", text);
    text.remove_suffix(allowedLast.size());
  }
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p, left, &cp);
    // utf8proc_iterate returns a negative number for a malformed sequence. Stopping at zero as
    // well keeps the loop from standing still.
    if (n <= 0) fail("invalid UTF-8", text);
    auto category = utf8proc_category(cp);
    if (category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_ZL ||
        category == UTF8PROC_CATEGORY_ZP)
      fail("raw control character", text);
    p += n;
    left -= n;
  }
}

// Takes lower-case digits only: "7f" gives 7 * 16 + 15 = 127, while "7F" gives nothing. Eight
// digits, the longest escape, just fill the 32 bits.
std::optional<std::uint32_t> hexNumber(std::string_view digits) {
  std::uint32_t v = 0;
  for (char c : digits) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

// Expects the text without surrounding quotes, since any unescaped quote counts as a failure.
std::string unquote(std::string_view q) {
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '"') fail("bare quote ends the field", q);
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i == q.size()) fail("dangling backslash", q);
    std::size_t width = 0;
    // In the one-letter cases continue goes on with the for loop; the hex cases break out of the
    // switch to the shared code below, with width set to their number of digits.
    switch (q[i]) {
      case '"':
        out += '"';
        continue;
      case '\\':
        out += '\\';
        continue;
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case 'x':
        width = 2;
        break;
      case 'u':
        width = 4;
        break;
      case 'U':
        width = 8;
        break;
      default:
        fail("unknown escape", q);
    }
    // i stands on the letter, so the last digit is at i + width. For "\x1b" that is 1 + 2 = 3,
    // within the size of 4; "\x1" has size 3 and fails.
    if (i + width >= q.size()) fail("short escape", q);
    auto v = hexNumber(q.substr(i + 1, width));
    if (!v) fail("escape without hex digits", q);
    i += width;
    if (width == 2) {
      out += static_cast<char>(*v);
    } else {
      utf8proc_uint8_t buf[4];
      auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(*v), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  std::string quoted = quoteLogMessage(message);
  checkClean(quoted, "");
  if (unquote(quoted) != message) fail("escapes do not give the message back", quoted);

  std::string line =
      formatLogLine(logLevel::error, message, std::source_location::current(), false);
  // Only the final line feed is exempt, so the parts of the line around the message are held to
  // the same rule.
  checkClean(line, "\n");
  if (line.find(quoted) == std::string::npos) fail("line does not carry the quoted message", line);
  return 0;
}
