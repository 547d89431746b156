#include "server/utils/json.h"

#include <utf8proc.h>

#include <boost/json/serialize.hpp>

namespace {

void appendValue(std::string& out, const boost::json::value& v, bool pretty, int depth);

void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void appendValue(std::string& out, const boost::json::value& v, bool pretty, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.append("null");
      break;
    case boost::json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      break;
    case boost::json::kind::int64:
      out.append(std::to_string(v.get_int64()));
      break;
    case boost::json::kind::uint64:
      out.append(std::to_string(v.get_uint64()));
      break;
    case boost::json::kind::double_:
      out.append(boost::json::serialize(v));
      break;
    case boost::json::kind::string:
      jsonAppendString(out, v.get_string());
      break;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, depth + 1);
        appendValue(out, e, pretty, depth + 1);
      }
      if (pretty && !a.empty()) newline(out, depth);
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      out.push_back('{');
      bool first = true;
      for (const auto& m : o) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, depth + 1);
        jsonAppendString(out, m.key());
        out.push_back(':');
        if (pretty) out.push_back(' ');
        appendValue(out, m.value(), pretty, depth + 1);
      }
      if (pretty && !o.empty()) newline(out, depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

void jsonAppendString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          // < > & are escaped so that the text is safe inside HTML.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out.append("\\u00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n < 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      // JavaScript reads these as line breaks inside string literals.
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
    }
    i += static_cast<std::size_t>(n);
  }
  out.push_back('"');
}

std::string jsonWrite(const boost::json::value& v, bool pretty) {
  std::string out;
  appendValue(out, v, pretty, 0);
  return out;
}
