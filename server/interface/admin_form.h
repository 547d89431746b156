#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// The account name of a form's user name: each code point lower-cased by its simple mapping,
/// then only a-z, 0-9 and "_" allowed; absent when empty, not UTF-8 or holding anything else.
std::optional<std::string> adminUsername(std::string_view text);

/// A decimal number of 0 to 65535: digits only, leading zeros allowed, no sign or blanks.
std::optional<std::uint16_t> parseUint16(std::string_view text);

/// The bytes of a hexadecimal key with plain spaces around it; absent when it is not hex.
std::optional<std::string> parseHexKey(std::string_view text);
