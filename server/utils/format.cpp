/*
 * Fills a message template in one left-to-right pass, in which each placeholder other than %%
 * takes the next argument and the argument's stored type, not its verb, picks the rendering,
 * except that x turns texts and integers into hex.
 */
#include "server/utils/format.h"

#include <charconv>

#include "server/utils/text.h"

namespace {

template <class T>
void appendNumber(std::string& out, T v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion cannot
  // run out of room and res.ec needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendArg(std::string& out, char verb, const fmtArg& arg) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) {
          if (verb == 'x')
            appendHex(out, fmtBytes(v).data);
          else
            out.append(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<V, fmtBytes>) {
          appendHex(out, v.data);
        } else {
          // A negative number keeps its sign in hex: -255 becomes -ff, not a two's complement
          // pattern.
          if (verb == 'x') {
            char buf[24];
            auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
            out.append(buf, res.ptr);
          } else {
            appendNumber(out, v);
          }
        }
      },
      arg.value);
}

}  // namespace

std::string formatMessage(std::string_view format, std::initializer_list<fmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A per-cent sign at the very end has no verb to read, so it is copied as ordinary text.
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next == args.end()) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    appendArg(out, verb, *next++);
  }
  return out;
}
