#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <utf8proc.h>

#include "server/interface/admin.h"

#include "server/config/password.h"
#include "server/interface/login.h"
#include "server/interface/passwordqueue.h"
#include "server/interface/status.h"
#include "server/server/boardstate.h"
#include "server/server/eventlog.h"
#include "server/server/framecounters.h"
#include "server/server/history.h"
#include "server/server/registrymirror.h"
#include "server/utils/console.h"
#include "server/utils/encoding.h"
#include "server/utils/json.h"
#include "server/utils/listener.h"
#include "server/utils/random.h"
#include "server/utils/text.h"
#include "server/utils/viewcache.h"

namespace asio = boost::asio;

// Each code point is tested after lower-casing, so "Admin_1" gives "admin_1", and the Kelvin sign
// U+212A, whose lower case is "k", passes too. One code point outside the set refuses the whole
// name; nothing is dropped or replaced.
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

// Copies names and whole boards by value, so the view can still be read after the lock is
// released. Password hashes stay out: of an admin only the map key is taken.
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

// newPassword's outcome comes back from the pool as it is: the hash, or why there is none.
struct madeHash {
  byteField Hash;
  errorValue Failure;
};

// The hashing is a logged-in administrator's: it goes in the trusted lane, ahead of any flood of
// logins.
asio::awaitable<byteField> hashOnPool(passwordOwner owner, std::string name, std::string password,
                                      errorValue& failure) {
  auto hash = [name = std::move(name), password = std::move(password)]() -> madeHash {
    configAdmin account{name, std::nullopt};
    errorValue err = newPassword(account, password);
    return madeHash{std::move(account.Hash), std::move(err)};
  };
  auto made = co_await checkInTurn(passwordChecks(), std::move(owner), std::move(hash));
  if (!made) {
    failure = "too many password checks of this client are waiting";
    co_return std::nullopt;
  }
  if (made->Failure) {
    failure = std::move(made->Failure);
    co_return std::nullopt;
  }
  co_return std::move(made->Hash);
}

bool sessionIs(webContext& ctx, const std::string& name) {
  auto username = sessionUsername(lookupSession(ctx));
  return username && *username == name;
}

// The administration page polls the two views, which mostly have not changed since the last
// answer: each is copied and written once per change and shared by every poll until the next.
// A change's answer is the configuration view too, so it is the first to take the new one.
viewCache<std::deque<serverLog>, keptAnswer> logsViews;  // guarded by stateLock
viewCache<userConfig, keptAnswer> configViews;           // guarded by stateLock

using configViewPtr = std::shared_ptr<const sharedView<userConfig, keptAnswer>>;

// The view after a change; the caller holds stateLock.
configViewPtr configViewNow() {
  return configViews.get(configGeneration(), genConfig);
}

// The view a change answers with.
struct changeView {
  configViewPtr View;
  std::uint64_t Generation = 0;
};

// The view of a save's snapshot. Its records may be read only where the snapshot allows it.
userConfig viewOf(const configSnapshot& taken) {
  userConfig view;
  view.Admins.reserve(taken.Admins.size());
  for (const auto& [name, account] : taken.Admins) view.Admins.push_back(name);
  view.Boards.reserve(taken.Boards.size());
  // Field by field: frames set the record's LastSeen meanwhile.
  for (const auto& board : taken.Boards) {
    configBoard& shown = view.Boards.emplace_back();
    shown.ID = board.Record->ID;
    shown.KEY = board.Record->KEY;
    shown.KEY16 = board.Record->KEY16;
    shown.LastSeen = board.LastSeen;
    shown.Sealed = board.Record->Sealed;
  }
  return view;
}

// At 65 536 boards copying the registry under stateLock took 12-16 ms and writing its view 22-29
// ms more after the save: both are done from the save's snapshot while the file is written.
void viewAlongside(configChange& change, changeView& shown, bool pretty) {
  change.Alongside = [&shown, pretty](const configSnapshot& taken) {
    auto view = std::make_shared<const sharedView<userConfig, keptAnswer>>(viewOf(taken));
    view->text(pretty, userConfigJson);
    shown.View = std::move(view);
    shown.Generation = taken.Generation;
  };
}

// The change's view is the configuration view until the next change; the caller holds stateLock.
void keepView(changeView& shown) {
  if (shown.View)
    configViews.offer(shown.Generation, shown.View);
  else
    shown.View = configViewNow();
}

