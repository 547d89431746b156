/*
 * Derives a weak tag from the standard library's hash of the body and scans an If-None-Match value
 * from left to right for it, using views only.
 */
#include "server/interface/etag.h"

#include <cstdint>
#include <functional>

namespace {

std::string_view opaquePart(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

std::string entityTag(std::string_view body) {
  static constexpr char digits[] = "0123456789abcdef";
  std::uint64_t hash = std::hash<std::string_view>{}(body);
  std::string tag = "W/\"";
  // Sixteen steps of four bits, highest first, keep leading zeros: a hash of 0x2a ends in 2a after
  // fourteen zeros.
  for (int shift = 60; shift >= 0; shift -= 4) tag.push_back(digits[(hash >> shift) & 15]);
  tag.push_back('"');
  return tag;
}

bool noneMatchNames(std::string_view ifNoneMatch, std::string_view tag) {
  const std::string_view want = opaquePart(tag);
  std::string_view rest = ifNoneMatch;
  for (;;) {
    while (!rest.empty() && (isBlank(rest.front()) || rest.front() == ',')) rest.remove_prefix(1);
    if (rest.empty()) return false;
    if (rest.front() == '*') return true;
    // A W/ prefix is stepped over, so the slice compared below runs from quote to quote, as want
    // does.
    std::size_t start = rest.starts_with("W/") ? 2 : 0;
    if (rest.size() <= start || rest[start] != '"') return false;
    std::size_t close = rest.find('"', start + 1);
    if (close == std::string_view::npos) return false;
    if (rest.substr(start, close + 1 - start) == want) return true;
    rest.remove_prefix(close + 1);
  }
}
