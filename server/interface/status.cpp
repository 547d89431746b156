#include "server/interface/status.h"

#include <mutex>

#include "server/config/config.h"
#include "server/server/framecounters.h"
#include "server/server/history.h"
#include "server/utils/json.h"
#include "server/utils/text.h"
#include "server/utils/viewcache.h"

namespace asio = boost::asio;

namespace {

void viewOf(boardView& view, std::uint16_t id, const configBoard* board) {
  view.ID = id;
  if (board) {
    view.LastSeen = board->LastSeen;
    view.Sealed = board->Sealed;
  }
  view.Counter = boardCounters().highest(id);
  if (auto found = boardStates.find(id); found != boardStates.end()) {
    // The recent connections and failures belong to the board's own history, not to this view.
    const boardState& state = found->second;
    view.State.Frames = state.Frames;
    view.State.Reading = state.Reading;
    view.State.Connections = state.Connections;
    view.State.Address = state.Address;
    view.State.Failure = state.Failure;
  }
}

}  // namespace

std::vector<boardView> genBoards() {
  std::vector<boardView> out;
  out.reserve(config.Boards.size());
  for (const auto& [id, board] : config.Boards) viewOf(out.emplace_back(), id, board.get());
  return out;
}

std::vector<boardView> genBoardsSince(std::uint64_t since) {
  std::vector<boardView> out;
  for (const auto& [id, board] : config.Boards)
    if (boardChangedAt(id) > since) viewOf(out.emplace_back(), id, board.get());
  return out;
}

namespace {

void writeFailure(jsonWriter& w, const boardFailure& failure) {
  w.beginObject();
  w.key("Text");
  w.string(failure.Text);
  w.key("Stamp");
  w.stamp(failure.Stamp);
  w.endObject();
}

void writeBoards(jsonWriter& w, const std::vector<boardView>& boards) {
  w.key("boards");
  w.beginArray();
  for (const auto& board : boards) {
    const boardState& state = board.State;
    w.beginObject();
    w.key("ID");
    w.number(board.ID);
    w.key("LastSeen");
    w.stamp(board.LastSeen);
    w.key("Sealed");
    w.boolean(board.Sealed);
    // Decimal text: a 64-bit counter exceeds what JSON readers keep of a number (2^53).
    w.key("Counter");
    if (board.Counter)
      w.string(std::to_string(*board.Counter));
    else
      w.null();
    w.key("Frames");
    w.number(static_cast<std::int64_t>(state.Frames));
    w.key("Reading");
    if (state.Reading) {
      w.beginObject();
      w.key("Acc");
      w.number(state.Reading->Acc);
      w.key("Light");
      w.boolean(state.Reading->Light);
      w.key("Stamp");
      w.stamp(state.Reading->Stamp);
      w.endObject();
    } else {
      w.null();
    }
    w.key("Connections");
    w.number(state.Connections);
    w.key("Address");
    if (state.Address.empty())
      w.null();
    else
      w.string(state.Address);
    w.key("Failure");
    if (state.Failure)
      writeFailure(w, *state.Failure);
    else
      w.null();
    w.endObject();
  }
  w.endArray();
}

}  // namespace

std::string boardsJson(const std::vector<boardView>& boards, bool pretty) {
  std::string out;
  // A board with a reading and a connection takes some 200 bytes.
  out.reserve(boards.size() * 224 + 32);
  jsonWriter w(out, pretty);
  w.beginObject();
  writeBoards(w, boards);
  w.endObject();
  return out;
}

std::string boardsSinceJson(const boardsChanged& changed, bool pretty) {
  std::string out;
  out.reserve(changed.Boards.size() * 224 + 96);
  jsonWriter w(out, pretty);
  w.beginObject();
  w.key("generation");
  w.number(static_cast<std::int64_t>(changed.Generation));
  w.key("registry");
  w.number(static_cast<std::int64_t>(changed.Registry));
  writeBoards(w, changed.Boards);
  w.endObject();
  return out;
}

std::string historyJson(const boardHistoryView& view, bool pretty) {
  std::string out;
  // A reading takes some 60 bytes.
  out.reserve(view.Readings.Points.size() * 64 + 1024);
  jsonWriter w(out, pretty);
  w.beginObject();
  w.key("ID");
  w.number(view.ID);
  w.key("From");
  w.number(static_cast<std::int64_t>(view.Readings.From));
  w.key("Next");
  w.number(static_cast<std::int64_t>(view.Readings.Next));
  w.key("Readings");
  w.beginArray();
  for (const historyPoint& p : view.Readings.Points) {
    const std::int64_t nanos = p.nanos();
    w.beginObject();
    w.key("Stamp");
    w.stamp(timeStamp{nanos / 1000000000, static_cast<std::uint32_t>(nanos % 1000000000), 0});
    w.key("Acc");
    w.number(p.Acc);
    w.key("Light");
    w.boolean(p.light());
    w.endObject();
  }
  w.endArray();
  w.key("Connections");
  w.beginArray();
  for (const boardConnection& c : view.Connections) {
    w.beginObject();
    w.key("Address");
    w.string(c.Address);
    w.key("Opened");
    w.stamp(c.Opened);
    w.key("Closed");
    if (c.Closed)
      w.stamp(*c.Closed);
    else
      w.null();
    w.key("Failure");
    if (c.Failure)
      w.string(*c.Failure);
    else
      w.null();
    w.endObject();
  }
  w.endArray();
  w.key("Failures");
  w.beginArray();
  for (const boardFailure& f : view.Failures) writeFailure(w, f);
  w.endArray();
  w.endObject();
  return out;
}

