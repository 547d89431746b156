#include "server/server/forwarder.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <charconv>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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
#include "server/server/forwardmetrics.h"
#include "server/server/forwardqueue.h"
#include "server/utils/console.h"
#include "server/utils/encoding.h"
#include "server/utils/errors.h"
#include "server/utils/offload.h"
#include "server/utils/text.h"
#include "server/utils/timefmt.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The drain task's pause after a failed try, doubling up to the longest while the database stays
// away; and how often it looks for work when the queue is empty.
constexpr auto firstPause = std::chrono::milliseconds(1s);
constexpr auto longestPause = std::chrono::milliseconds(30s);
constexpr auto idlePoll = std::chrono::milliseconds(1s);
// Batches of the queue on their way at once: the database takes several requests in parallel
// (one at a time drained 262 000 readings a second, 0.23-0.31 of what influxd took from 8
// connections of 5 000-line requests; 8 in rounds, each waiting for its slowest, 0.46).
constexpr std::size_t drainBatchesInFlight = 8;

/// The URL and the Authorization line of one database setting, made once for it.
struct influxTarget {
  configInflux settings;
  std::string url;
  std::string authorization;
  std::uint64_t id = 0;  ///< tells the targets apart for group commit
};

/// One request to the database, counted with its outcome and how long it took.
asio::awaitable<httpOutcome> timedPost(const influxTarget& target, const std::string& body,
                                       std::chrono::milliseconds limit = 120s) {
  const auto sent = std::chrono::steady_clock::now();
  const databaseWriteInFlight counted(lineCount(body));
  httpOutcome outcome =
      co_await forwarderTransport().Post(target.url, body, target.authorization, limit);
  countDatabaseWrite(outcome.error                                   ? databaseOutcome::failed
                     : outcome.status >= 200 && outcome.status < 300 ? databaseOutcome::ok
                                                                     : databaseOutcome::refused,
                     std::chrono::steady_clock::now() - sent);
  co_return outcome;
}

/// What became of the points of a frame's write, for the metrics: a retry is queued, where there
/// is a queue, and counted when the drain task delivers it.
void countFate(writeFate fate, std::size_t points, bool queued) {
  switch (fate) {
    case writeFate::delivered:
      countPointsWritten(points);
      break;
    case writeFate::refused:
      countBatchRefused();
      countPointsDropped(dropReason::refused, points);
      break;
    case writeFate::retry:
      if (!queued) countPointsDropped(dropReason::unqueued, points);
      break;
  }
}

/// The time a frame waits for its write's outcome (SENSORGATE_FRAME_WAIT_MS), set at start.
std::atomic<std::int64_t> frameWaitMillis{1000};

commitBounds boundsNow() {
  commitBounds bounds;
  bounds.FrameWait = std::chrono::milliseconds(frameWaitMillis.load(std::memory_order_relaxed));
  return bounds;
}

/// The lines about many frames at once, which a hung database must not multiply: one when the
/// first loop stops waiting for the database and one when the last waits again, and a tally of
/// the late outcomes of writes whose frames had gone on, at most one line every 10 s.
class slowReports {
 public:
  void started(std::chrono::milliseconds wait) {
    if (slowLoops_.fetch_add(1) != 0) return;
    consoleWrite(formatMessage("Influx server has not answered within %d ms: frames go on without "
                               "waiting for it, their points kept in the forward queue\n",
                               {fmtArg(wait.count())}),
                 consoleLevel::warning);
  }
  void ended(std::chrono::milliseconds wait) {
    if (slowLoops_.fetch_sub(1) != 1) return;
    consolePrint("Influx server answers within %d ms again: frames wait for it again\n",
                 wait.count());
  }
  /// A loop that was slow ends without a word (its io_context goes).
  void forget() { slowLoops_.fetch_sub(1); }
  void late(writeFate fate, std::size_t lines, const httpOutcome& outcome) {
    std::lock_guard hold(lock_);
    (fate == writeFate::delivered ? stored_
     : fate == writeFate::retry   ? queued_
                                  : refused_) += lines;
    if (outcome.error)
      lastProblem_ = *outcome.error;
    else if (fate != writeFate::delivered)
      lastProblem_ = "code " + std::to_string(outcome.status);
  }
  void dropped(std::size_t lines) {
    std::lock_guard hold(lock_);
    dropped_ += lines;
  }
  /// Prints what was tallied, when there is something and the last line is 10 s old.
  void flush() {
    std::string text;
    {
      std::lock_guard hold(lock_);
      const auto now = std::chrono::steady_clock::now();
      if (stored_ + queued_ + refused_ + dropped_ == 0 || (printed_ && now - *printed_ < 10s))
        return;
      printed_ = now;
      if (stored_ + queued_ + refused_ > 0) {
        text = formatMessage(
            "Influx server, late outcomes for frames that went on: %d points "
            "stored, %d queued for another try, %d refused\n",
            {fmtArg(stored_), fmtArg(queued_), fmtArg(refused_)});
        if (!lastProblem_.empty()) text += lastProblem_ + "\n";
      }
      if (dropped_ > 0)
        text += formatMessage(
            "Forward queue unavailable: %d points of frames that went on were "
            "dropped\n",
            {fmtArg(dropped_)});
      stored_ = queued_ = refused_ = dropped_ = 0;
      lastProblem_.clear();
    }
    consoleWrite(text, consoleLevel::warning);
  }