// A change answered 200 is in the file; one whose save failed was undone and answers 500, so a
// lost change is never reported as done. The view is the one its Saved took.
asio::awaitable<void> answerView(webContext& ctx, const configViewPtr& view) {
  auto answer = answerKept(ctx, view->text(ctx.wantsPrettyJson(), userConfigJson), false);
  co_await std::move(answer);
}

// The registry with board records of its own: a change edits the live records in place, and the
// copies before and after it must not follow the live ones.
configMain detachedCopy(const configMain& c) {
  configMain copy = c;
  for (auto& [id, board] : copy.Boards)
    if (board) board = std::make_shared<configBoard>(*board);
  return copy;
}

// What committing a change came to: made, declined by its Apply, or not made, with the answer
// that says why (500 when the save failed and the change was undone; 409 or 503 from etcd).
struct commitResult {
  configCommit Outcome = configCommit::undone;
  int Status = 500;
  std::string Text = saveFailed;
};

// Where the registry is kept in etcd, the change is made in memory only to see what it comes to,
// put back at once, and becomes one transaction on the revisions this gateway read; config
// follows once etcd took it, and then Saved runs. 409 when a record it writes changed meanwhile
// (here or on another gateway), 503 while etcd is away: nothing was changed then.
asio::awaitable<commitResult> commitOnEtcd(configChange change) {
  commitResult result;
  configMain before, after;
  {
    stateHold hold;
    before = detachedCopy(config);
    if (!change.Apply()) {
      result.Outcome = configCommit::declined;
      co_return result;
    }
    after = detachedCopy(config);
    change.Undo();
  }
  auto commit = commitRegistryChange(*registryClient(), std::move(before), std::move(after));
  registryCommitOutcome done = co_await std::move(commit);
  if (done.Result != registryCommit::durable) {
    result.Status = done.Result == registryCommit::conflicting ? 409 : 503;
    result.Text = std::move(done.Text);
    co_return result;
  }
  {
    stateHold hold;
    if (change.Saved) change.Saved();
  }
  result.Outcome = configCommit::saved;
  co_return result;
}

// Commits a change where the registry is kept: config.json (on the save thread) or etcd.
asio::awaitable<commitResult> commitWhereKept(configChange change) {
  if (registryOnEtcd()) {
    auto committed = commitOnEtcd(std::move(change));
    co_return co_await std::move(committed);
  }
  auto commit = commitChange(std::move(change));
  commitResult result;
  result.Outcome = co_await std::move(commit);
  co_return result;
}

// Commits an administrator's change and answers it: the refusal given when Apply declines, the
// reason when it was not made (500 after an undo), else the view after it (written beside the
// save), once whenSaved has run on the request's thread.
asio::awaitable<void> commitAnswered(webContext& ctx, configChange change, int refusedStatus,
                                     std::string_view refusal,
                                     std::function<void()> whenSaved = {}) {
  changeView shown;
  auto saved = [&shown, then = std::move(change.Saved)] {
    if (then) then();
    keepView(shown);
  };
  change.Saved = std::move(saved);
  viewAlongside(change, shown, ctx.wantsPrettyJson());
  auto commit = commitWhereKept(std::move(change));
  const commitResult done = co_await std::move(commit);
  if (done.Outcome == configCommit::declined) {
    ctx.text(refusedStatus, refusal);
    co_return;
  }
  if (done.Outcome == configCommit::undone) {
    ctx.text(done.Status, done.Text);
    co_return;
  }
  if (whenSaved) whenSaved();
  auto answer = answerView(ctx, shown.View);
  co_await std::move(answer);
}

// The deletion of the record of key from records, kept in removed meanwhile so that a failed
// save (or a change etcd did not take) puts it back; declined when there is none. records and
// removed outlive the change.
template <class Map>
configChange erasing(Map& records, typename Map::key_type key, typename Map::mapped_type& removed) {
  configChange change;
  change.Apply = [&records, key, &removed] {
    auto it = records.find(key);
    if (it == records.end()) return false;
    removed = std::move(it->second);
    records.erase(it);
    return true;
  };
  change.Undo = [&records, key, &removed] { records.emplace(key, std::move(removed)); };
  return change;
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
    // Nothing changes, but the file is written again as it stands.
    configChange change;
    change.Apply = [&] { return config.Admins.contains(*name); };
    change.Undo = [] {};
    auto answer = commitAnswered(ctx, std::move(change), 406, "No password");
    co_await std::move(answer);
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

  std::optional<configAdmin> previous;
  configChange change;
  change.Apply = [&] {
    auto it = config.Admins.find(*name);
    if (it == config.Admins.end()) {
      config.Admins.emplace(*name, configAdmin{*name, hash});
      return true;
    }
    if (!own) return false;
    previous = it->second;
    it->second.Hash = hash;
    return true;
  };
  change.Undo = [&] {
    if (previous)
      config.Admins[*name] = *previous;
    else
      config.Admins.erase(*name);
  };
  // The new password ends the account's other sessions, not this one.
  auto stayLoggedIn = [&] {
    if (own) keepLoggedIn(ctx, *name, hash);
  };
  auto answer = commitAnswered(ctx, std::move(change), 406, otherPassword, std::move(stayLoggedIn));
  co_await std::move(answer);
}

