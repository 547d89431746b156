#include "server/interface/status.h"

#include <mutex>

#include "server/config/config.h"
#include "server/server/framecounters.h"
#include "server/utils/json.h"
#include "server/utils/viewcache.h"

namespace asio = boost::asio;

std::vector<boardView> genBoards() {
  std::vector<boardView> out;
  out.reserve(config.Boards.size());
  for (const auto& [id, board] : config.Boards) {
    boardView& view = out.emplace_back();
    view.ID = id;
    if (board) {
      view.LastSeen = board->LastSeen;
      view.Sealed = board->Sealed;
    }
    view.Counter = boardCounters().highest(id);
    if (auto state = boardStates.find(id); state != boardStates.end()) view.State = state->second;
  }
  return out;
}

std::string boardsJson(const std::vector<boardView>& boards, bool pretty) {
  std::string out;
  // A board with a reading and a connection takes some 200 bytes.
  out.reserve(boards.size() * 224 + 32);
  jsonWriter w(out, pretty);
  w.beginObject();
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
    if (state.Failure) {
      w.beginObject();
      w.key("Text");
      w.string(state.Failure->Text);
      w.key("Stamp");
      w.stamp(state.Failure->Stamp);
      w.endObject();
    } else {
      w.null();
    }
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return out;
}

namespace {

// Polled by every open administration page: built once per change of the boards or their state.
viewCache<std::vector<boardView>> boardsViews;  // guarded by stateLock

}  // namespace

asio::awaitable<void> serveBoards(webContext& ctx) {
  std::shared_ptr<const sharedView<std::vector<boardView>>> view;
  {
    stateHold hold;
    // Both counts only grow, so their sum changes whenever either does.
    view = boardsViews.get(configGeneration() + boardStatesGeneration(), genBoards);
  }
  ctx.jsonTagged(view->text(ctx.wantsPrettyJson(), boardsJson));
  co_return;
}

asio::awaitable<void> serveSession(webContext& ctx) {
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
