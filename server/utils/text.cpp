#include "server/utils/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A frame's bytes are printed three times over as hex, up to 130 KB per frame (hex was a third
// of the device link's CPU at L=1024): sixteen bytes at a time where SSE2 is there (every
// x86-64), a byte at a time elsewhere.
void appendHex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  // The string gets its final size once, and the digits are then written through p into the new
  // part.
  out.resize(at + 2 * bytes.size());
  char* p = out.data() + at;
  const std::uint8_t* in = bytes.data();
  std::size_t n = bytes.size();
#if defined(__SSE2__)
  const __m128i low4 = _mm_set1_epi8(0x0f);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_set1_epi8('0');
  // What a digit above 9 needs on top of '0' to land on a letter: 11 + 48 + 39 = 98, 'b'.
  const __m128i letterGap = _mm_set1_epi8('a' - '0' - 10);
  auto digitsOf = [&](__m128i nibbles) {
    __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), letterGap);
    return _mm_add_epi8(_mm_add_epi8(nibbles, zero), letters);
  };
  for (; n >= 16; n -= 16, in += 16, p += 32) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    // The shift works on 16-bit lanes, so bits of the neighbouring byte slide into each byte's
    // upper half; the mask clears them.
    __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), low4);
    __m128i low = _mm_and_si128(v, low4);
    // Each byte's high digit comes first.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), digitsOf(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), digitsOf(_mm_unpackhi_epi8(high, low)));
  }
#endif
  // Takes the up to 15 bytes left by the vector loop, or all of them where SSE2 is absent.
  for (; n > 0; --n, ++in) {
    *p++ = digits[*in >> 4];
    *p++ = digits[*in & 15];
  }
}

void appendDecimal(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so to_chars always has room here.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void appendSigned(std::string& out, std::int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::uint16_t> parseUint16(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 * 10 + 9 before the test and cannot
    // wrap, however long the text; "65536" is refused at its last digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint64_t> parseUint64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}