std::variant<boardRow, std::string> checkBoardRow(std::string_view id, std::string_view keysize,
                                                  std::string_view key, std::string_view sealed) {
  boardRow row;
  auto parsedId = parseUint16(id);
  if (!parsedId) return std::string("Invalid ID");
  row.ID = *parsedId;
  auto size = parseUint16(keysize);
  if (!size || (*size != 128 && *size != 192 && *size != 256))
    return std::string("Invalid key size");
  auto bytes = parseHexKey(key);
  if (!bytes) return std::string("Key is not base 16");
  row.KeyBytes = *size / 8;
  if (!bytes->empty() && bytes->size() != row.KeyBytes)
    return std::string("Key does not match key size");
  row.Key = std::move(*bytes);
  // Absent or empty: a new board's frames are plain, a registered board's stay as they are.
  if (sealed == "true" || sealed == "false")
    row.Sealed = sealed == "true";
  else if (!sealed.empty())
    return std::string("Sealed is not true or false");
  return row;
}

namespace {

// What applying a row changed, to undo it when the save fails and to say it once it is saved.
struct boardChange {
  boardRow Row;
  boardRowOutcome Outcome = boardRowOutcome::unchanged;
  std::shared_ptr<configBoard> Previous;  // the record as it was; null for a new board
  bool NewKey = false;
  bool SealedSwitched = false;
};

// Registers the row's board or changes it, in memory; the caller holds stateLock.
boardChange applyBoardRow(const boardRow& row) {
  boardChange change;
  change.Row = row;
  auto it = config.Boards.find(row.ID);
  if (it == config.Boards.end()) {
    std::string bytes = row.Key;
    if (bytes.empty()) {
      std::vector<std::uint8_t> fresh(row.KeyBytes, 0);
      errCheck(randomBytes(fresh), "Failed generate random key");
      bytes.assign(fresh.begin(), fresh.end());
    }
    auto board = std::make_shared<configBoard>();
    board->ID = row.ID;
    board->KEY16 = hexEncode(bytes);
    board->KEY = std::move(bytes);
    board->LastSeen = localAt(0);
    board->Sealed = row.Sealed.value_or(false);
    config.Boards.emplace(row.ID, std::move(board));
    change.Outcome = boardRowOutcome::registered;
    return change;
  }
  configBoard& board = *it->second;
  change.Previous = std::make_shared<configBoard>(board);
  change.NewKey = !row.Key.empty() && board.KEY != row.Key;
  if (!row.Key.empty()) {
    board.KEY16 = hexEncode(row.Key);
    board.KEY = row.Key;
  }
  change.SealedSwitched = row.Sealed && *row.Sealed != board.Sealed;
  if (row.Sealed) board.Sealed = *row.Sealed;
  if (change.NewKey || change.SealedSwitched) change.Outcome = boardRowOutcome::changed;
  return change;
}

// Puts the configuration back as it was before the change; the caller holds stateLock. Only the
// key and the setting are put back: the record stays the one the device link holds, with the
// LastSeen it has set meanwhile.
void undoBoardChange(const boardChange& change) {
  auto it = config.Boards.find(change.Row.ID);
  if (it == config.Boards.end()) return;
  if (!change.Previous) {
    config.Boards.erase(it);
    return;
  }
  it->second->KEY = change.Previous->KEY;
  it->second->KEY16 = change.Previous->KEY16;
  it->second->Sealed = change.Previous->Sealed;
}

// What a saved change says on the console, and the counter it resets; the caller holds
// stateLock.
void announceBoardChange(const boardChange& change, const std::string& admin) {
  const std::uint16_t id = change.Row.ID;
  boardChanged(id);
  if (change.Outcome == boardRowOutcome::registered) {
    // A counter left by a board of this ID deleted while the server was stopped.
    forgetCounter(id, admin);
    return;
  }
  if (change.SealedSwitched)
    consolePrint("Board %d set to %s frames by %s\n", id,
                 *change.Row.Sealed ? "sealed" : "plain (forgeable)", admin);
  if (change.NewKey) forgetCounter(id, admin);
}

}  // namespace

