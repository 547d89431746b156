#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <utf8proc.h>
#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "server/config/configjson.h"
#include "server/utils/encoding.h"
#include "server/utils/json.h"
#include "server/utils/text.h"

namespace json = boost::json;

namespace {

// The base64 alphabet holds nothing that JSON would have to escape, so the text goes between the
// quotes directly. decodeBytes reads both forms back.
void appendBytes(std::string& out, const byteField& bytes) {
  if (!bytes) {
    out += "null";
    return;
  }
  out += '"';
  out += base64Encode(*bytes);
  out += '"';
}

}  // namespace

void appendAdminRecord(std::string& out, const configAdmin& admin) {
  out += "{\"user\":";
  jsonAppendString(out, admin.Username);
  out += ",\"hash\":";
  appendBytes(out, admin.Hash);
  out += '}';
}

void appendBoardRecord(std::string& out, const configBoard& board) {
  appendBoardRecord(out, board, board.LastSeen);
}

void appendBoardRecord(std::string& out, const configBoard& board, timeStamp lastSeen) {
  out += "{\"ID\":";
  out += std::to_string(board.ID);
  out += ",\"KEY\":";
  appendBytes(out, board.KEY);
  out += ",\"KEY16\":";
  jsonAppendString(out, board.KEY16);
  out += ",\"LastSeen\":";
  jsonAppendString(out, formatRFC3339(lastSeen));
  // Only when set, so that a file of plain boards is written as it was before the setting.
  if (board.Sealed) out += ",\"Sealed\":true";
  out += '}';
}

void appendInfluxRecord(std::string& out, const std::optional<configInflux>& influx) {
  if (!influx) {
    out += "null";
    return;
  }
  out += "{\"domain\":";
  jsonAppendString(out, influx->Domain);
  out += ",\"database\":";
  jsonAppendString(out, influx->Database);
  out += ",\"username\":";
  jsonAppendString(out, influx->Username);
  out += ",\"password\":";
  jsonAppendString(out, influx->Password);
  out += '}';
}

namespace {

// The board's name as a number whose order is the text order of its decimal digits: the digits
// from the top byte down, then zeros, which sort before any digit. Sorting 65 536 names as
// strings took half of encoding the file (42 ms).
std::uint64_t textOrderKey(std::uint16_t id) {
  char digits[5];
  int n = 0;
  for (unsigned v = id;; v /= 10) {
    digits[n++] = static_cast<char>('0' + v % 10);
    if (v < 10) break;
  }
  std::uint64_t key = 0;
  for (int i = 0; i < 8; ++i)
    key = (key << 8) | (i < n ? static_cast<unsigned char>(digits[n - 1 - i]) : 0U);
  return key;
}

}  // namespace

std::string encodeConfig(const configMain& c) {
  return encodeConfig(snapshotOf(c));
}

std::string encodeConfig(const configSnapshot& c) {
  std::string out;
  out.reserve(256 + 160 * c.Admins.size() + 200 * c.Boards.size());
  out += "{\"admins\":{";
  bool first = true;
  for (const auto& [name, admin] : c.Admins) {
    if (!first) out += ',';
    first = false;
    jsonAppendString(out, name);
    out += ':';
    appendAdminRecord(out, admin);
  }

  // Names are ordered as text, so "10" precedes "9".
  std::vector<std::pair<std::uint64_t, std::size_t>> boards;
  boards.reserve(c.Boards.size());
  for (std::size_t i = 0; i < c.Boards.size(); ++i)
    boards.emplace_back(textOrderKey(c.Boards[i].Name), i);
  std::sort(boards.begin(), boards.end());
  out += "},\"boards\":{";
  first = true;
  for (const auto& [order, index] : boards) {
    const configBoard& board = *c.Boards[index].Record;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += std::to_string(c.Boards[index].Name);
    out += "\":";
    appendBoardRecord(out, board, c.Boards[index].LastSeen);
  }

  out += "},\"secret\":";
  jsonAppendString(out, c.Secret);
  out += ",\"influx\":";
  appendInfluxRecord(out, c.Influx);
  out += '}';
  return out;
}

namespace {

// Simple case folding per code point, so that for instance the Kelvin sign matches "k" and the
// long s matches "s", as a case-blind match of member names is expected to.
bool foldedEqual(std::string_view name, std::string_view key) {
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(name.size());
  std::size_t k = 0;
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // The second test catches a name longer than the key; the return after the loop catches a
    // shorter one.
    if (n <= 0 || k >= key.size()) return false;
    // Both steps are needed: the long s becomes "s" only by way of "S", while the Kelvin sign has
    // no other upper case and becomes "k" in the lowering. Each code point is compared with one
    // byte of key, so keys must be plain ASCII.
    utf8proc_int32_t folded = utf8proc_tolower(utf8proc_toupper(cp));
    auto want = static_cast<unsigned char>(key[k]);
    if (folded != utf8proc_tolower(want)) return false;
    p += n;
    left -= n;
    ++k;
  }
  return k == key.size();
}

