#pragma once

#include <optional>
#include <string>
#include <string_view>

/// Base64 of RFC 4648 section 4 (standard alphabet, padded).
std::string base64Encode(std::string_view bytes);
/// Reads padded standard base64; no blanks or line breaks allowed.
std::optional<std::string> base64Decode(std::string_view text);

/// Base64 of RFC 4648 section 5 (URL-safe alphabet, padded).
std::string base64UrlEncode(std::string_view bytes);
std::optional<std::string> base64UrlDecode(std::string_view text);

/// Lower-case hexadecimal, two digits a byte.
std::string hexEncode(std::string_view bytes);
/// Reads an even number of hex digits of either case; none gives the empty text.
std::optional<std::string> hexDecode(std::string_view text);