asio::awaitable<void> postBoard(webContext& ctx) {
  auto checked = checkBoardRow(ctx.formValue("id"), ctx.formValue("keysize"), ctx.formValue("key"),
                               ctx.formValue("sealed"));
  if (auto* refusal = std::get_if<std::string>(&checked)) {
    ctx.text(406, *refusal);
    co_return;
  }
  const std::string admin = adminOf(ctx);
  boardChange applied;
  configChange change;
  change.Apply = [&] {
    applied = applyBoardRow(std::get<boardRow>(checked));
    return true;
  };
  change.Undo = [&] { undoBoardChange(applied); };
  change.Saved = [&] {
    // Said once it is in the file: a change that could not be saved was undone.
    announceBoardChange(applied, admin);
  };
  // Apply never declines.
  auto answer = commitAnswered(ctx, std::move(change), 500, saveFailed);
  co_await std::move(answer);
}

std::vector<std::array<std::string_view, 4>> boardRowsOfCsv(std::string_view text,
                                                            std::vector<std::size_t>& lines,
                                                            std::vector<std::size_t>& shapeless) {
  std::vector<std::array<std::string_view, 4>> rows;
  std::size_t number = 0;
  bool first = true;
  while (!text.empty() || number == 0) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(' ') == std::string_view::npos) {
      if (text.empty()) break;
      continue;
    }
    std::array<std::string_view, 4> cells{};
    std::size_t count = 0;
    bool tooMany = false;
    for (;;) {
      const std::size_t comma = line.find(',');
      if (count == cells.size()) {
        tooMany = true;
        break;
      }
      cells[count++] = line.substr(0, comma);
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
    const bool header = first && count > 0 && cells[0].size() == 2 && (cells[0][0] | 0x20) == 'i' &&
                        (cells[0][1] | 0x20) == 'd';
    first = false;
    if (header) continue;
    if (tooMany || count < 3) shapeless.push_back(rows.size());
    rows.push_back(cells);
    lines.push_back(number);
  }
  return rows;
}

asio::awaitable<void> postBoards(webContext& ctx) {
  const std::string text = ctx.formValue("rows");
  std::vector<std::size_t> lines, shapeless;
  const auto cells = boardRowsOfCsv(text, lines, shapeless);
  if (cells.size() > boardRowsLimit) {
    ctx.text(413, "Too many rows: at most " + std::to_string(boardRowsLimit) + " in one request");
    co_return;
  }
  // Every row is checked before the lock is taken; only the registry's part runs under it.
  std::vector<std::variant<boardRow, std::string>> checked;
  checked.reserve(cells.size());
  std::size_t nextShapeless = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (nextShapeless < shapeless.size() && shapeless[nextShapeless] == i) {
      ++nextShapeless;
      checked.emplace_back(std::string("Expected id,keysize,key,sealed"));
      continue;
    }
    const auto& c = cells[i];
    checked.push_back(checkBoardRow(c[0], c[1], c[2], c[3]));
  }
  const std::string admin = adminOf(ctx);
  std::vector<boardChange> changes;
  changes.reserve(cells.size());
  std::uint64_t registry = 0;
  configChange batch;
  batch.Apply = [&] {
    for (const auto& row : checked)
      if (const auto* r = std::get_if<boardRow>(&row)) changes.push_back(applyBoardRow(*r));
    return true;
  };
  // One save for the whole batch: when it fails, every row of it is undone, newest first.
  batch.Undo = [&] {
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) undoBoardChange(*it);
  };
  batch.Saved = [&] {
    for (const auto& change : changes) announceBoardChange(change, admin);
    registry = registryGeneration();
  };
  auto commit = commitWhereKept(std::move(batch));
  const commitResult done = co_await std::move(commit);
  if (done.Outcome == configCommit::undone) {
    ctx.text(done.Status, done.Text);
    co_return;
  }
  std::string out;
  out.reserve(cells.size() * 48 + 64);
  jsonWriter w(out, ctx.wantsPrettyJson());
  w.beginObject();
  w.key("registry");
  w.number(static_cast<std::int64_t>(registry));
  w.key("rows");
  w.beginArray();
  std::size_t applied = 0;
  for (std::size_t i = 0; i < checked.size(); ++i) {
    w.beginObject();
    w.key("Line");
    w.number(static_cast<std::int64_t>(lines[i]));
    if (const auto* refusal = std::get_if<std::string>(&checked[i])) {
      w.key("Status");
      w.number(406);
      w.key("Message");
      w.string(*refusal);
    } else {
      const boardChange& change = changes[applied++];
      w.key("Status");
      w.number(200);
      w.key("ID");
      w.number(change.Row.ID);
      w.key("Result");
      w.string(change.Outcome == boardRowOutcome::registered ? "registered"
               : change.Outcome == boardRowOutcome::changed  ? "changed"
                                                             : "unchanged");
    }
    w.endObject();
  }
  w.endArray();
  w.endObject();
  ctx.jsonText(200, out);
}

