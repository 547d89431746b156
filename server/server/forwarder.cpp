#include "server/server/forwarder.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/config/config.h"
#include "server/server/forwardqueue.h"
#include "server/utils/console.h"
#include "server/utils/encoding.h"
#include "server/utils/errors.h"
#include "server/utils/metrics.h"
#include "server/utils/offload.h"
#include "server/utils/timefmt.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The drain task's pause after a failed try, doubling up to the longest while the database stays
// away; and how often it looks for work when the queue is empty.
constexpr auto firstPause = std::chrono::milliseconds(1s);
constexpr auto longestPause = std::chrono::milliseconds(30s);
constexpr auto idlePoll = std::chrono::milliseconds(1s);

/// The URL and the Authorization line of one database setting, made once for it.
struct influxTarget {
  configInflux settings;
  std::string url;
  std::string authorization;
};

/// One request to the database, counted with its outcome and how long it took.
asio::awaitable<httpOutcome> timedPost(const influxTarget& target, const std::string& body) {
  const auto sent = std::chrono::steady_clock::now();
  httpOutcome outcome = co_await httpPost(target.url, body, target.authorization);
  countDatabaseWrite(outcome.error                                   ? databaseOutcome::failed
                     : outcome.status >= 200 && outcome.status < 300 ? databaseOutcome::ok
                                                                     : databaseOutcome::refused,
                     std::chrono::steady_clock::now() - sent);
  co_return outcome;
}