 private:
  std::atomic<int> slowLoops_{0};
  std::mutex lock_;
  std::size_t stored_ = 0, queued_ = 0, refused_ = 0, dropped_ = 0;
  std::string lastProblem_;
  std::optional<std::chrono::steady_clock::time_point> printed_;
};

slowReports& reports() {
  static slowReports r;
  return r;
}

/// What a frame's wait for the database came to: the outcome of the request that carried its
/// lines, or none when it went on without it.
struct frameOutcome {
  httpOutcome Outcome;
  bool WentOn = false;
};

/// The forwarder of one io_context: the group commit of its frames (groupCommit decides, this
/// carries the decisions out: bodies, journal records, requests, timers, waking the frames), and
/// the durable queue, which the forwarders of all loops share; one of them runs its drain task.
class influxForwarder : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  using clock = groupCommit::clock;

  explicit influxForwarder(asio::io_context& io)
      : asio::execution_context::service(io),
        io_(io),
        rule_(boundsNow()),
        wake_(io),
        drainStrand_(io.get_executor()) {
    drainTimer_.emplace(drainStrand_);
  }

  /// A frame's write: its lines go out alone or with those of other frames, and the frame waits
  /// for the outcome of the request that carried them, or until it goes on without it.
  template <class Token>
  auto forward(std::shared_ptr<const influxTarget> target, const serverMsg& msg, Token&& token) {
    auto initiation = [this](auto handler, std::shared_ptr<const influxTarget> to, serverMsg m) {
      // The tracked executor keeps the frame's io_context running while the answer is awaited.
      asio::any_io_executor home = asio::prefer(asio::get_associated_executor(handler),
                                                asio::execution::outstanding_work.tracked);
      place(std::move(to), m, outcomeHandler(std::move(handler)), std::move(home));
    };
    return asio::async_initiate<Token, void(frameOutcome)>(initiation, token, std::move(target),
                                                           msg);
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
    static std::atomic<std::uint64_t> targets{0};
    made->id = ++targets;
    stateHold hold;
    target_ = made;
    return made;
  }

  /// Opens the queue and starts its drain task here, for this forwarder and those of the other
  /// loops: they share the queue, and their writes that get through wake this one's drain task.
  void open(const std::string& dir, std::uint64_t limit, std::uint64_t reserve,
            std::vector<influxForwarder*> group) {
    auto queue = std::make_shared<forwardQueue>(dir, limit, queueSyncs{}, reserve);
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

  /// The group's writes stop waiting: on each loop, no frame waits any more, and what is not
  /// sent goes to the queue, as the lines of every frame that comes from now on.
  void beginStop() {
    if (group_.empty()) group_.push_back(this);
    for (influxForwarder* member : group_) {
      member->stopping_ = true;
      asio::post(member->io_, [member] { member->stopRule(); });
    }
  }

  /// The rest of the stop: the group's requests in flight get until the deadline, then the queue
  /// is made durable. The points still waiting for the database.
  asio::awaitable<std::size_t> stop(std::chrono::steady_clock::time_point deadline) {
    beginStop();
    auto busy = [this] {
      return std::any_of(group_.begin(), group_.end(), [](influxForwarder* member) {
        return member->inFlight_.load() > 0 || !member->stopped_.load();
      });
    };
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (busy() && std::chrono::steady_clock::now() < deadline) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    reports().flush();
    if (!queue_) co_return 0;
    queue_->syncAll();
    co_return queue_->queuedLines() + queue_->journalLines();
  }

 private:
  using outcomeHandler = asio::any_completion_handler<void(frameOutcome)>;
  struct waitingFrame {
    // Boost 1.81's any_completion_handler recurses without end in its move assignment: the
    // handler is only ever constructed in place.
    std::optional<outcomeHandler> handler;
    asio::any_io_executor home;
  };
  /// The body of one write and where its lines are kept meanwhile.
  struct pendingWrite {
    std::shared_ptr<const influxTarget> target;
    std::string body;
    std::size_t lines = 0;
    std::size_t journaledBytes = 0, journaledLines = 0;  // of body, in the journal under tickets
    std::vector<queueTicket> tickets;
    clock::time_point sentAt;
  };
  /// A frame to wake once the lock is let go.
  struct wakeUp {
    outcomeHandler handler;
    asio::any_io_executor home;
    frameOutcome outcome;
  };

  void place(std::shared_ptr<const influxTarget> target, const serverMsg& msg,
             outcomeHandler handler, asio::any_io_executor home) {
    // Made before the lock, in a buffer of the thread's: the lines of one frame.
    thread_local std::string lines;
    lines.clear();
    appendInfluxLines(lines, msg, nowUnixNanos());
    std::unique_lock hold(lock_);
    const groupCommit::frameId frame = keep(std::move(handler), std::move(home));
    actions_.clear();
    const groupCommit::placement placed =
        rule_.frame(frame, target->id, 2, lines.size(), clock::now(), actions_);
    pendingWrite& write = writes_[placed.Write];
    if (placed.NewWrite) write.target = std::move(target);
    if (!write.body.empty()) write.body.push_back('\n');
    write.body.append(lines);
    write.lines += 2;
    // Inside the initiation no frame may be resumed at once.
    carryOut(hold, nullptr, true);
  }

  groupCommit::frameId keep(outcomeHandler handler, asio::any_io_executor home) {
    std::size_t slot;
    if (freeFrames_.empty()) {
      slot = frames_.size();
      frames_.emplace_back();
    } else {
      slot = freeFrames_.back();
      freeFrames_.pop_back();
    }
    frames_[slot].handler.emplace(std::move(handler));
    frames_[slot].home = std::move(home);
    return slot;
  }

  /// Carries out actions_ (see groupCommit::actions), then lets the lock go and wakes the frames
  /// released: with answered's outcome when they have a fate.
  void carryOut(std::unique_lock<std::mutex>& hold, const httpOutcome* answered, bool posted) {
    const groupCommit::actions& todo = actions_;
    for (groupCommit::writeId w : todo.Journal) journalRest(writes_[w]);
    std::vector<groupCommit::send> sends = todo.Send;
    for (const groupCommit::send& send : sends) {
      pendingWrite& write = writes_[send.Write];
      journalRest(write);
      write.sentAt = clock::now();
      ++inFlight_;
    }
    for (groupCommit::writeId w : todo.Queue) {
      auto it = writes_.find(w);
      if (it == writes_.end()) continue;
      queueWhole(it->second);
      writes_.erase(it);
    }
    std::vector<wakeUp> woken;
    woken.reserve(todo.Release.size());
    for (const groupCommit::release& r : todo.Release) {
      waitingFrame& frame = frames_[r.Frame];
      frameOutcome outcome;
      if (r.Fate && answered)
        outcome.Outcome = *answered;
      else
        outcome.WentOn = true;
      woken.push_back({std::move(*frame.handler), std::move(frame.home), std::move(outcome)});
      frame.handler.reset();
      freeFrames_.push_back(r.Frame);
    }
    for (const groupCommit::late& l : todo.Late)
      reports().late(l.Fate, l.Lines, answered ? *answered : httpOutcome{});
    const std::chrono::milliseconds wait(frameWaitMillis.load(std::memory_order_relaxed));
    if (todo.SlowStarted) reports().started(wait);
    if (todo.SlowEnded) reports().ended(wait);
    const bool turnEnd = todo.TurnEnd;
    arm(todo.Wake);
    stopped_ = rule_.stopped() && rule_.waitingFrames() == 0;
    hold.unlock();

    if (turnEnd) asio::defer(io_.get_executor(), [this] { turnEnded(); });
    for (const groupCommit::send& send : sends)
      asio::co_spawn(io_, carry(send.Write, send.Limit), asio::detached);
    // Each frame goes on here, on the thread that got the answer, one after the other: handing
    // them to other threads cost more in wake-ups than it gained (bench/README.md).
    for (wakeUp& w : woken) {
      auto resume = [handler = std::move(w.handler), outcome = std::move(w.outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      };
      if (posted)
        asio::post(w.home, std::move(resume));
      else
        asio::dispatch(w.home, std::move(resume));
    }
  }

  /// The write's lines not yet in the journal go there, in one record.
  void journalRest(pendingWrite& write) {
    // The journal never holds more of a write's points than the write carries.
    assert(write.journaledLines <= write.lines);
    if (!queue_ || write.journaledBytes >= write.body.size()) return;
    std::string_view rest = std::string_view(write.body).substr(write.journaledBytes);
    if (write.journaledBytes > 0) rest.remove_prefix(1);  // the line feed between records
    write.tickets.push_back(queue_->journal(rest, write.lines - write.journaledLines));
    write.journaledBytes = write.body.size();
    write.journaledLines = write.lines;
  }

  /// The write's lines go to the queue for the drain task, and out of the journal.
  void queueWhole(pendingWrite& write) {
    if (!queue_) {
      reports().dropped(write.lines);
      countPointsDropped(dropReason::unqueued, write.lines);
      return;
    }
    for (std::size_t i = 0; i < write.tickets.size(); ++i) {
      if (i == 0)
        queue_->requeue(write.tickets[i], write.body, write.lines);
      else
        queue_->settle(write.tickets[i]);
    }
    if (write.tickets.empty()) queue_->requeue(queueTicket{}, write.body, write.lines);
  }

  /// The timer for the rule's next tick: at wake, or none. A timer set for sooner stays as it is
  /// (its tick finds out what is due then): setting it again for every frame cost a system call
  /// a frame.
  void arm(const std::optional<clock::time_point>& wake) {
    if (!wake) {
      if (armedFor_) wake_.cancel();
      armedFor_.reset();
      return;
    }
    if (armedFor_ && *armedFor_ <= *wake) return;
    armedFor_ = wake;
    wake_.expires_at(*wake);
    wake_.async_wait([this, at = *wake](const boost::system::error_code& ec) {
      if (ec) return;
      std::unique_lock hold(lock_);
      if (armedFor_ == at) armedFor_.reset();
      actions_.clear();
      rule_.tick(clock::now(), actions_);
      carryOut(hold, nullptr, false);
    });
  }

  void turnEnded() {
    std::unique_lock hold(lock_);
    actions_.clear();
    rule_.turnEnded(clock::now(), actions_);
    carryOut(hold, nullptr, false);
  }

  void stopRule() {
    std::unique_lock hold(lock_);
    actions_.clear();
    rule_.stop(actions_);
    carryOut(hold, nullptr, false);
  }

  /// Sends one write and hands its outcome to the rule and to each of its frames.
  asio::awaitable<void> carry(groupCommit::writeId id, clock::duration limit) {
    std::shared_ptr<const influxTarget> target;
    const std::string* body = nullptr;
    {
      std::lock_guard hold(lock_);
      const pendingWrite& write = writes_.at(id);
      target = write.target;
      body = &write.body;  // not changed while the request is in flight
    }
    httpOutcome outcome;
    // The client looks at its time limits once a second: the second it may be late is taken off,
    // so that no write outlives the 120 s from its first frame's decoding.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit) - 1s;
    try {
      outcome = co_await timedPost(*target, *body, std::max(left, std::chrono::milliseconds(1)));
    } catch (const std::exception& e) {
      outcome.error = std::string("POST ") + target->url + ": " + e.what();
    }
    const writeFate fate = fateOf(outcome);
    std::unique_lock hold(lock_);
    auto it = writes_.find(id);
    assert(it != writes_.end() && "a write in flight is kept until its answer");
    const clock::time_point sentAt = it->second.sentAt;
    countFate(fate, it->second.lines, queue_ != nullptr);
    if (queue_) {
      for (std::size_t i = 0; i < it->second.tickets.size(); ++i) {
        if (fate == writeFate::retry && i == 0)
          queue_->requeue(it->second.tickets[i], it->second.body, it->second.lines);
        else
          queue_->settle(it->second.tickets[i]);
      }
      if (fate == writeFate::retry && it->second.tickets.empty())
        queue_->requeue(queueTicket{}, it->second.body, it->second.lines);
    }
    writes_.erase(it);
    // Only now: the stop counts what is queued once nothing is in flight.
    assert(inFlight_.load() > 0);
    --inFlight_;
    actions_.clear();
    rule_.answered(id, fate, sentAt, clock::now(), actions_);
    carryOut(hold, &outcome, false);
    if (fate != writeFate::retry) wakeDrain();
  }

  void shutdown() override {
    stopping_ = true;
    {
      std::lock_guard hold(lock_);
      if (rule_.slow()) reports().forget();
      frames_.clear();
      freeFrames_.clear();
      writes_.clear();
    }
    // Held so that they go while the loop's timer service still exists.
    drainTimer_.reset();
    wake_.cancel();
  }

  /// Sends the queue, oldest first, whenever it holds something and the database answers. Runs
  /// on drainStrand_, where its timer is also woken.
  asio::awaitable<void> drain(std::shared_ptr<forwardQueue> queue) {
    auto pause = firstPause;
    while (!stopping_) {
      reports().flush();
      std::shared_ptr<const influxTarget> to = queue->hasQueued() ? target() : nullptr;
      if (!to) {
        co_await rest(idlePoll);
        continue;
      }
      if (co_await sendQueue(*to, *queue)) {
        pause = firstPause;
        continue;
      }
      backingOff_ = true;
      co_await rest(pause);
      pause = std::min(pause * 2, longestPause);
    }
  }

  /// A batch of the queue on its way, and its outcome once it came.
  struct sentBatch {
    queueBatch batch;
    std::optional<httpOutcome> outcome;
  };

  /// Sends the queue until it is empty, with up to drainBatchesInFlight batches on their way: the
  /// next is read as soon as the oldest has been settled, so that the database never waits for a
  /// whole round. False when a batch must wait: the batches after it wait too (those that got
  /// through are sent again then, and stored once), and it returns once none is on its way.
  asio::awaitable<bool> sendQueue(const influxTarget& to, forwardQueue& queue) {
    std::deque<sentBatch> window;  // in the order read: the queue gives up records in that order
    std::size_t running = 0;
    asio::steady_timer answered(drainStrand_, asio::steady_timer::time_point::max());
    auto settled = [&]() -> asio::awaitable<void> {
      co_await answered.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    bool more = true;
    for (;;) {
      while (more && !stopping_ && window.size() < drainBatchesInFlight) {
        const queueBatch* after = window.empty() ? nullptr : &window.back().batch;
        auto read = [&queue, after] { return queue.oldest(writeLineLimit, writeByteLimit, after); };
        std::optional<queueBatch> next = co_await offload(queue.reader(), std::move(read));
        if (!next) {
          more = false;
          break;
        }
        // A deque keeps its elements in place as others come and go.
        sentBatch& sent = window.emplace_back(sentBatch{std::move(*next), std::nullopt});
        // Handed to co_spawn as it is, which keeps the lambda (and so its captures) alive.
        auto post = [&]() -> asio::awaitable<void> {
          ++inFlight_;
          ++running;
          httpOutcome outcome = co_await timedPost(to, sent.batch.body);
          --inFlight_;
          --running;
          sent.outcome = std::move(outcome);
          answered.cancel();
        };
        asio::co_spawn(drainStrand_, std::move(post), asio::detached);
      }
      if (window.empty()) co_return true;
      while (!window.front().outcome) co_await settled();
      bool retry = false;
      while (!window.empty() && window.front().outcome && !retry) {
        const queueBatch& batch = window.front().batch;
        const httpOutcome& outcome = *window.front().outcome;
        switch (fateOf(outcome)) {
          case writeFate::delivered:
            countPointsWritten(batch.lines);
            queue.remove(batch);
            backingOff_ = false;
            break;
          case writeFate::refused: {
            countBatchRefused();
            auto aside = [&queue, &batch] { return queue.setAside(batch); };
            std::pair<std::string, errorValue> kept =
                co_await offload(queue.reader(), std::move(aside));
            if (kept.second) {
              queue.remove(batch);
              countPointsDropped(dropReason::queueError, batch.lines);
              consoleError("Forward queue cannot keep %d points: %s\n", batch.lines, *kept.second);
            } else {
              consoleError("Influx server refused %d queued points with code %d; they are in %s\n",
                           batch.lines, outcome.status, kept.first);
            }
            break;
          }
          case writeFate::retry:
            retry = true;
            continue;
        }
        window.pop_front();
      }
      if (retry || (stopping_ && window.empty())) {
        while (running > 0) co_await settled();
        co_return !retry;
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
  std::mutex lock_;                             // guards the members up to armedFor_
  groupCommit rule_;
  groupCommit::actions actions_;  // of the event in hand; kept for its vectors' room
  std::unordered_map<groupCommit::writeId, pendingWrite> writes_;
  std::vector<waitingFrame> frames_;  // by frame id
  std::vector<std::size_t> freeFrames_;
  std::optional<clock::time_point> armedFor_;
  asio::steady_timer wake_;  // the rule's ticks
  // Set before the loops run, by open(), and not changed after.
  std::shared_ptr<forwardQueue> queue_;
  influxForwarder* drainer_ = nullptr;   // the forwarder whose task drains queue_
  std::vector<influxForwarder*> group_;  // on the drainer: every forwarder sharing queue_
  std::atomic<int> inFlight_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopped_{false};  // the rule has stopped and no frame waits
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

void appendInfluxLines(std::string& out, const serverMsg& msg, std::int64_t stamp) {
  out.append("accelerometer,board=");
  appendDecimal(out, msg.id);
  out.append(" value=");
  appendDecimal(out, msg.acc);
  out.push_back(' ');
  appendSigned(out, stamp);
  out.append("\nlight,board=");
  appendDecimal(out, msg.id);
  out.append(msg.light ? " value=1 " : " value=0 ");
  appendSigned(out, stamp);
}

std::string influxBody(const serverMsg& msg, std::int64_t stamp) {
  std::string body;
  appendInfluxLines(body, msg, stamp);
  return body;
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
    if (!unit.empty() && unit != "B" && unit != "b" && unit != "iB" && unit != "ib")
      return std::nullopt;
  }
  if (shift > 0 && value > (~std::uint64_t{0} >> shift)) return std::nullopt;
  return value << shift;
}

void startForwarder(eventLoops& loops, const std::string& dir, std::uint64_t limit,
                    std::chrono::milliseconds frameWait, std::uint64_t reserve) {
  frameWaitMillis.store(frameWait.count(), std::memory_order_relaxed);
  forwarderTransport().ShareConnections(static_cast<unsigned>(loops.size()));
  {
    stateHold hold;
    if (!config.Influx) return;
  }
  std::vector<influxForwarder*> group;
  for (std::size_t i = 0; i < loops.size(); ++i)
    group.push_back(&asio::use_service<influxForwarder>(loops[i]));
  influxForwarder* first = group.front();
  first->open(dir, limit, reserve, std::move(group));
}

asio::awaitable<void> beginForwarderStop() {
  forwarderOf(co_await asio::this_coro::executor).beginStop();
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

    frameOutcome done = co_await forwarder.forward(std::move(target), msg, asio::use_awaitable);
    // A frame that went on without its write's outcome prints nothing of it: the outcome is
    // reported for all such frames together.
    if (done.WentOn) co_return;
    errCheckPanic(done.Outcome.error, "Failed send to influx server");
    if (done.Outcome.status > 300)
      consoleError("Influx server returned code %d\n", done.Outcome.status);
  } catch (...) {
    logPanic(std::current_exception());
  }
}
