#include "server/interface/webwatch.h"

#include <sys/socket.h>

namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

std::int64_t ns(steady_clock::time_point t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t ns(steady_clock::duration d) {
  return std::chrono::duration_cast<nanoseconds>(d).count();
}

}  // namespace

std::int64_t webWatch::entry::nowNs() {
  return ns(steady_clock::now());
}

webWatch::entry::entry(webWatch& watch, int fd, std::string client)
    : watch_(watch), fd_(fd), client_(std::move(client)), since_(nowNs()) {
  // Reading side only: a request cut short for its memory still gets its 431 or 413.
  hold_.emplace(watch.budget_, fd, SHUT_RD);
}

void webWatch::entry::enter(phase p, std::int64_t now) {
  since_.store(now, std::memory_order_relaxed);
  phase_.store(p, std::memory_order_release);
}

bool webWatch::entry::reading(std::size_t requestBytes, bool headerDone, std::size_t holding) {
  const phase now = phase_.load(std::memory_order_relaxed);
  bytes_.store(requestBytes, std::memory_order_relaxed);
  if (requestBytes == 0) {
    if (now != phase::idle) enter(phase::idle, nowNs());
  } else if (!headerDone) {
    used_.store(true, std::memory_order_relaxed);
    if (now != phase::header) enter(phase::header, nowNs());
  } else if (now != phase::body) {
    used_.store(true, std::memory_order_relaxed);
    paceBytes_.store(requestBytes, std::memory_order_relaxed);
    enter(phase::body, nowNs());
  }
  if (hold_) hold_->set(holding);
  return cutShort() == 0;
}

void webWatch::entry::answering() {
  enter(phase::answering, nowNs());
}

void webWatch::entry::idle() {
  bytes_.store(0, std::memory_order_relaxed);
  enter(phase::idle, nowNs());
  if (hold_) hold_->set(0);
}

void webWatch::entry::closing() {
  enter(phase::closing, nowNs());
}

int webWatch::entry::cutShort() const {
  if (int status = verdict_.load(std::memory_order_acquire)) return status;
  if (hold_ && hold_->evicted())
    return phase_.load(std::memory_order_relaxed) == phase::body ? 413 : 431;
  return 0;
}

void webWatch::entry::cut(int status, int how) {
  int none = 0;
  verdict_.compare_exchange_strong(none, status, std::memory_order_acq_rel);
  if (shut_) return;
  if (how == SHUT_RDWR) shut_ = true;
  ::shutdown(fd_, how);
}

void webWatch::entry::leave() {
  hold_.reset();
  std::lock_guard guard(watch_.lock_);
  if (!listed_) return;
  listed_ = false;
  watch_.entries_.erase(place_);
  if (!leaving_) {
    --watch_.live_;
    if (auto it = watch_.perClient_.find(client_);
        it != watch_.perClient_.end() && --it->second == 0)
      watch_.perClient_.erase(it);
  }
}

// The caller holds the lock.
void webWatch::evict(entry& victim) {
  victim.leaving_ = true;
  --live_;
  if (auto it = perClient_.find(victim.client_); it != perClient_.end() && --it->second == 0)
    perClient_.erase(it);
  if (victim.phase_.load(std::memory_order_acquire) == entry::phase::idle)
    victim.cut(0, SHUT_RDWR);  // an idle keep-alive connection just closes
  else
    victim.cut(503, SHUT_RD);
}

std::unique_ptr<webWatch::entry> webWatch::admit(int fd, std::string client) {
  auto fresh = std::make_unique<entry>(*this, fd, client);
  const std::int64_t newcomerTime = ns(std::chrono::seconds(1));
  const std::int64_t now = entry::nowNs();
  std::lock_guard guard(lock_);
  if (live_ >= capacity_) {
    entry* victim = nullptr;
    for (entry* e : entries_) {
      if (e->leaving_ || e->phase_.load(std::memory_order_acquire) != entry::phase::idle) continue;
      if (!e->used_.load(std::memory_order_relaxed) &&
          now - e->since_.load(std::memory_order_relaxed) < newcomerTime)
        continue;
      if (!victim || e->since_.load(std::memory_order_relaxed) <
                         victim->since_.load(std::memory_order_relaxed))
        victim = e;
    }
    if (!victim) {
      // One client must not keep every other one out: the client with the most connections
      // gives up its oldest request to a client with fewer.
      const std::string* heaviest = nullptr;
      std::size_t most = 0;
      for (const auto& [name, count] : perClient_) {
        if (count > most) {
          most = count;
          heaviest = &name;
        }
      }
      auto own = perClient_.find(client);
      const std::size_t mine = own == perClient_.end() ? 0 : own->second;
      if (heaviest && *heaviest != client && mine + 1 < most) {
        for (entry* e : entries_) {
          if (e->leaving_ || e->client_ != *heaviest) continue;
          if (!victim || e->since_.load(std::memory_order_relaxed) <
                             victim->since_.load(std::memory_order_relaxed))
            victim = e;
        }
      }
    }
    if (!victim) {
      refused_.add();
      return nullptr;
    }
    evict(*victim);
  }
  fresh->place_ = entries_.insert(entries_.end(), fresh.get());
  fresh->listed_ = true;
  ++live_;
  ++perClient_[std::move(client)];
  return fresh;
}

void webWatch::sweep(steady_clock::time_point at) {
  const std::int64_t now = ns(at);
  const std::int64_t headerTime = ns(limits_.HeaderTimeout);
  const std::int64_t interval = ns(limits_.BodyInterval);
  std::lock_guard guard(lock_);
  for (entry* e : entries_) {
    const std::int64_t since = e->since_.load(std::memory_order_relaxed);
    switch (e->phase_.load(std::memory_order_acquire)) {
      case entry::phase::header:
        if (now - since > headerTime) {
          e->cut(408, SHUT_RD);
          e->enter(entry::phase::closing, now);
        }
        break;
      case entry::phase::body:
        if (now - since >= interval) {
          const std::size_t bytes = e->bytes_.load(std::memory_order_relaxed);
          if (bytes - e->paceBytes_.load(std::memory_order_relaxed) < limits_.BodyMinimum) {
            e->cut(408, SHUT_RD);
            e->enter(entry::phase::closing, now);
          } else {
            e->paceBytes_.store(bytes, std::memory_order_relaxed);
            e->since_.store(now, std::memory_order_relaxed);
          }
        }
        break;
      case entry::phase::closing:
        // Nothing more is read, and an answer the client does not take is abandoned.
        if (now - since > headerTime) e->cut(408, SHUT_RDWR);
        break;
      case entry::phase::idle:
      case entry::phase::answering:
        break;
    }
  }
}

std::size_t webWatch::size() const {
  std::lock_guard guard(lock_);
  return live_;
}
