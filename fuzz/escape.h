#pragma once

#include <string>
#include <string_view>

/// Every byte as a %XX escape, in upper-case or lower-case hex: decoding it must give the bytes.
inline std::string percentEncodeAll(std::string_view bytes, bool upperCase = true) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
