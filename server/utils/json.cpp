/*
 * Produces JSON by appending to a caller's string, either from a finished value tree or call by
 * call through the writer. Keys and values first pass through beforeValue, which adds the comma,
 * line break and indentation their position needs. Depth, First and AfterKey are the whole layout
 * state. No stack of levels is kept, because a closed container always leaves the level around it
 * non-empty. A key must be followed directly by one value or one container.
 */
#include "server/utils/json.h"

#include <array>
#include <charconv>

#include <utf8proc.h>

#include <boost/json/serialize.hpp>

namespace {

// What each byte needs inside a string literal: plain bytes are copied in runs.
enum : std::uint8_t { plain, escaped, multibyte };

// The table is filled at compile time; entries left at zero are plain, which includes the DEL byte
// 0x7F.
constexpr std::array<std::uint8_t, 256> byteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = escaped;
  // < > & are escaped so that the text is safe inside HTML.
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = escaped;
  for (int c = 0x80; c < 0x100; ++c) t[c] = multibyte;
  return t;
}();

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out.append("\\\"");
      break;
    case '\\':
      out.append("\\\\");
      break;
    case '\n':
      out.append("\\n");
      break;
    case '\r':
      out.append("\\r");
      break;
    case '\t':
      out.append("\\t");
      break;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(u, sizeof u);
    }
  }
}

void appendValue(jsonWriter& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      w.null();
      break;
    case boost::json::kind::bool_:
      w.boolean(v.get_bool());
      break;
    case boost::json::kind::int64:
      w.number(v.get_int64());
      break;
    case boost::json::kind::uint64:
      // number() takes a signed value, which cannot hold anything above 9223372036854775807, so
      // the digits go through raw() instead.
      w.raw(std::to_string(v.get_uint64()));
      break;
    case boost::json::kind::double_:
      w.raw(boost::json::serialize(v));
      break;
    case boost::json::kind::string:
      w.string(v.get_string());
      break;
    case boost::json::kind::array:
      w.beginArray();
      for (const auto& e : v.get_array()) appendValue(w, e);
      w.endArray();
      break;
    case boost::json::kind::object:
      w.beginObject();
      for (const auto& m : v.get_object()) {
        w.key(m.key());
        appendValue(w, m.value());
      }
      w.endObject();
      break;
  }
}

}  // namespace

void jsonAppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t size = s.size();
  std::size_t i = 0;
  while (i < size) {
    // Plain bytes are appended as one block; the loop then handles a single escaped byte or
    // multibyte character before looking for the next run.
    std::size_t run = i;
    while (run < size && byteClass[bytes[run]] == plain) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == size) break;
    }
    const unsigned char c = bytes[i];
    if (byteClass[c] == escaped) {
      appendEscaped(out, c);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(size - i), &cp);
    // Only one byte is skipped after a decoding failure, so that a valid character right behind it
    // is still found. A three-byte character cut off after its second byte therefore yields two
    // replacement escapes.
    if (n < 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      // JavaScript reads these as line breaks inside string literals.
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.data() + i, static_cast<std::size_t>(n));
    }
    i += static_cast<std::size_t>(n);
  }
  out.push_back('"');
}

std::string jsonWrite(const boost::json::value& v, bool pretty) {
  std::string out;
  jsonWriter w(out, pretty);
  appendValue(w, v);
  return out;
}

void jsonWriter::beforeValue() {
  // A member's value stays on the line of its name and gets no comma, since key() has already
  // written the separator for the pair.
  if (AfterKey) {
    AfterKey = false;
    return;
  }
  if (Depth == 0) return;
  if (!First) Out.push_back(',');
  First = false;
  if (Pretty) {
    Out.push_back('\n');
    Out.append(static_cast<std::size_t>(Depth) * 2, ' ');
  }
}

void jsonWriter::open(char c) {
  beforeValue();
  Out.push_back(c);
  ++Depth;
  First = true;
}

void jsonWriter::close(char c) {
  --Depth;
  // An empty container still has First set here and stays {} or [] even in pretty form. Otherwise
  // the bracket goes on its own line, indented for the outer level, which is why Depth is lowered
  // first.
  if (Pretty && !First) {
    Out.push_back('\n');
    Out.append(static_cast<std::size_t>(Depth) * 2, ' ');
  }
  Out.push_back(c);
  // The container just closed is a value of the level around it.
  First = false;
}

// The name takes the member's separator: a second member b in compact form appends ,"b": and
// leaves AfterKey set for its value.
void jsonWriter::key(std::string_view name) {
  beforeValue();
  jsonAppendString(Out, name);
  Out.append(Pretty ? ": " : ":");
  AfterKey = true;
}

void jsonWriter::string(std::string_view s) {
  beforeValue();
  jsonAppendString(Out, s);
}

void jsonWriter::number(std::int64_t n) {
  beforeValue();
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  Out.append(buf, static_cast<std::size_t>(end - buf));
}

void jsonWriter::boolean(bool b) {
  beforeValue();
  Out.append(b ? "true" : "false");
}

void jsonWriter::null() {
  beforeValue();
  Out.append("null");
}

void jsonWriter::raw(std::string_view json) {
  beforeValue();
  Out.append(json);
}

void jsonWriter::stamp(const timeStamp& t) {
  beforeValue();
  // The text of a time stamp has nothing to escape.
  Out.push_back('"');
  appendRFC3339(Out, t);
  Out.push_back('"');
}
