#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

/// A byte sequence for the %x placeholder.
struct fmtBytes {
  std::span<const std::uint8_t> data;
  explicit fmtBytes(std::span<const std::uint8_t> d) : data(d) {}
  explicit fmtBytes(std::string_view s)
      : data(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) {}
};

/// One argument of a message format: a text, a signed or unsigned integer, a truth value or bytes.
struct fmtArg {
  std::variant<std::string_view, std::int64_t, std::uint64_t, bool, fmtBytes> value;

  fmtArg(std::string_view s) : value(s) {}
  fmtArg(const std::string& s) : value(std::string_view(s)) {}
  fmtArg(const char* s) : value(std::string_view(s)) {}
  fmtArg(bool b) : value(b) {}
  fmtArg(fmtBytes b) : value(b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) fmtArg(T v)
      : value(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) fmtArg(T v) : value(static_cast<std::uint64_t>(v)) {}
};

/// Fills a printf-style message: %s and %v insert a text (or a number), %d a decimal integer,
/// %x bytes (or a text's bytes) as lower-case hex without separators, %t true or false, %% a
/// per-cent sign. Arguments are taken in order; an argument's own text is never read as a format.
/// A placeholder without an argument is written as %!verb(MISSING); surplus arguments are ignored.
std::string formatMessage(std::string_view format, std::initializer_list<fmtArg> args);