/// The forwarder of one io_context: the current target, the writes gathered and in flight that the
/// stop waits for, and the durable queue, which the forwarders of all loops share; one of them
/// runs its drain task.
class influxForwarder : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit influxForwarder(asio::io_context& io)
      : asio::execution_context::service(io), io_(io), drainStrand_(io.get_executor()) {
    drainTimer_.emplace(drainStrand_);
  }

  /// A frame's write: its lines go out alone or with those of other frames (planSend), and the
  /// frame waits for the outcome of the request that carried them.
  template <class Token>
  auto forward(std::shared_ptr<const influxTarget> target, const std::string& body, Token&& token) {
    auto initiation = [this](auto handler, std::shared_ptr<const influxTarget> to,
                             const std::string& lines) {
      // The tracked executor keeps the frame's io_context running while the answer is awaited.
      asio::any_io_executor home = asio::prefer(asio::get_associated_executor(handler),
                                                asio::execution::outstanding_work.tracked);
      gather(std::move(to), lines, outcomeHandler(std::move(handler)), std::move(home));
    };
    return asio::async_initiate<Token, void(httpOutcome)>(initiation, token, std::move(target),
                                                          body);
  }

  /// The target of the configured database; null when there is none.
  std::shared_ptr<const influxTarget> target() {
    std::optional<configInflux> changed;
    {
      stateHold hold;
      if (!config.Influx) return nullptr;
      // The settings change seldom (only a new start reads them from the file), so the strings
      // made from them are kept; stateLock guards the kept copy too.
      if (target_ && target_->settings == *config.Influx) return target_;
      changed = config.Influx;
    }
    auto made = std::make_shared<influxTarget>();
    made->settings = std::move(*changed);
    const configInflux& influx = made->settings;
    made->url = "http://" + influx.Domain + "/write?db=" + influx.Database;
    made->authorization =
        "Authorization: Basic " + base64Encode(influx.Username + ":" + influx.Password);
    stateHold hold;
    target_ = made;
    return made;
  }

  /// One write of body (lines line-protocol lines) to the target: kept in the queue while it is
  /// in flight, and queued for the drain task when it fails for now. A write that waited for a
  /// free request has its lines in the queue's journal already, under the tickets given.
  asio::awaitable<httpOutcome> deliver(const influxTarget& target, const std::string& body,
                                       std::size_t lines, std::vector<queueTicket> tickets,
                                       bool journaled) {
    const std::shared_ptr<forwardQueue>& queue = queue_;
    if (queue && !journaled) tickets.push_back(queue->journal(body, lines));
    ++inFlight_;
    httpOutcome outcome = co_await timedPost(target, body);
    const writeFate fate = fateOf(outcome);
    if (queue) {
      for (std::size_t i = 0; i < tickets.size(); ++i) {
        if (fate == writeFate::retry && i == 0)
          queue->requeue(tickets[i], body, lines);
        else
          queue->settle(tickets[i]);
      }
    }
    // Only now: the stop counts what is queued once nothing is in flight.
    --inFlight_;
    if (fate != writeFate::retry) wakeDrain();
    co_return outcome;
  }

  /// The frames of one request and what they wait for.
  using outcomeHandler = asio::any_completion_handler<void(httpOutcome)>;
  struct waitingFrame {
    // Boost 1.81's any_completion_handler recurses without end in its move assignment: the
    // handler is only ever constructed in place.
    std::optional<outcomeHandler> handler;
    asio::any_io_executor home;
  };
  struct sharedWrite {
    std::shared_ptr<const influxTarget> target;
    std::string body;
    std::size_t lines = 0;
    // Once it has to wait for a free request, its lines are in the journal (a kill or a stop
    // meanwhile must not lose them), and so are those of the frames that join it after, at the
    // end of the turn they joined in.
    bool journaled = false;
    std::vector<queueTicket> tickets;
    std::string unjournaled;  // lines of frames that joined it in this turn
    std::size_t unjournaledLines = 0;
    std::vector<waitingFrame> frames;
  };

  void gather(std::shared_ptr<const influxTarget> target, const std::string& body,
              outcomeHandler frame, asio::any_io_executor home) {
    const std::size_t lines = lineCount(body);
    std::vector<std::unique_ptr<sharedWrite>> go;
    bool flushLater = false;
    bool journalLater = false;
    {
      std::lock_guard hold(gatherLock_);
      std::optional<gatheredWrite> gathered;
      if (gathering_)
        gathered =
            gatheredWrite{gathering_->lines, gathering_->body.size(), gathering_->target == target};
      const sendPlan plan = planSend(requestsInFlight_ > 0, gathered, lines, body.size());
      if (plan == sendPlan::startNew) ready_.push_back(std::move(gathering_));
      std::unique_ptr<sharedWrite> alone;
      std::unique_ptr<sharedWrite>& into = plan == sendPlan::alone ? alone : gathering_;
      if (!into) {
        into = std::make_unique<sharedWrite>();
        into->target = std::move(target);
        flushLater = plan != sendPlan::alone;
      }
      if (!into->body.empty()) into->body.push_back('\n');
      into->body.append(body);
      into->lines += lines;
      if (into->journaled && queue_) {
        if (!into->unjournaled.empty()) into->unjournaled.push_back('\n');
        into->unjournaled.append(body);
        into->unjournaledLines += lines;
        if (!journalLater_) journalLater = journalLater_ = true;
      }
      into->frames.emplace_back();
      into->frames.back().handler.emplace(std::move(frame));
      into->frames.back().home = std::move(home);
      if (alone) ready_.push_back(std::move(alone));
      takeReady(go);
      journalWaiting();
    }
    // The frames that become ready in the rest of this turn join the gathered write; it goes out
    // once the loop has run them, whatever is in flight.
    if (flushLater) asio::defer(io_.get_executor(), [this] { flushGathered(); });
    if (journalLater) asio::defer(io_.get_executor(), [this] { journalJoined(); });
    for (auto& write : go) send(std::move(write));
  }

  void flushGathered() {
    std::vector<std::unique_ptr<sharedWrite>> go;
    {
      std::lock_guard hold(gatherLock_);
      // With every request taken, the write stays open: it goes when the first one is answered,
      // with all that gathered meanwhile.
      if (gathering_ && requestsInFlight_ < writesInFlightLimit)
        ready_.push_back(std::move(gathering_));
      takeReady(go);
      if (gathering_) journal(*gathering_);
      journalWaiting();
    }
    for (auto& write : go) send(std::move(write));
  }

  /// Writes waiting for a free request keep their lines in the journal while they wait.
  void journal(sharedWrite& write) {
    if (write.journaled || !queue_) return;
    write.journaled = true;
    write.tickets.push_back(queue_->journal(write.body, write.lines));
  }
  void journalWaiting() {
    for (auto& write : ready_) {
      journal(*write);
      catchUp(*write);
    }
  }
  /// The lines that joined a journaled write since it was journaled, in one record.
  void catchUp(sharedWrite& write) {
    if (write.unjournaled.empty() || !queue_) return;
    write.tickets.push_back(queue_->journal(write.unjournaled, write.unjournaledLines));
    write.unjournaled.clear();
    write.unjournaledLines = 0;
  }
  void journalJoined() {
    std::lock_guard hold(gatherLock_);
    journalLater_ = false;
    if (gathering_) catchUp(*gathering_);
  }

  /// The writes that may go now: as many as leave at most writesInFlightLimit in flight. A
  /// database that stops answering thus holds that many connections and no more, and the frames
  /// that come meanwhile gather into a few large writes instead of a request each.
  void takeReady(std::vector<std::unique_ptr<sharedWrite>>& go) {
    while (!ready_.empty() && requestsInFlight_ < writesInFlightLimit) {
      catchUp(*ready_.front());
      go.push_back(std::move(ready_.front()));
      ready_.pop_front();
      ++requestsInFlight_;
    }
  }

  void send(std::unique_ptr<sharedWrite> write) {
    asio::co_spawn(io_, carry(std::move(write)), asio::detached);
  }

  /// Sends one request and hands its outcome to each of its frames.
  asio::awaitable<void> carry(std::unique_ptr<sharedWrite> write) {
    httpOutcome outcome;
    try {
      outcome = co_await deliver(*write->target, write->body, write->lines,
                                 std::move(write->tickets), write->journaled);
    } catch (const std::exception& e) {
      outcome.error = std::string("POST ") + write->target->url + ": " + e.what();
    }
    std::vector<std::unique_ptr<sharedWrite>> go;
    {
      std::lock_guard hold(gatherLock_);
      --requestsInFlight_;
      // A write held back for a free request goes now, with all that gathered meanwhile.
      if (gathering_ && requestsInFlight_ < writesInFlightLimit && ready_.empty())
        ready_.push_back(std::move(gathering_));
      takeReady(go);
      journalWaiting();
    }
    for (auto& next : go) send(std::move(next));
    // Each frame goes on here, on the thread that got the answer, one after the other: handing
    // them to other threads cost more in wake-ups than it gained (bench/README.md).
    for (waitingFrame& frame : write->frames) {
      if (!frame.handler) continue;
      auto resume = [handler = std::move(*frame.handler), outcome]() mutable {
        std::move(handler)(std::move(outcome));
      };
      asio::dispatch(frame.home, std::move(resume));
    }
  }

  /// Opens the queue and starts its drain task here, for this forwarder and those of the other
  /// loops: they share the queue, and their writes that get through wake this one's drain task.
  void open(const std::string& dir, std::uint64_t limit, std::vector<influxForwarder*> group) {
    auto queue = std::make_shared<forwardQueue>(dir, limit);
    if (errorValue err = queue->open()) {
      consoleError("Forward queue unavailable, writes that fail are not kept: %s\n", *err);
      return;
    }
    for (influxForwarder* member : group) {
      member->queue_ = queue;
      member->drainer_ = this;
    }
    group_ = std::move(group);
    asio::co_spawn(drainStrand_, drain(std::move(queue)), asio::detached);
  }

  /// The stop, for every forwarder of the group: their writes in flight or gathered get until the
  /// deadline.
  asio::awaitable<std::size_t> stop(std::chrono::steady_clock::time_point deadline) {
    if (group_.empty()) group_.push_back(this);
    for (influxForwarder* member : group_) member->stopping_ = true;
    auto busy = [this] {
      return std::any_of(group_.begin(), group_.end(), [](influxForwarder* member) {
        return member->inFlight_.load() > 0 || member->gathering();
      });
    };
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (busy() && std::chrono::steady_clock::now() < deadline) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!queue_) co_return 0;
    queue_->syncAll();
    co_return queue_->queuedLines() + queue_->journalLines();
  }

 private:
  bool gathering() {
    std::lock_guard hold(gatherLock_);
    return gathering_ != nullptr;
  }

  void shutdown() override {
    stopping_ = true;
    {
      std::lock_guard hold(gatherLock_);
      gathering_.reset();
    }
    // Held so that it goes while the loop's timer service still exists.
    drainTimer_.reset();
  }

  /// Sends the queue, oldest first, whenever it holds something and the database answers. Runs
  /// on drainStrand_, where its timer is also woken.
  asio::awaitable<void> drain(std::shared_ptr<forwardQueue> queue) {
    auto pause = firstPause;
    while (!stopping_) {
      std::shared_ptr<const influxTarget> to = queue->hasQueued() ? target() : nullptr;
      if (!to) {
        co_await rest(idlePoll);
        continue;
      }
      auto read = [&queue] { return queue->oldest(writeLineLimit, writeByteLimit); };
      std::optional<queueBatch> batch = co_await offload(queue->reader(), std::move(read));
      if (!batch || stopping_) continue;
      ++inFlight_;
      httpOutcome outcome = co_await timedPost(*to, batch->body);
      switch (fateOf(outcome)) {
        case writeFate::delivered:
          queue->remove(*batch);
          --inFlight_;
          pause = firstPause;
          backingOff_ = false;
          break;
        case writeFate::refused: {
          auto aside = [&queue, &batch] { return queue->setAside(*batch); };
          std::pair<std::string, errorValue> kept =
              co_await offload(queue->reader(), std::move(aside));
          if (kept.second) {
            queue->remove(*batch);
            consoleError("Forward queue cannot keep %d points: %s\n", batch->lines, *kept.second);
          } else {
            consoleError("Influx server refused %d queued points with code %d; they are in %s\n",
                         batch->lines, outcome.status, kept.first);
          }
          --inFlight_;
          break;
        }
        case writeFate::retry:
          --inFlight_;
          backingOff_ = true;
          co_await rest(pause);
          pause = std::min(pause * 2, longestPause);
          break;
      }
    }
  }

  /// Waits on the drain task's timer; a write that reached the database ends the wait early.
  asio::awaitable<void> rest(std::chrono::milliseconds pause) {
    if (!woken_ && drainTimer_) {
      drainTimer_->expires_after(pause);
      co_await drainTimer_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    woken_ = false;
  }

  /// The database answered again: a drain task that waits out a failure tries at once.
  void wakeDrain() {
    if (drainer_ != nullptr && drainer_ != this) {
      drainer_->wakeDrain();
      return;
    }
    if (!backingOff_.load(std::memory_order_relaxed)) return;
    auto wake = [this] {
      woken_ = true;
      if (drainTimer_) drainTimer_->cancel();
    };
    asio::post(drainStrand_, std::move(wake));
  }

  asio::io_context& io_;
  std::shared_ptr<const influxTarget> target_;  // guarded by stateLock
  std::mutex gatherLock_;                       // guards the three below
  std::unique_ptr<sharedWrite> gathering_;
  std::deque<std::unique_ptr<sharedWrite>> ready_;  // to go as soon as requests are free
  int requestsInFlight_ = 0;                        // of frames; the drain task's do not count
  bool journalLater_ = false;                       // journalJoined is due at the turn's end
  // Set before the loops run, by open(), and not changed after.
  std::shared_ptr<forwardQueue> queue_;
  influxForwarder* drainer_ = nullptr;   // the forwarder whose task drains queue_
  std::vector<influxForwarder*> group_;  // on the drainer: every forwarder sharing queue_
  std::atomic<int> inFlight_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> backingOff_{false};
  asio::strand<asio::io_context::executor_type> drainStrand_;
  std::optional<asio::steady_timer> drainTimer_;  // on drainStrand_
  bool woken_ = false;                            // on drainStrand_
};

