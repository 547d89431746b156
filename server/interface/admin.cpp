#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <utf8proc.h>

#include "server/interface/admin.h"

#include "server/config/password.h"
#include "server/interface/login.h"
#include "server/interface/passwordqueue.h"
#include "server/server/eventlog.h"
#include "server/server/framecounters.h"
#include "server/utils/console.h"
#include "server/utils/encoding.h"
#include "server/utils/json.h"
#include "server/utils/listener.h"
#include "server/utils/random.h"
#include "server/utils/text.h"
#include "server/utils/viewcache.h"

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
    w.key("Sealed");
    w.boolean(board.Sealed);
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

// newPassword's failure travels as an exception across the pool and back. The hashing is a
// logged-in administrator's: it goes in the trusted lane, ahead of any flood of logins.
asio::awaitable<byteField> hashOnPool(passwordOwner owner, std::string name, std::string password,
                                      errorValue& failure) {
  auto hash = [name = std::move(name), password = std::move(password)]() -> byteField {
    configAdmin account{name, std::nullopt};
    if (errorValue err = newPassword(account, password)) throw std::runtime_error(*err);
    return account.Hash;
  };
  try {
    auto made = co_await checkInTurn(passwordChecks(), std::move(owner), std::move(hash));
    if (made) co_return std::move(*made);
    failure = "too many password checks of this client are waiting";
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
  configChanged();
  if (!saveConfig()) return true;
  undo();
  ctx.text(500, saveFailed);
  return false;
}

void answerView(webContext& ctx, const userConfig& view) {
  ctx.jsonText(200, userConfigJson(view, ctx.wantsPrettyJson()));
}

// Who made a change, for the lines that name them.
std::string adminOf(webContext& ctx) {
  return sessionUsername(lookupSession(ctx)).value_or("unknown");
}

// A board's frame counter goes with its key: frames under a new key, or of a board registered
// anew, start from any counter. Printed when there was one; the caller holds stateLock.
void forgetCounter(std::uint16_t id, const std::string& admin) {
  if (boardCounters().reset(id)) {
    configChanged();
    consolePrint("Frame counter of board %d reset by %s\n", id, admin);
  }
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
      stateHold hold;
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
    stateHold hold;
    if (config.Admins.contains(*name) && !own) {
      ctx.text(406, otherPassword);
      co_return;
    }
  }

  // bcrypt takes about a second at full cost: it runs on its own pool, without the lock, and
  // the checks are made again once the lock is back.
  errorValue failure;
  passwordOwner owner(clientOf(ctx.RemoteAddress), clientGroupOf(ctx.RemoteAddress), true);
  auto hashing = hashOnPool(std::move(owner), *name, password, failure);
  auto hash = co_await std::move(hashing);
  if (!hash) {
    consoleError("Failed hash password %s\n", failure.value_or("no hash"));
    ctx.text(406, "Failed to hash");
    co_return;
  }

  userConfig view;
  {
    stateHold hold;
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
  // The new password ends the account's other sessions, not this one.
  if (own) keepLoggedIn(ctx, *name, hash);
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
  // Absent or empty: a new board's frames are plain, a registered board's stay as they are.
  const std::string sealedText = ctx.formValue("sealed");
  std::optional<bool> sealed;
  if (sealedText == "true" || sealedText == "false") {
    sealed = sealedText == "true";
  } else if (!sealedText.empty()) {
    ctx.text(406, "Sealed is not true or false");
    co_return;
  }
  const std::string admin = adminOf(ctx);

  userConfig view;
  {
    stateHold hold;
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
      board->Sealed = sealed.value_or(false);
      config.Boards.emplace(*id, std::move(board));
      if (!savedOrUndone(ctx, [&] { config.Boards.erase(*id); })) co_return;
      // A counter left by a board of this ID deleted while the server was stopped.
      forgetCounter(*id, admin);
    } else {
      configBoard& board = *it->second;
      byteField previousKey = board.KEY;
      std::string previousKey16 = board.KEY16;
      const bool previousSealed = board.Sealed;
      const bool newKey = !key->empty() && board.KEY != *key;
      if (!key->empty()) {
        board.KEY16 = hexEncode(*key);
        board.KEY = *key;
      }
      if (sealed) board.Sealed = *sealed;
      auto undo = [&] {
        board.KEY = std::move(previousKey);
        board.KEY16 = std::move(previousKey16);
        board.Sealed = previousSealed;
      };
      if (!savedOrUndone(ctx, undo)) co_return;
      // Said once it is in the file: a change that could not be saved was undone.
      if (sealed && *sealed != previousSealed)
        consolePrint("Board %d set to %s frames by %s\n", *id,
                     *sealed ? "sealed" : "plain (forgeable)", admin);
      if (newKey) forgetCounter(*id, admin);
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
    stateHold hold;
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
    stateHold hold;
    auto it = config.Boards.find(*id);
    if (it == config.Boards.end()) {
      ctx.text(404, "Not found");
      co_return;
    }
    std::shared_ptr<configBoard> removed = std::move(it->second);
    config.Boards.erase(it);
    if (!savedOrUndone(ctx, [&] { config.Boards.emplace(*id, std::move(removed)); })) co_return;
    forgetCounter(*id, adminOf(ctx));
    view = genConfig();
  }
  answerView(ctx, view);
}

asio::awaitable<void> resetBoardCounter(webContext& ctx) {
  auto id = parseUint16(ctx.param("id"));
  if (!id) {
    ctx.text(406, "Invalid ID");
    co_return;
  }
  const std::string admin = adminOf(ctx);
  userConfig view;
  {
    stateHold hold;
    if (!config.Boards.contains(*id)) {
      ctx.text(404, "Not found");
      co_return;
    }
    boardCounters().reset(*id);
    configChanged();
    view = genConfig();
  }
  // Printed whether or not there was a counter: the administrator asked for it.
  consolePrint("Frame counter of board %d reset by %s\n", *id, admin);
  answerView(ctx, view);
}

namespace {

// The administration page polls the two views, which mostly have not changed since the last
// answer: each is copied and written once per change and shared by every poll until the next.
viewCache<std::deque<serverLog>> logsViews;  // guarded by stateLock
viewCache<userConfig> configViews;           // guarded by stateLock

}  // namespace

asio::awaitable<void> serveLogs(webContext& ctx) {
  std::shared_ptr<const sharedView<std::deque<serverLog>>> view;
  {
    stateHold hold;
    view = logsViews.get(serverLogsGeneration(), [] { return serverLogs; });
  }
  ctx.jsonTagged(view->text(ctx.wantsPrettyJson(), serverLogsJson));
  co_return;
}

asio::awaitable<void> serveConfig(webContext& ctx) {
  std::shared_ptr<const sharedView<userConfig>> view;
  {
    stateHold hold;
    view = configViews.get(configGeneration(), genConfig);
  }
  ctx.jsonTagged(view->text(ctx.wantsPrettyJson(), userConfigJson));
  co_return;
}
