#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <utf8proc.h>

#include "server/interface/admin_form.h"
#include "server/interface/handlers.h"
#include "server/server/eventlog.h"
#include "server/utils/console.h"
#include "server/utils/encoding.h"
#include "server/utils/json.h"
#include "server/utils/offload.h"
#include "server/utils/random.h"

namespace asio = boost::asio;

std::optional<std::string> adminUsername(std::string_view text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t used = utf8proc_iterate(bytes, left, &cp);
    if (used <= 0) return std::nullopt;
    bytes += used;
    left -= used;
    utf8proc_int32_t lower = utf8proc_tolower(cp);
    bool allowed = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '_';
    if (!allowed) return std::nullopt;
    out.push_back(static_cast<char>(lower));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::uint16_t> parseUint16(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> parseHexKey(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return hexDecode(text);
}

userConfig genConfig() {
  userConfig view;
  view.Admins.reserve(config.Admins.size());
  for (const auto& [name, account] : config.Admins) view.Admins.push_back(name);
  view.Boards.reserve(config.Boards.size());
  for (const auto& [id, board] : config.Boards) view.Boards.push_back(*board);
  return view;
}

std::string userConfigJson(const userConfig& view, bool pretty) {
  std::string out;
  // A board with a 256-bit key takes some 180 bytes: one allocation for the usual view.
  out.reserve(view.Boards.size() * 192 + view.Admins.size() * 32 + 64);
  jsonWriter w(out, pretty);
  w.beginObject();
  w.key("admins");
  w.beginArray();
  for (const auto& name : view.Admins) w.string(name);
  w.endArray();
  w.key("boards");
  w.beginArray();
  for (const auto& board : view.Boards) {
    w.beginObject();
    w.key("ID");
    w.number(board.ID);
    w.key("KEY");
    if (board.KEY)
      w.string(base64Encode(*board.KEY));
    else
      w.null();
    w.key("KEY16");
    w.string(board.KEY16);
    w.key("LastSeen");
    w.stamp(board.LastSeen);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return out;
}

namespace {

constexpr const char* invalidUsername = "Invalid username. Allowed symbols: a-z 0-9 _";
constexpr const char* otherPassword = "Can't change other user passwords";
constexpr const char* saveFailed = "Failed to save config";

// newPassword's failure travels as an exception across the pool and back.
asio::awaitable<byteField> hashOnPool(std::string name, std::string password, errorValue& failure) {
  auto hash = [name = std::move(name), password = std::move(password)]() -> byteField {
    configAdmin account{name, std::nullopt};
    if (errorValue err = newPassword(account, password)) throw std::runtime_error(*err);
    return account.Hash;
  };
  try {
    co_return co_await offload(passwordPool(), std::move(hash));
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  co_return std::nullopt;
}

bool sessionIs(webContext& ctx, const std::string& name) {
  auto username = sessionUsername(lookupSession(ctx));
  return username && *username == name;
}

// Writes a change just made in memory to the file. When that fails, undo puts memory back as the
// file still has it and the client hears 500, so a lost change is never reported as done. The
// caller holds stateLock.
template <class Undo>
bool savedOrUndone(webContext& ctx, Undo undo) {
  if (!saveConfig()) return true;
  undo();
  ctx.text(500, saveFailed);
  return false;
}

void answerView(webContext& ctx, const userConfig& view) {
  ctx.jsonText(200, userConfigJson(view, ctx.wantsPrettyJson()));
}

}  // namespace

asio::awaitable<void> postUser(webContext& ctx) {
  auto name = adminUsername(ctx.formValue("username"));
  if (!name) {
    ctx.text(406, invalidUsername);
    co_return;
  }
  std::string password = ctx.formValue("password");
  bool own = sessionIs(ctx, *name);

  if (password.empty()) {
    userConfig view;
    {
      std::lock_guard lock(stateLock);
      if (!config.Admins.contains(*name)) {
        ctx.text(406, "No password");
        co_return;
      }
      if (!savedOrUndone(ctx, [] {})) co_return;
      view = genConfig();
    }
    answerView(ctx, view);
    co_return;
  }

  {
    std::lock_guard lock(stateLock);
    if (config.Admins.contains(*name) && !own) {
      ctx.text(406, otherPassword);
      co_return;
    }
  }

  // bcrypt takes about a second at full cost: it runs on its own pool, without the lock, and
  // the checks are made again once the lock is back.
  errorValue failure;
  auto hashing = hashOnPool(*name, password, failure);
  auto hash = co_await std::move(hashing);
  if (!hash) {
    consoleError("Failed hash password %s\n", failure.value_or("no hash"));
    ctx.text(406, "Failed to hash");
    co_return;
  }

  userConfig view;
  {
    std::lock_guard lock(stateLock);
    auto it = config.Admins.find(*name);
    std::optional<configAdmin> previous;
    if (it != config.Admins.end()) {
      if (!own) {
        ctx.text(406, otherPassword);
        co_return;
      }
      previous = it->second;
      it->second.Hash = hash;
    } else {
      config.Admins.emplace(*name, configAdmin{*name, hash});
    }
    auto undo = [&] {
      if (previous)
        config.Admins[*name] = *previous;
      else
        config.Admins.erase(*name);
    };
    if (!savedOrUndone(ctx, undo)) co_return;
    view = genConfig();
  }
  answerView(ctx, view);
}

asio::awaitable<void> postBoard(webContext& ctx) {
  auto id = parseUint16(ctx.formValue("id"));
  if (!id) {
    ctx.text(406, "Invalid ID");
    co_return;
  }
  auto keysize = parseUint16(ctx.formValue("keysize"));
  if (!keysize || (*keysize != 128 && *keysize != 192 && *keysize != 256)) {
    ctx.text(406, "Invalid key size");
    co_return;
  }
  auto key = parseHexKey(ctx.formValue("key"));
  if (!key) {
    ctx.text(406, "Key is not base 16");
    co_return;
  }
  std::size_t keyBytes = *keysize / 8;
  if (!key->empty() && key->size() != keyBytes) {
    ctx.text(406, "Key does not match key size");
    co_return;
  }

  userConfig view;
  {
    std::lock_guard lock(stateLock);
    auto it = config.Boards.find(*id);
    if (it == config.Boards.end()) {
      std::string bytes = *key;
      if (bytes.empty()) {
        std::vector<std::uint8_t> fresh(keyBytes, 0);
        errCheck(randomBytes(fresh), "Failed generate random key");
        bytes.assign(fresh.begin(), fresh.end());
      }
      auto board = std::make_shared<configBoard>();
      board->ID = *id;
      board->KEY16 = hexEncode(bytes);
      board->KEY = std::move(bytes);
      board->LastSeen = localAt(0);
      config.Boards.emplace(*id, std::move(board));
      if (!savedOrUndone(ctx, [&] { config.Boards.erase(*id); })) co_return;
    } else {
      configBoard& board = *it->second;
      byteField previousKey = board.KEY;
      std::string previousKey16 = board.KEY16;
      if (!key->empty()) {
        board.KEY16 = hexEncode(*key);
        board.KEY = *key;
      }
      auto undo = [&] {
        board.KEY = std::move(previousKey);
        board.KEY16 = std::move(previousKey16);
      };
      if (!savedOrUndone(ctx, undo)) co_return;
    }
    view = genConfig();
  }
  answerView(ctx, view);
}

asio::awaitable<void> deleteUser(webContext& ctx) {
  std::string name = ctx.param("name");
  if (sessionIs(ctx, name)) {
    ctx.text(406, "Can't delete yourself");
    co_return;
  }
  userConfig view;
  {
    std::lock_guard lock(stateLock);
    auto it = config.Admins.find(name);
    if (it == config.Admins.end()) {
      ctx.text(404, "Not found");
      co_return;
    }
    configAdmin removed = std::move(it->second);
    config.Admins.erase(it);
    if (!savedOrUndone(ctx, [&] { config.Admins.emplace(name, std::move(removed)); })) co_return;
    view = genConfig();
  }
  answerView(ctx, view);
}

asio::awaitable<void> deleteBoard(webContext& ctx) {
  auto id = parseUint16(ctx.param("id"));
  if (!id) {
    ctx.text(406, "Invalid ID");
    co_return;
  }
  userConfig view;
  {
    std::lock_guard lock(stateLock);
    auto it = config.Boards.find(*id);
    if (it == config.Boards.end()) {
      ctx.text(404, "Not found");
      co_return;
    }
    std::shared_ptr<configBoard> removed = std::move(it->second);
    config.Boards.erase(it);
    if (!savedOrUndone(ctx, [&] { config.Boards.emplace(*id, std::move(removed)); })) co_return;
    view = genConfig();
  }
  answerView(ctx, view);
}

namespace {

// The administration page polls the two views, which mostly have not changed since the last
// answer: comparing the state with the copy answered last costs a fraction of copying it again,
// and far less than writing its text. Each network thread keeps its own copy, so the handlers
// share nothing beyond stateLock; the copy is only touched between two suspensions.
template <class State>
struct answeredCopy {
  State Copy;
  bool Valid = false;
  std::string Text[2];  // compact, pretty; empty until written

  // Takes a fresh copy unless current says the kept one still matches; the caller holds
  // stateLock.
  template <class IsCurrent, class Take>
  void refresh(IsCurrent current, Take take) {
    if (Valid && current(Copy)) return;
    Copy = take();
    Valid = true;
    Text[0].clear();
    Text[1].clear();
  }
};

// Takes stateLock for a check of a few microseconds. Under a steady poll the network threads
// queue on it, and sleeping in the kernel and waking again cost them more than the check:
// a waiter first tries for a little while before it sleeps.
std::mutex& stateLockBriefly() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (stateLock.try_lock()) return stateLock;
    __builtin_ia32_pause();
  }
  stateLock.lock();
  return stateLock;
}

// The caller holds stateLock.
bool viewIsCurrent(const userConfig& view) {
  if (view.Admins.size() != config.Admins.size() || view.Boards.size() != config.Boards.size())
    return false;
  auto name = view.Admins.begin();
  for (const auto& [key, account] : config.Admins) {
    if (*name++ != key) return false;
  }
  auto board = view.Boards.begin();
  for (const auto& [id, entry] : config.Boards) {
    if (!(*board++ == *entry)) return false;
  }
  return true;
}

// The caller holds stateLock. The newest entry comes first, so a new entry shows at once.
bool logsAreCurrent(const std::deque<serverLog>& logs) {
  return std::equal(logs.begin(), logs.end(), serverLogs.begin(), serverLogs.end(),
                    [](const serverLog& a, const serverLog& b) {
                      return a.ID == b.ID && a.Stamp == b.Stamp && a.Log == b.Log;
                    });
}

}  // namespace

asio::awaitable<void> serveLogs(webContext& ctx) {
  thread_local answeredCopy<std::deque<serverLog>> last;
  {
    std::lock_guard lock(stateLockBriefly(), std::adopt_lock);
    last.refresh(logsAreCurrent, [] { return serverLogs; });
  }
  const bool pretty = ctx.wantsPrettyJson();
  std::string& text = last.Text[pretty];
  if (text.empty()) text = serverLogsJson(last.Copy, pretty);
  ctx.jsonTagged(text);
  co_return;
}

asio::awaitable<void> serveConfig(webContext& ctx) {
  thread_local answeredCopy<userConfig> last;
  {
    std::lock_guard lock(stateLockBriefly(), std::adopt_lock);
    last.refresh(viewIsCurrent, genConfig);
  }
  const bool pretty = ctx.wantsPrettyJson();
  std::string& text = last.Text[pretty];
  if (text.empty()) text = userConfigJson(last.Copy, pretty);
  ctx.jsonTagged(text);
  co_return;
}