asio::execution_context::id influxForwarder::id;

influxForwarder& forwarderOf(const asio::any_io_executor& executor) {
  auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  return asio::use_service<influxForwarder>(io);
}

}  // namespace

std::string influxBody(const serverMsg& msg, std::int64_t stamp) {
  std::string id = std::to_string(msg.id);
  std::string at = std::to_string(stamp);
  return "accelerometer,board=" + id + " value=" + std::to_string(msg.acc) + " " + at + "\n" +
         "light,board=" + id + " value=" + (msg.light ? "1" : "0") + " " + at;
}

sendPlan planSend(bool requestsInFlight, const std::optional<gatheredWrite>& gathering,
                  std::size_t lines, std::size_t bytes) {
  if (!gathering) return requestsInFlight ? sendPlan::join : sendPlan::alone;
  if (!gathering->sameTarget || gathering->lines + lines > writeLineLimit ||
      gathering->bytes + 1 + bytes > writeByteLimit)
    return sendPlan::startNew;
  return sendPlan::join;
}

writeFate fateOf(const httpOutcome& outcome) {
  if (outcome.error) return writeFate::retry;
  const long status = outcome.status;
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return writeFate::retry;
  return status <= 300 ? writeFate::delivered : writeFate::refused;
}

std::optional<std::uint64_t> parseByteSize(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  int shift = 0;
  if (!unit.empty()) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(unit[0])));
    const std::string_view units = "KMGT";
    const std::size_t at = units.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    shift = 10 * static_cast<int>(at + 1);
    unit.remove_prefix(1);
    if (unit != "" && unit != "B" && unit != "b" && unit != "iB" && unit != "ib")
      return std::nullopt;
  }
  if (shift > 0 && value > (~std::uint64_t{0} >> shift)) return std::nullopt;
  return value << shift;
}

