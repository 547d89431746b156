#include "server/config/etcdregistry.h"

#include <charconv>
#include <utility>

#include "server/config/configjson.h"
#include "server/utils/json.h"

namespace {

constexpr std::string_view usersPart = "/users/";
constexpr std::string_view boardsPart = "/boards/";
constexpr std::string_view secretPart = "/secret";
constexpr std::string_view databasePart = "/database";

std::string boardValue(const configBoard& board) {
  std::string out;
  appendBoardRecord(out, board);
  return out;
}

std::string userValue(const configAdmin& admin) {
  std::string out;
  appendAdminRecord(out, admin);
  return out;
}

std::string secretValue(const std::string& secret) {
  std::string out;
  jsonAppendString(out, secret);
  return out;
}

std::string databaseValue(const std::optional<configInflux>& influx) {
  std::string out;
  appendInfluxRecord(out, influx);
  return out;
}

// The ID of a board key's last part: decimal from 0 to 65535 without leading zeros, as
// registryBoardKey writes it, so that one board has one key.
std::optional<std::uint16_t> boardIdOf(std::string_view text) {
  unsigned id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || id > 65535 ||
      (text.size() > 1 && text.front() == '0'))
    return std::nullopt;
  return static_cast<std::uint16_t>(id);
}

// A record's value decoded the way config.json's member would be, into a record of its own.
errorValue decodeRecord(std::string_view wrapperStart, std::string_view value,
                        std::string_view wrapperEnd, configMain& out) {
  std::string text;
  text.reserve(wrapperStart.size() + value.size() + wrapperEnd.size());
  text.append(wrapperStart).append(value).append(wrapperEnd);
  return decodeConfig(out, text);
}

errorValue recordError(std::string_view key, const std::string& err) {
  return "unreadable record " + std::string(key) + ": " + err;
}

void addWrite(registryTxn& txn, const std::string& key, std::optional<std::string> value,
              const std::map<std::string, std::int64_t>& revisions) {
  auto it = revisions.find(key);
  txn.Compares.push_back({key, it == revisions.end() ? 0 : it->second});
  txn.Writes.push_back({key, std::move(value)});
}

}  // namespace

std::string registryUserKey(std::string_view prefix, std::string_view name) {
  return std::string(prefix).append(usersPart).append(name);
}

std::string registryBoardKey(std::string_view prefix, std::uint16_t id) {
  return std::string(prefix).append(boardsPart).append(std::to_string(id));
}

std::string registrySecretKey(std::string_view prefix) {
  return std::string(prefix).append(secretPart);
}

std::string registryDatabaseKey(std::string_view prefix) {
  return std::string(prefix).append(databasePart);
}

std::map<std::string, std::string> registryToKeys(const configMain& c, std::string_view prefix) {
  std::map<std::string, std::string> keys;
  for (const auto& [name, admin] : c.Admins)
    keys.emplace(registryUserKey(prefix, name), userValue(admin));
  for (const auto& [id, board] : c.Boards) {
    if (board) keys.emplace(registryBoardKey(prefix, id), boardValue(*board));
  }
  keys.emplace(registrySecretKey(prefix), secretValue(c.Secret));
  if (c.Influx) keys.emplace(registryDatabaseKey(prefix), databaseValue(c.Influx));
  return keys;
}

errorValue registryEditOf(std::string_view prefix, const etcdWatchEvent& event, registryEdit& out) {
  registryEdit edit;
  edit.Deleted = event.Deleted;
  std::string_view key = event.Kv.Key;
  const std::string_view value = event.Kv.Value;
  if (key.substr(0, prefix.size()) != prefix) {
    out = std::move(edit);
    return std::nullopt;
  }
  key.remove_prefix(prefix.size());
  errorValue err;
  if (key.substr(0, usersPart.size()) == usersPart) {
    edit.Kind = registryEdit::kind::user;
    edit.User = std::string(key.substr(usersPart.size()));
    if (edit.User.empty()) return recordError(event.Kv.Key, "an account without a name");
    if (!edit.Deleted) {
      std::string start = "{\"admins\":{";
      jsonAppendString(start, edit.User);
      start += ':';
      err = decodeRecord(start, value, "}}", edit.Record);
      if (!err && !edit.Record.Admins.contains(edit.User)) err = "no account in the value";
    }
  } else if (key.substr(0, boardsPart.size()) == boardsPart) {
    edit.Kind = registryEdit::kind::board;
    std::optional<std::uint16_t> id = boardIdOf(key.substr(boardsPart.size()));
    if (!id) return recordError(event.Kv.Key, "not a board ID");
    edit.Board = *id;
    if (!edit.Deleted) {
      err = decodeRecord("{\"boards\":{\"" + std::to_string(*id) + "\":", value, "}}", edit.Record);
      auto it = edit.Record.Boards.find(*id);
      if (!err && (it == edit.Record.Boards.end() || !it->second)) err = "no board in the value";
      // The key names the board: a value that says otherwise is not taken as another board.
      if (!err && it->second->ID != *id)
        err = "the value's ID is " + std::to_string(it->second->ID);
    }
  } else if (key == secretPart) {
    edit.Kind = registryEdit::kind::secret;
    if (!edit.Deleted) {
      edit.Record.Secret.clear();
      err = decodeRecord("{\"secret\":", value, "}", edit.Record);
    }
  } else if (key == databasePart) {
    edit.Kind = registryEdit::kind::database;
    if (!edit.Deleted) err = decodeRecord("{\"influx\":", value, "}", edit.Record);
  }
  if (err) return recordError(event.Kv.Key, *err);
  out = std::move(edit);
  return std::nullopt;
}

