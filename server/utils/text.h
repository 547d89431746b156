#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

/// The value of one hexadecimal digit of either case, or -1.
int hexValue(char c);

/// Appends the bytes as lower-case hexadecimal, two digits a byte, no separators.
void appendHex(std::string& out, std::span<const std::uint8_t> bytes);

/// Appends value in decimal.
void appendDecimal(std::string& out, std::uint64_t value);
/// value in decimal, with a minus sign when negative, added to out.
void appendSigned(std::string& out, std::int64_t value);

/// c with A-Z made a-z; every other byte as it is.
constexpr char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// True when the texts are equal, ASCII letters compared without regard to case.
bool iequals(std::string_view a, std::string_view b);

/// The text with A-Z made a-z and every other byte as it is.
std::string lowerAscii(std::string_view text);

/// The text without the blanks and tabs at either end.
std::string_view trimBlanks(std::string_view text);

/// A decimal number of 0 to 65535 (a board ID, a key size): digits only, leading zeros allowed,
/// no sign or blanks.
std::optional<std::uint16_t> parseUint16(std::string_view text);

/// A decimal number of 0 to 2^64 - 1, digits only as parseUint16 takes them.
std::optional<std::uint64_t> parseUint64(std::string_view text);