void startForwarder(eventLoops& loops, const std::string& dir, std::uint64_t limit) {
  shareHttpConnections(static_cast<unsigned>(loops.size()));
  {
    stateHold hold;
    if (!config.Influx) return;
  }
  std::vector<influxForwarder*> group;
  for (std::size_t i = 0; i < loops.size(); ++i)
    group.push_back(&asio::use_service<influxForwarder>(loops[i]));
  influxForwarder* first = group.front();
  first->open(dir, limit, std::move(group));
}

asio::awaitable<std::size_t> stopForwarder(std::chrono::steady_clock::time_point deadline) {
  influxForwarder& forwarder = forwarderOf(co_await asio::this_coro::executor);
  co_return co_await forwarder.stop(deadline);
}

asio::awaitable<void> sendData(const serverMsg& msg) {
  try {
    influxForwarder& forwarder = forwarderOf(co_await asio::this_coro::executor);
    std::shared_ptr<const influxTarget> target = forwarder.target();
    if (!target) co_return;

    const std::string body = influxBody(msg, nowUnixNanos());
    httpOutcome outcome = co_await forwarder.forward(std::move(target), body, asio::use_awaitable);
    errCheckPanic(outcome.error, "Failed send to influx server");
    if (outcome.status > 300) consoleError("Influx server returned code %d\n", outcome.status);
  } catch (...) {
    logPanic(std::current_exception());
  }
}
