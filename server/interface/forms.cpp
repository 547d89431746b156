/*
 * Splits request text into form fields. multipartBoundary reads the boundary from a Content-Type,
 * and parseMultipart needs it to find the parts. Both parsers store with emplace, so when several
 * texts feed one map, the one parsed first wins. Multipart values are copied byte for byte, while
 * url-encoded names and values go through percentDecode.
 */
#include "server/interface/forms.h"

#include <algorithm>

#include "server/utils/text.h"

namespace {

// The value of parameter name in "type; a=b; name="v"", quotes removed; absent if not given.
std::optional<std::string> headerParam(std::string_view header, std::string_view name) {
  auto semi = header.find(';');
  while (semi != std::string_view::npos) {
    header.remove_prefix(semi + 1);
    std::size_t end = 0;
    bool quoted = false;
    for (; end < header.size(); ++end) {
      if (header[end] == '"') quoted = !quoted;
      // The escaped character is skipped; a backslash at the very end escapes nothing.
      if (header[end] == '\\' && quoted) {
        ++end;
        continue;
      }
      if (header[end] == ';' && !quoted) break;
    }
    // An escape on the last character leaves end one past the size, which the min brings back.
    auto param = trimBlanks(header.substr(0, std::min(end, header.size())));
    // Must be set before the continue below, or a parameter that does not match would be scanned
    // again from the wrong place.
    semi = end < header.size() ? end : std::string_view::npos;
    auto eq = param.find('=');
    if (eq == std::string_view::npos || !iequals(trimBlanks(param.substr(0, eq)), name)) continue;
    auto value = trimBlanks(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      std::string out;
      for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        // The bound keeps the closing quote from being taken as an escaped character: "a\"b"
        // yields a"b, and a backslash right before the closing quote stays itself.
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        out += value[i];
      }
      return out;
    }
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusAsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two characters must follow the percent sign: "%41" gives 4 * 16 + 1 = 65, an A, while "%4"
      // fails the whole text.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusAsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

void parseUrlEncoded(std::string_view text, formFields& fields) {
  while (!text.empty()) {
    auto amp = text.find('&');
    auto pair = text.substr(0, amp);
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Splitting comes before decoding, so an escaped %26 or %3D stays part of the value. "a&b=1=2"
    // gives a an empty value and b the value "1=2".
    auto name = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!name || !value) continue;
    fields.emplace(std::move(*name), std::move(*value));
  }
}

bool mediaTypeIs(std::string_view contentType, std::string_view mediaType) {
  return iequals(trimBlanks(contentType.substr(0, contentType.find(';'))), mediaType);
}

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  if (!mediaTypeIs(contentType, "multipart/form-data")) return std::nullopt;
  auto boundary = headerParam(contentType, "boundary");
  // With an empty boundary, any "--" in the body would pass for a delimiter, so it counts as
  // absent.
  if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
  return boundary;
}

void parseMultipart(std::string_view body, std::string_view boundary, formFields& fields) {
  const std::string delimiter = "--" + std::string(boundary);
  auto pos = body.find(delimiter);
  if (pos == std::string_view::npos) return;
  // The first delimiter may open the body; every later one follows a CRLF.
  const std::string next = "\r\n" + delimiter;
  pos += delimiter.size();
  for (;;) {
    auto rest = body.substr(pos);
    // pos stands just behind a delimiter here; two more dashes mark the closing one, and text
    // after it is ignored.
    if (rest.starts_with("--")) return;
    // Transport padding after the delimiter is allowed before its line break.
    auto eol = rest.find("\r\n");
    if (eol == std::string_view::npos || !trimBlanks(rest.substr(0, eol)).empty()) return;
    rest.remove_prefix(eol + 2);
    auto headersEnd = rest.find("\r\n\r\n");
    std::string_view headers;
    std::string_view content;
    // A part without headers starts with its blank line. It is tested first because headersEnd
    // could then point into a later part.
    if (rest.starts_with("\r\n")) {
      content = rest.substr(2);
    } else {
      if (headersEnd == std::string_view::npos) return;
      // The added 2 keeps the line break of the last header line; the content starts after the
      // blank line, 4 characters on.
      headers = rest.substr(0, headersEnd + 2);
      content = rest.substr(headersEnd + 4);
    }
    // The CRLF before a delimiter belongs to the delimiter, so it is left out of the value. A part
    // with no delimiter after it is dropped.
    auto end = content.find(next);
    if (end == std::string_view::npos) return;
    auto value = content.substr(0, end);
    // content is a view into body, so the pointer difference is its offset there, and pos becomes
    // an offset into body just behind the next delimiter.
    pos = static_cast<std::size_t>(content.data() - body.data()) + end + next.size();

    std::optional<std::string> name;
    bool upload = false;
    while (!headers.empty()) {
      auto lineEnd = headers.find("\r\n");
      auto line = headers.substr(0, lineEnd);
      headers.remove_prefix(lineEnd == std::string_view::npos ? headers.size() : lineEnd + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (!iequals(trimBlanks(line.substr(0, colon)), "content-disposition")) continue;
      auto disposition = line.substr(colon + 1);
      if (!mediaTypeIs(disposition, "form-data")) continue;
      name = headerParam(disposition, "name");
      upload = headerParam(disposition, "filename").has_value();
    }
    if (name && !upload) fields.emplace(std::move(*name), std::string(value));
  }
}
