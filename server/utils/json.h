#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "server/utils/timefmt.h"

/// Appends s as a JSON string literal: quote and backslash escaped, \n \r \t, other controls and
/// the characters < > & as \u00XX, U+2028 and U+2029 escaped, invalid UTF-8 bytes as \ufffd.
void jsonAppendString(std::string& out, std::string_view s);

/// The JSON text of v with the escaping of jsonAppendString. Compact, or with pretty: one member
/// or element per line, two blanks per level, a blank after each colon. No final line break.
std::string jsonWrite(const boost::json::value& v, bool pretty = false);

/// Writes JSON text straight into a string, laid out as jsonWrite lays out the same value, so an
/// answer need not be built as a tree first. The caller keeps the calls well nested.
class jsonWriter {
 public:
  explicit jsonWriter(std::string& out, bool pretty = false) : Out(out), Pretty(pretty) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  /// The next member's name; its value follows with one of the value calls.
  void key(std::string_view name);
  void string(std::string_view s);
  void number(std::int64_t n);
  void boolean(bool b);
  void null();
  /// A value already in JSON form, written as it is (nothing is escaped).
  void raw(std::string_view json);
  /// The string of formatRFC3339(t).
  void stamp(const timeStamp& t);

 private:
  void beforeValue();
  void open(char c);
  void close(char c);

  std::string& Out;
  bool Pretty;
  int Depth = 0;
  bool First = true;      // nothing written yet at this level
  bool AfterKey = false;  // a member name was written and waits for its value
};