// The index of the key that a member name selects: an exact match first, then a case-blind one.
template <std::size_t N>
int matchMember(std::string_view name, const std::array<std::string_view, N>& keys) {
  // The result is the case number in the caller's switch, so a keys array and its cases must keep
  // the same order. The -1 for an unknown name matches no case, which is how unknown members are
  // skipped.
  for (std::size_t i = 0; i < N; ++i) {
    if (name == keys[i]) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (foldedEqual(name, keys[i])) return static_cast<int>(i);
  }
  return -1;
}

// Numbers are shown with their value, but strings only by their kind, so a password or hash of the
// wrong type elsewhere does not bring text into the message.
std::string describe(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number " + json::serialize(v);
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// A board ID of 70000 gives "cannot decode number 70000 into field configBoard.ID of type uint16".
errorValue typeError(const json::value& v, std::string_view field, std::string_view type) {
  std::string text = "cannot decode ";
  text += describe(v);
  text += " into field ";
  text += field;
  text += " of type ";
  text += type;
  return text;
}

// A null empties the text, whereas a member that is missing never gets here and leaves it as it
// was.
errorValue decodeText(const json::value& v, std::string& out, std::string_view field) {
  if (v.is_null()) {
    out.clear();
  } else if (v.is_string()) {
    out = std::string(v.get_string());
  } else {
    return typeError(v, field, "string");
  }
  return std::nullopt;
}

errorValue decodeBytes(const json::value& v, byteField& out, std::string_view field) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return typeError(v, field, "bytes");
  // Decoded into a local first, so malformed input leaves out untouched.
  auto bytes = base64Decode(v.get_string());
  if (!bytes) return "cannot decode malformed base64 into field " + std::string(field);
  out = std::move(*bytes);
  return std::nullopt;
}

// Only integers: a fraction or exponent form is refused even when its value is whole.
errorValue decodeID(const json::value& v, std::uint16_t& out, std::string_view field) {
  if (v.is_null()) {
    out = 0;
    return std::nullopt;
  }
  // The parser yields int64 for any integer that fits one, so the uint64 kind is always too large
  // here. 65535 passes; 65536, -1 and 7.0, which is parsed as a double, are refused.
  if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= 65535) {
    out = static_cast<std::uint16_t>(v.get_int64());
    return std::nullopt;
  }
  return typeError(v, field, "uint16");
}

errorValue decodeBool(const json::value& v, bool& out, std::string_view field) {
  if (v.is_null()) {
    out = false;
  } else if (v.is_bool()) {
    out = v.get_bool();
  } else {
    return typeError(v, field, "bool");
  }
  return std::nullopt;
}

errorValue decodeTime(const json::value& v, timeStamp& out, std::string_view field) {
  if (v.is_null()) {
    out = zeroTime;
    return std::nullopt;
  }
  if (!v.is_string()) return typeError(v, field, "date-time");
  auto t = parseRFC3339(v.get_string());
  if (!t) {
    std::string text = "cannot decode malformed date-time ";
    jsonAppendString(text, v.get_string());
    return text + " into field " + std::string(field);
  }
  out = *t;
  return std::nullopt;
}

errorValue decodeAdmin(const json::object& o, configAdmin& a) {
  static constexpr std::array<std::string_view, 2> keys{"user", "hash"};
  // Names that differ only in case, such as "user" and "USER", are separate members that select
  // the same field, and the later one wins.
  for (const auto& m : o) {
    errorValue err;
    switch (matchMember(m.key(), keys)) {
      case 0:
        err = decodeText(m.value(), a.Username, "configAdmin.user");
        break;
      case 1:
        err = decodeBytes(m.value(), a.Hash, "configAdmin.hash");
        break;
    }
    if (err) return err;
  }
  return std::nullopt;
}

errorValue decodeBoard(const json::object& o, configBoard& b) {
  static constexpr std::array<std::string_view, 5> keys{"ID", "KEY", "KEY16", "LastSeen", "Sealed"};
  for (const auto& m : o) {
    errorValue err;
    switch (matchMember(m.key(), keys)) {
      case 0:
        err = decodeID(m.value(), b.ID, "configBoard.ID");
        break;
      case 1:
        err = decodeBytes(m.value(), b.KEY, "configBoard.KEY");
        break;
      case 2:
        err = decodeText(m.value(), b.KEY16, "configBoard.KEY16");
        break;
      case 3:
        err = decodeTime(m.value(), b.LastSeen, "configBoard.LastSeen");
        break;
      case 4:
        err = decodeBool(m.value(), b.Sealed, "configBoard.Sealed");
        break;
    }
    if (err) return err;
  }
  return std::nullopt;
}