namespace {

// Polled by every open administration page: built once per change of the boards or their state.
viewCache<std::vector<boardView>, keptAnswer> boardsViews;  // guarded by stateLock

}  // namespace

bool sinceOfQuery(webContext& ctx, std::uint64_t& since) {
  since = 0;
  if (!ctx.queryHas("since")) return true;
  auto given = parseUint64(ctx.formValue("since"));
  if (!given) {
    ctx.text(406, "Invalid since");
    return false;
  }
  since = *given;
  return true;
}

asio::awaitable<void> serveBoards(webContext& ctx) {
  if (ctx.queryHas("since")) {
    std::uint64_t since = 0;
    if (!sinceOfQuery(ctx, since)) co_return;
    boardsChanged changed;
    {
      stateHold hold;
      changed.Generation = boardStatesGeneration();
      changed.Registry = registryGeneration();
      // A number this run never handed out (a later one, or 0) asks for every board.
      changed.Boards = genBoardsSince(since > changed.Generation ? 0 : since);
    }
    ctx.jsonTagged(boardsSinceJson(changed, ctx.wantsPrettyJson()));
    co_return;
  }
  std::shared_ptr<const sharedView<std::vector<boardView>, keptAnswer>> view;
  {
    stateHold hold;
    // Both counts only grow, so their sum changes whenever either does.
    view = boardsViews.get(configGeneration() + boardStatesGeneration(), genBoards);
  }
  auto answer = answerKept(ctx, view->text(ctx.wantsPrettyJson(), boardsJson), true);
  co_await std::move(answer);
}

asio::awaitable<void> serveHistory(webContext& ctx) {
  auto id = parseUint16(ctx.param("id"));
  if (!id) {
    ctx.text(406, "Invalid ID");
    co_return;
  }
  std::uint64_t since = 0;
  if (!sinceOfQuery(ctx, since)) co_return;
  boardHistoryView view;
  view.ID = *id;
  {
    stateHold hold;
    if (!config.Boards.contains(*id)) {
      ctx.text(404, "Not found");
      co_return;
    }
    // A board alone may hold the whole budget, millions of readings: an answer holds the newest
    // of them, as the page charts them.
    view.Readings = readingHistory().since(*id, since, historyAnswerLimit);
    if (auto found = boardStates.find(*id); found != boardStates.end()) {
      view.Connections = found->second.RecentConnections;
      view.Failures = found->second.RecentFailures;
    }
  }
  ctx.jsonTagged(historyJson(view, ctx.wantsPrettyJson()));
  co_return;
}

std::optional<std::vector<std::uint16_t>> parseIdList(std::string_view text) {
  std::vector<std::uint16_t> ids;
  while (!text.empty()) {
    const std::size_t comma = std::min(text.find(','), text.size());
    auto id = parseUint16(text.substr(0, comma));
    if (!id) return std::nullopt;
    ids.push_back(*id);
    text.remove_prefix(std::min(comma + 1, text.size()));
  }
  return ids;
}

asio::awaitable<void> serveRecent(webContext& ctx) {
  auto ids = parseIdList(ctx.formValue("ids"));
  if (!ids || ids->size() > recentBoardsLimit) {
    ctx.text(406, "Invalid ids");
    co_return;
  }
  const std::string pointsText = ctx.formValue("points");
  auto points = pointsText.empty() ? std::optional<std::uint16_t>(40) : parseUint16(pointsText);
  if (!points || *points == 0 || *points > recentPointsLimit) {
    ctx.text(406, "Invalid points");
    co_return;
  }
  std::vector<std::pair<std::uint16_t, historySlice>> found;
  {
    stateHold hold;
    for (std::uint16_t id : *ids)
      if (config.Boards.contains(id))
        found.emplace_back(id, readingHistory().since(id, 0, *points));
  }
  std::string out;
  jsonWriter w(out, ctx.wantsPrettyJson());
  w.beginObject();
  w.key("boards");
  w.beginArray();
  for (const auto& [id, slice] : found) {
    w.beginObject();
    w.key("ID");
    w.number(id);
    w.key("Next");
    w.number(static_cast<std::int64_t>(slice.Next));
    w.key("Acc");
    w.beginArray();
    for (const historyPoint& p : slice.Points) w.number(p.Acc);
    w.endArray();
    w.endObject();
  }
  w.endArray();
  w.endObject();
  ctx.jsonTagged(out);
  co_return;
}

asio::awaitable<void> serveSession(webContext& ctx) {
  // An absent username and one that is not a string both come out as null.
  auto username = sessionUsername(lookupSession(ctx));
  std::string out;
  jsonWriter w(out, ctx.wantsPrettyJson());
  w.beginObject();
  w.key("username");
  if (username)
    w.string(*username);
  else
    w.null();
  w.endObject();
  ctx.jsonTagged(out);
  co_return;
}
