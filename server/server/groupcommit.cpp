#include "server/server/groupcommit.h"

#include <algorithm>
#include <cassert>
#include <utility>

sendPlan planSend(bool requestsInFlight, const std::optional<gatheredWrite>& gathering,
                  std::size_t lines, std::size_t bytes, std::size_t lineLimit,
                  std::size_t byteLimit) {
  if (!gathering) return requestsInFlight ? sendPlan::join : sendPlan::alone;
  if (!gathering->sameTarget || gathering->lines + lines > lineLimit ||
      gathering->bytes + 1 + bytes > byteLimit)
    return sendPlan::startNew;
  return sendPlan::join;
}

void groupCommit::actions::clear() {
  Journal.clear();
  Send.clear();
  Queue.clear();
  Release.clear();
  Late.clear();
  TurnEnd = false;
  Wake.reset();
  SlowStarted = false;
  SlowEnded = false;
}

groupCommit::groupCommit(commitBounds bounds) : bounds_(bounds) {
  assert(bounds_.InFlight > 0);
}

groupCommit::write groupCommit::begin(std::uint64_t target, clock::time_point now) {
  write w;
  w.Id = nextWrite_++;
  w.Target = target;
  w.FirstDecoded = now;
  return w;
}

groupCommit::placement groupCommit::frame(frameId f, std::uint64_t target, std::size_t lines,
                                          std::size_t bytes, clock::time_point now, actions& out) {
  auto add = [&](write& w) {
    w.Frames.push_back({f, now, lines});
    w.Bytes += (w.Lines > 0 ? 1 : 0) + bytes;
    w.Lines += lines;
  };
  if (stopped_) {
    write w = begin(target, now);
    add(w);
    const placement alone{w.Id, true};
    toQueue(w, out);
    return alone;
  }
  std::optional<gatheredWrite> gathered;
  if (gathering_)
    gathered = gatheredWrite{gathering_->Lines, gathering_->Bytes, gathering_->Target == target};
  const sendPlan plan =
      planSend(!inFlight_.empty(), gathered, lines, bytes, bounds_.Lines, bounds_.Bytes);
  placement placed;
  if (plan == sendPlan::alone) {
    write w = begin(target, now);
    add(w);
    placed = {w.Id, true};
    sendOrQueue(std::move(w), now, out);
  } else {
    if (plan == sendPlan::startNew) {
      write full = std::move(*gathering_);
      gathering_.reset();
      if (waiting_.size() < bounds_.Waiting)
        waiting_.push_back(std::move(full));
      else
        toQueue(full, out);
    }
    if (!gathering_) {
      gathering_ = begin(target, now);
      placed.NewWrite = true;
    }
    // Its lines reach the journal, or the request, when the turn ends.
    if (!turnEndDue_) out.TurnEnd = turnEndDue_ = true;
    add(*gathering_);
    gathering_->Journaled = false;
    placed.Write = gathering_->Id;
    if (plan == sendPlan::startNew) pump(now, false, out);
  }
  finish(out);
  return placed;
}

void groupCommit::turnEnded(clock::time_point now, actions& out) {
  turnEndDue_ = false;
  if (!stopped_) {
    if (gathering_) {
      if (waiting_.empty() && inFlight_.size() < bounds_.InFlight) {
        write w = std::move(*gathering_);
        gathering_.reset();
        sendOrQueue(std::move(w), now, out);
      } else if (slow_) {
        // A slow database holds every request: what cannot go now waits on disk, not here.
        toQueue(*gathering_, out);
        gathering_.reset();
      } else {
        // With every request taken it stays open, to go with all that gathers meanwhile.
        out.Journal.push_back(gathering_->Id);
        gathering_->Journaled = true;
      }
    }
    for (write& w : waiting_) {
      if (w.Journaled) continue;
      out.Journal.push_back(w.Id);
      w.Journaled = true;
    }
    if (slow_) {
      for (write& w : waiting_) toQueue(w, out);
      waiting_.clear();
    }
  }
  finish(out);
}

void groupCommit::answered(writeId id, writeFate fate, clock::time_point sentAt,
                           clock::time_point now, actions& out) {
  auto it =
      std::find_if(inFlight_.begin(), inFlight_.end(), [id](const write& w) { return w.Id == id; });
  if (it == inFlight_.end()) return;
  write done = std::move(*it);
  inFlight_.erase(it);
  for (const frameEntry& f : done.Frames) out.Release.push_back({f.Id, fate});
  if (done.LinesWentOn > 0) out.Late.push_back({id, fate, done.LinesWentOn});
  if (slow_ && now - sentAt <= bounds_.FrameWait) {
    slow_ = false;
    out.SlowEnded = true;
  }
  if (!stopped_) pump(now, true, out);
  finish(out);
}