errorValue decodeInflux(const json::object& o, configInflux& i) {
  static constexpr std::array<std::string_view, 4> keys{"domain", "database", "username",
                                                        "password"};
  for (const auto& m : o) {
    errorValue err;
    switch (matchMember(m.key(), keys)) {
      case 0:
        err = decodeText(m.value(), i.Domain, "configInflux.domain");
        break;
      case 1:
        err = decodeText(m.value(), i.Database, "configInflux.database");
        break;
      case 2:
        err = decodeText(m.value(), i.Username, "configInflux.username");
        break;
      case 3:
        err = decodeText(m.value(), i.Password, "configInflux.password");
        break;
    }
    if (err) return err;
  }
  return std::nullopt;
}

// The writer never produces a null map or a null entry; a hand-edited one adds nothing rather
// than wiping what is there.
errorValue decodeAdmins(const json::value& v, configMain& c) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return typeError(v, "configMain.admins", "map of configAdmin");
  // Entries are merged into the map: one with a known name replaces that account whole, and
  // accounts not named stay. An error in the third entry leaves the first two applied.
  for (const auto& entry : v.get_object()) {
    if (entry.value().is_null()) continue;
    if (!entry.value().is_object())
      return typeError(entry.value(), "configMain.admins", "configAdmin");
    // An entry with a problem in it is not applied at all.
    configAdmin admin;
    if (auto err = decodeAdmin(entry.value().get_object(), admin)) return err;
    c.Admins.insert_or_assign(std::string(entry.key()), std::move(admin));
  }
  return std::nullopt;
}

errorValue decodeBoards(const json::value& v, configMain& c) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return typeError(v, "configMain.boards", "map of configBoard");
  for (const auto& entry : v.get_object()) {
    // Leading zeros are accepted: "007" is board 7.
    auto id = parseUint16(entry.key());
    // Checked before the null test, so a bad board name is an error even when its value is null.
    if (!id) {
      std::string text = "cannot decode board name ";
      jsonAppendString(text, entry.key());
      return text + " into field configMain.boards of type uint16";
    }
    if (entry.value().is_null()) continue;
    if (!entry.value().is_object())
      return typeError(entry.value(), "configMain.boards", "configBoard");
    // A new record takes the place of the old one instead of being written into it, so whoever
    // still holds the old pointer sees no change. With both "7" and "007" present, the later entry
    // wins.
    auto board = std::make_shared<configBoard>();
    if (auto err = decodeBoard(entry.value().get_object(), *board)) return err;
    c.Boards.insert_or_assign(*id, std::move(board));
  }
  return std::nullopt;
}

}  // namespace

// On a syntax error c is untouched, because nothing is applied until the whole text has been
// parsed. On a later error c keeps what came before it; loadConfig relies on this when it decodes
// the same text twice and expects the same entries.
errorValue decodeConfig(configMain& c, std::string_view text) {
  json::parse_options options;
  // Raw bytes that are not UTF-8 are kept (the writer turns them into U+FFFD) rather than losing
  // the whole file over one hand-edited string.
  options.allow_invalid_utf8 = true;
  json::stream_parser parser({}, options);
  boost::system::error_code ec;
  std::size_t used = parser.write(text.data(), text.size(), ec);
  // finish reports text that ends too early, an empty file included, which write alone accepts as
  // a beginning.
  if (!ec) parser.finish(ec);
  if (ec) {
    return "syntax error at offset " + std::to_string(used) + ": " + ec.message();
  }
  json::value root = parser.release();

  // A bare null is valid and changes nothing.
  if (root.is_null()) return std::nullopt;
  if (!root.is_object()) {
    return "cannot decode " + describe(root) + " into value of type configMain";
  }
  static constexpr std::array<std::string_view, 4> keys{"admins", "boards", "secret", "influx"};
  for (const auto& m : root.get_object()) {
    const json::value& v = m.value();
    errorValue err;
    switch (matchMember(m.key(), keys)) {
      case 0:
        err = decodeAdmins(v, c);
        break;
      case 1:
        err = decodeBoards(v, c);
        break;
      case 2:
        // A null secret keeps the current one, unlike a null influx, which removes the database.
        if (v.is_string()) {
          c.Secret = std::string(v.get_string());
        } else if (!v.is_null()) {
          err = typeError(v, "configMain.secret", "string");
        }
        break;
      case 3:
        if (v.is_null()) {
          c.Influx.reset();
        } else if (v.is_object()) {
          // Starts empty rather than from c.Influx, so fields left out do not carry over from the
          // earlier database, and a faulty entry leaves that one in force.
          configInflux influx;
          err = decodeInflux(v.get_object(), influx);
          if (!err) c.Influx = std::move(influx);
        } else {
          err = typeError(v, "configMain.influx", "configInflux");
        }
        break;
    }
    if (err) return err;
  }
  return std::nullopt;
}
