/*
 * Turns bytes into base64 or hexadecimal text and back. Both base64 variants share one encoder and
 * one decoder and differ only in the alphabet passed in, so a change to either routine affects
 * both. The decoders return nullopt for malformed input and never a partial result, while empty
 * input decodes to an empty string. No state is kept between calls.
 */
#include "server/utils/encoding.h"

#include <array>
#include <cstdint>

#include "server/utils/text.h"

namespace {

constexpr std::string_view stdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, std::string_view alphabet) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) {
    // Goes through uint8_t first: where char is signed, a byte such as 0xFF would otherwise
    // sign-extend and overwrite the neighbouring bits of v.
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[k]));
  };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One or two bytes may remain; the missing low bits count as zero, so the single byte "M" (0x4D)
  // gives indices 19 and 16, "TQ==".
  if (in.size() - i == 1) {
    std::uint32_t v = byte(i) << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.append("==");
  } else if (in.size() - i == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> decode(std::string_view in, std::string_view alphabet) {
  std::array<int, 256> value{};
  // -1 marks characters outside the alphabet; '=' is among them, so padding anywhere but the last
  // two places of the final group is refused.
  value.fill(-1);
  for (std::size_t k = 0; k < alphabet.size(); ++k)
    value[static_cast<std::uint8_t>(alphabet[k])] = static_cast<int>(k);
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + static_cast<std::size_t>(k)];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value[static_cast<std::uint8_t>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    // "TQ==" gives n = 0x4D0000 and pad 2, so one byte, 0x4D, comes out; "TR==" gives 0x4D1000 and
    // is refused, which leaves each byte string a single accepted spelling.
    std::uint32_t n = static_cast<std::uint32_t>(v[0]) << 18 |
                      static_cast<std::uint32_t>(v[1]) << 12 |
                      static_cast<std::uint32_t>(v[2]) << 6 | static_cast<std::uint32_t>(v[3]);
    // Strict decoding: the bits that padding leaves over must be zero.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
    out.push_back(static_cast<char>(n >> 16 & 0xff));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  return encode(bytes, stdAlphabet);
}
std::optional<std::string> base64Decode(std::string_view text) {
  return decode(text, stdAlphabet);
}
std::string base64UrlEncode(std::string_view bytes) {
  return encode(bytes, urlAlphabet);
}
std::optional<std::string> base64UrlDecode(std::string_view text) {
  return decode(text, urlAlphabet);
}

std::string hexEncode(std::string_view bytes) {
  std::string out;
  appendHex(out, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return out;
}

std::optional<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    // Both digits are checked before they are combined, since hexValue reports a non-digit as a
    // negative number; "4d" gives 4 << 4 | 13 = 77.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}