void groupCommit::tick(clock::time_point now, actions& out) {
  if (!stopped_) {
    if (!slow_) {
      bool wentOn = false;
      auto overdue = [&](write& w) {
        auto waited = std::find_if(w.Frames.begin(), w.Frames.end(), [&](const frameEntry& f) {
          return now - f.Decoded < bounds_.FrameWait;
        });
        if (waited == w.Frames.begin()) return;
        // A frame goes on only with its lines kept where a crash cannot take them.
        if (!w.Journaled) {
          out.Journal.push_back(w.Id);
          w.Journaled = true;
        }
        for (auto f = w.Frames.begin(); f != waited; ++f) {
          out.Release.push_back({f->Id, std::nullopt});
          w.LinesWentOn += f->Lines;
        }
        w.Frames.erase(w.Frames.begin(), waited);
        wentOn = true;
      };
      for (write& w : inFlight_) overdue(w);
      for (write& w : waiting_) overdue(w);
      if (gathering_) overdue(*gathering_);
      if (wentOn) {
        slow_ = true;
        out.SlowStarted = true;
      }
    }
    auto expired = [&](const write& w) { return now - w.FirstDecoded >= bounds_.WriteLimit; };
    if (gathering_ && expired(*gathering_)) {
      toQueue(*gathering_, out);
      gathering_.reset();
    }
    while (!waiting_.empty() && expired(waiting_.front())) {
      toQueue(waiting_.front(), out);
      waiting_.pop_front();
    }
  }
  finish(out);
}

void groupCommit::stop(actions& out) {
  stopped_ = true;
  if (gathering_) {
    toQueue(*gathering_, out);
    gathering_.reset();
  }
  for (write& w : waiting_) toQueue(w, out);
  waiting_.clear();
  finish(out);
}

std::size_t groupCommit::waitingFrames() const {
  std::size_t n = gathering_ ? gathering_->Frames.size() : 0;
  for (const write& w : waiting_) n += w.Frames.size();
  for (const write& w : inFlight_) n += w.Frames.size();
  return n;
}

void groupCommit::sendOrQueue(write w, clock::time_point now, actions& out) {
  const clock::time_point deadline = w.FirstDecoded + bounds_.WriteLimit;
  if (stopped_ || now >= deadline) {
    toQueue(w, out);
    return;
  }
  if (inFlight_.size() >= bounds_.InFlight) {
    if (waiting_.size() < bounds_.Waiting)
      waiting_.push_back(std::move(w));
    else
      toQueue(w, out);
    return;
  }
  out.Send.push_back({w.Id, deadline - now});
  w.Journaled = true;
  w.SentAt = now;
  inFlight_.push_back(std::move(w));
  assert(inFlight_.size() <= bounds_.InFlight);
}

void groupCommit::toQueue(write& w, actions& out) {
  out.Queue.push_back(w.Id);
  goOn(w, out);
}

void groupCommit::goOn(write& w, actions& out) {
  for (const frameEntry& f : w.Frames) {
    out.Release.push_back({f.Id, std::nullopt});
    w.LinesWentOn += f.Lines;
  }
  w.Frames.clear();
}

void groupCommit::pump(clock::time_point now, bool withGathering, actions& out) {
  while (!waiting_.empty() && inFlight_.size() < bounds_.InFlight) {
    write w = std::move(waiting_.front());
    waiting_.pop_front();
    sendOrQueue(std::move(w), now, out);
  }
  // A write held back for a free request goes now, with all that gathered meanwhile.
  if (withGathering && gathering_ && waiting_.empty() && inFlight_.size() < bounds_.InFlight) {
    write w = std::move(*gathering_);
    gathering_.reset();
    sendOrQueue(std::move(w), now, out);
  }
}

void groupCommit::releaseJournaled(actions& out) {
  for (write& w : inFlight_) goOn(w, out);
  for (write& w : waiting_)
    if (w.Journaled) goOn(w, out);
  if (gathering_ && gathering_->Journaled) goOn(*gathering_, out);
}

void groupCommit::finish(actions& out) {
  if (slow_ || stopped_) releaseJournaled(out);
  std::optional<clock::time_point> wake;
  auto sooner = [&wake](clock::time_point t) {
    if (!wake || t < *wake) wake = t;
  };
  auto watch = [&](const write& w, bool sent) {
    if (!slow_ && !w.Frames.empty()) sooner(w.Frames.front().Decoded + bounds_.FrameWait);
    if (!sent) sooner(w.FirstDecoded + bounds_.WriteLimit);
  };
  if (!stopped_) {
    for (const write& w : inFlight_) watch(w, true);
    for (const write& w : waiting_) watch(w, false);
    if (gathering_) watch(*gathering_, false);
  }
  out.Wake = wake;
}