asio::awaitable<void> deleteUser(webContext& ctx) {
  std::string name = ctx.param("name");
  if (sessionIs(ctx, name)) {
    ctx.text(406, "Can't delete yourself");
    co_return;
  }
  configAdmin removed;
  configChange change = erasing(config.Admins, name, removed);
  auto answer = commitAnswered(ctx, std::move(change), 404, "Not found");
  co_await std::move(answer);
}

asio::awaitable<void> deleteBoard(webContext& ctx) {
  auto id = parseUint16(ctx.param("id"));
  if (!id) {
    ctx.text(406, "Invalid ID");
    co_return;
  }
  const std::string admin = adminOf(ctx);
  std::shared_ptr<configBoard> removed;
  configChange change = erasing(config.Boards, *id, removed);
  change.Saved = [&] {
    forgetCounter(*id, admin);
    readingHistory().forget(*id);
    boardChanged(*id);
  };
  auto answer = commitAnswered(ctx, std::move(change), 404, "Not found");
  co_await std::move(answer);
}

asio::awaitable<void> resetBoardCounter(webContext& ctx) {
  auto id = parseUint16(ctx.param("id"));
  if (!id) {
    ctx.text(406, "Invalid ID");
    co_return;
  }
  const std::string admin = adminOf(ctx);
  configViewPtr view;
  {
    stateHold hold;
    if (!config.Boards.contains(*id)) {
      ctx.text(404, "Not found");
      co_return;
    }
    boardCounters().reset(*id);
    configChanged();
    boardChanged(*id);
    view = configViewNow();
  }
  // Printed whether or not there was a counter: the administrator asked for it.
  consolePrint("Frame counter of board %d reset by %s\n", *id, admin);
  co_await answerView(ctx, view);
}

asio::awaitable<void> serveLogs(webContext& ctx) {
  if (ctx.queryHas("since")) {
    std::uint64_t since = 0;
    if (!sinceOfQuery(ctx, since)) co_return;
    std::deque<serverLog> added;
    std::uint64_t generation = 0;
    {
      stateHold hold;
      generation = serverLogsGeneration();
      // Each change adds one entry; a number this run never handed out asks for all of them.
      const std::uint64_t fresh = since > generation ? serverLogs.size() : generation - since;
      const auto count =
          static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(fresh, serverLogs.size()));
      added.assign(serverLogs.begin(), serverLogs.begin() + count);
    }
    std::string out;
    jsonWriter w(out, ctx.wantsPrettyJson());
    w.beginObject();
    w.key("generation");
    w.number(static_cast<std::int64_t>(generation));
    w.key("logs");
    w.raw(serverLogsJson(added, ctx.wantsPrettyJson()));
    w.endObject();
    ctx.jsonTagged(out);
    co_return;
  }
  std::shared_ptr<const sharedView<std::deque<serverLog>, keptAnswer>> view;
  {
    stateHold hold;
    view = logsViews.get(serverLogsGeneration(), [] { return serverLogs; });
  }
  auto answer = answerKept(ctx, view->text(ctx.wantsPrettyJson(), serverLogsJson), true);
  co_await std::move(answer);
}

asio::awaitable<void> serveConfig(webContext& ctx) {
  configViewPtr view;
  {
    stateHold hold;
    view = configViewNow();
  }
  auto answer = answerKept(ctx, view->text(ctx.wantsPrettyJson(), userConfigJson), true);
  co_await std::move(answer);
}
