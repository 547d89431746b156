#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

/// Appends s as a JSON string literal: quote and backslash escaped, \n \r \t, other controls and
/// the characters < > & as \u00XX, U+2028 and U+2029 escaped, invalid UTF-8 bytes as \ufffd.
void jsonAppendString(std::string& out, std::string_view s);

/// The JSON text of v with the escaping of jsonAppendString. Compact, or with pretty: one member
/// or element per line, two blanks per level, a blank after each colon. No final line break.
std::string jsonWrite(const boost::json::value& v, bool pretty = false);