errorValue registryFromKeys(configMain& c, std::string_view prefix,
                            const std::vector<etcdKeyValue>& kvs) {
  errorValue first;
  for (const etcdKeyValue& kv : kvs) {
    registryEdit edit;
    if (errorValue err = registryEditOf(prefix, etcdWatchEvent{false, kv}, edit)) {
      if (!first) first = err;
      continue;
    }
    switch (edit.Kind) {
      case registryEdit::kind::user:
        c.Admins.insert_or_assign(edit.User, edit.Record.Admins.at(edit.User));
        break;
      case registryEdit::kind::board:
        c.Boards.insert_or_assign(edit.Board, edit.Record.Boards.at(edit.Board));
        break;
      case registryEdit::kind::secret:
        c.Secret = edit.Record.Secret;
        break;
      case registryEdit::kind::database:
        c.Influx = edit.Record.Influx;
        break;
      case registryEdit::kind::none:
        break;
    }
  }
  return first;
}

bool sameRegistration(const configBoard& a, const configBoard& b) {
  return a.ID == b.ID && a.KEY == b.KEY && a.KEY16 == b.KEY16 && a.Sealed == b.Sealed;
}

registryTxn diffRegistries(const configMain& before, const configMain& after,
                           std::string_view prefix,
                           const std::map<std::string, std::int64_t>& revisions) {
  registryTxn txn;
  for (const auto& [name, admin] : after.Admins) {
    auto it = before.Admins.find(name);
    if (it == before.Admins.end() || !(it->second == admin))
      addWrite(txn, registryUserKey(prefix, name), userValue(admin), revisions);
  }
  for (const auto& [name, admin] : before.Admins) {
    if (!after.Admins.contains(name))
      addWrite(txn, registryUserKey(prefix, name), std::nullopt, revisions);
  }
  for (const auto& [id, board] : after.Boards) {
    if (!board) continue;
    auto it = before.Boards.find(id);
    if (it == before.Boards.end() || !it->second || !sameRegistration(*it->second, *board))
      addWrite(txn, registryBoardKey(prefix, id), boardValue(*board), revisions);
  }
  for (const auto& [id, board] : before.Boards) {
    auto it = after.Boards.find(id);
    if (board && (it == after.Boards.end() || !it->second))
      addWrite(txn, registryBoardKey(prefix, id), std::nullopt, revisions);
  }
  if (before.Secret != after.Secret)
    addWrite(txn, registrySecretKey(prefix), secretValue(after.Secret), revisions);
  if (before.Influx != after.Influx) {
    addWrite(txn, registryDatabaseKey(prefix),
             after.Influx ? std::optional<std::string>(databaseValue(after.Influx)) : std::nullopt,
             revisions);
  }
  return txn;
}

std::vector<registryTxn> splitTxn(const registryTxn& txn, std::size_t maxOps,
                                  std::size_t maxBytes) {
  std::vector<registryTxn> parts;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < txn.Writes.size(); ++i) {
    const etcdWrite& write = txn.Writes[i];
    // Base64 makes four bytes of three, and the compare names the key again.
    const std::size_t size =
        (2 * write.Key.size() + (write.Value ? write.Value->size() : 0)) * 4 / 3 + 64;
    if (parts.empty() || parts.back().Writes.size() >= maxOps ||
        (!parts.back().Writes.empty() && bytes + size > maxBytes)) {
      parts.emplace_back();
      bytes = 0;
    }
    parts.back().Writes.push_back(write);
    if (i < txn.Compares.size()) parts.back().Compares.push_back(txn.Compares[i]);
    bytes += size;
  }
  return parts;
}
