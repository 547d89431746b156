#include "server/interface/webwatch.h"

#include <sys/socket.h>

#include <algorithm>

#include "server/utils/listener.h"

namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

std::int64_t ns(steady_clock::time_point t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t ns(steady_clock::duration d) {
  return std::chrono::duration_cast<nanoseconds>(d).count();
}

// A newcomer that has sent nothing yet keeps its place for this long, so that it has the time to
// send its request before an idle connection's fate meets it.
constexpr std::chrono::seconds newcomerTime{1};

}  // namespace

webPlaces webPlacesFor(std::size_t share) {
  webPlaces places;
  places.Closing = share / 16;
  places.Reserve = std::min<std::size_t>(share / 16, 64);
  if (share >= 4) {
    places.Closing = std::max<std::size_t>(places.Closing, 1);
    places.Reserve = std::max<std::size_t>(places.Reserve, 1);
  }
  places.Ordinary = share - places.Closing - places.Reserve;
  return places;
}

std::int64_t webWatch::entry::nowNs() {
  return ns(steady_clock::now());
}

webWatch::entry::entry(webWatch& watch, int fd, std::string client, std::string group)
    : watch_(watch),
      fd_(fd),
      client_(std::move(client)),
      group_(std::move(group)),
      admitted_(nowNs()),
      since_(admitted_) {
  // Reading side only: a request cut short for its memory still gets its 431 or 413.
  hold_.emplace(watch.budget_, fd, SHUT_RD);
}

void webWatch::entry::enter(phase p, std::int64_t now) {
  // The start time is stored before the phase is released, so admit, which loads the phase first
  // with acquire, does not pair a new phase with an older start.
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

bool webWatch::entry::identified(bool trusted) {
  std::lock_guard guard(watch_.lock_);
  known_.store(true, std::memory_order_relaxed);
  if (leaving_) return cutShort() == 0;
  if (trusted) {
    trusted_ = true;
    probation_ = false;
    return true;
  }
  if (!probation_) return true;
  probation_ = false;
  if (watch_.live_ - watch_.reserved_.size() < watch_.places_.Ordinary) {
    // An ordinary place came free meanwhile: the connection moves there.
    watch_.leaveReserve(*this);
    return true;
  }
  watch_.forget(*this);
  int none = 0;
  verdict_.compare_exchange_strong(none, 503, std::memory_order_acq_rel);
  return false;
}

void webWatch::entry::answering() {
  enter(phase::answering, nowNs());
}

void webWatch::entry::writing(std::size_t sent) {
  bytes_.store(sent, std::memory_order_relaxed);
  if (phase_.load(std::memory_order_relaxed) != phase::writing) {
    paceBytes_.store(sent, std::memory_order_relaxed);
    enter(phase::writing, nowNs());
  }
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

void webWatch::entry::onClosed(std::function<void()> stop) {
  std::lock_guard guard(watch_.lock_);
  if (shut_) {
    if (stop) stop();
    return;
  }
  onClosed_ = std::move(stop);
}

void webWatch::entry::cut(int status, int how) {
  int none = 0;
  verdict_.compare_exchange_strong(none, status, std::memory_order_acq_rel);
  if (shut_) return;
  if (how == SHUT_RDWR) {
    shut_ = true;
    // Whatever the handler waits for ends too: otherwise the descriptor stays until it is done.
    if (onClosed_) std::exchange(onClosed_, nullptr)();
  }
  ::shutdown(fd_, how);
}

void webWatch::entry::leave() {
  hold_.reset();
  std::lock_guard guard(watch_.lock_);
  onClosed_ = nullptr;
  if (!listed_) return;
  listed_ = false;
  watch_.entries_.erase(place_);
  if (!leaving_) watch_.forget(*this);
}

void webWatch::count(entry& e) {
  ++live_;
  ++perClient_[e.client_];
  ++perGroup_[e.group_];
  if (e.reserve_) e.reservePlace_ = reserved_.insert(reserved_.end(), &e);
}

void webWatch::leaveReserve(entry& e) {
  if (!e.reserve_) return;
  e.reserve_ = false;
  reserved_.erase(e.reservePlace_);
}

void webWatch::forget(entry& e) {
  e.leaving_ = true;
  --live_;
  for (auto* counts : {&perClient_, &perGroup_}) {
    auto it = counts->find(counts == &perClient_ ? e.client_ : e.group_);
    if (it != counts->end() && --it->second == 0) counts->erase(it);
  }
  leaveReserve(e);
  e.probation_ = false;
}

void webWatch::evict(entry& victim) {
  forget(victim);
  switch (victim.phase_.load(std::memory_order_acquire)) {
    case entry::phase::idle:
      victim.cut(0, SHUT_RDWR);  // a connection between requests just closes
      break;
    case entry::phase::header:
    case entry::phase::body:
      victim.cut(503, SHUT_RD);  // the request still gets its answer
      break;
    case entry::phase::answering:
    case entry::phase::writing:
    case entry::phase::closing:
      // An answer that would have to wait for its client to read it is not waited for.
      victim.cut(503, SHUT_RDWR);
      break;
  }
}

namespace {

// Of the connections that may give way (see eligible), the one whose phase began first.
template <class Eligible>
webWatch::entry* oldestOf(const std::list<webWatch::entry*>& entries, Eligible eligible,
                          std::int64_t (*since)(const webWatch::entry&)) {
  webWatch::entry* oldest = nullptr;
  for (auto* e : entries) {
    if (!eligible(*e)) continue;
    if (!oldest || since(*e) < since(*oldest)) oldest = e;
  }
  return oldest;
}

}  // namespace

webWatch::entry* webWatch::ordinaryVictim(const entry& newcomer) {
  const std::int64_t now = entry::nowNs();
  const std::int64_t grace = ns(newcomerTime);
  auto since = [](const entry& e) { return e.since_.load(std::memory_order_relaxed); };
  auto mayGo = [](const entry& e) { return !e.leaving_ && !e.reserve_ && !e.trusted_; };

  entry* idle = oldestOf(
      entries_,
      [&](const entry& e) {
        return mayGo(e) && e.phase_.load(std::memory_order_acquire) == entry::phase::idle &&
               (e.used_.load(std::memory_order_relaxed) || now - since(e) >= grace);
      },
      +since);
  if (idle) return idle;

  // One client, then one group of clients, must not keep every other one out: the one with the
  // most connections gives up its oldest request to a newcomer whose own holds fewer.
  auto heaviest = [&](const std::unordered_map<std::string, std::size_t>& counts,
                      const std::string& mine, const std::string entry::*key) -> entry* {
    const std::string* most = nullptr;
    std::size_t mostCount = 0;
    for (const auto& [name, n] : counts) {
      if (n > mostCount) {
        mostCount = n;
        most = &name;
      }
    }
    auto own = counts.find(mine);
    const std::size_t mineCount = own == counts.end() ? 0 : own->second;
    if (!most || *most == mine || mineCount + 1 >= mostCount) return nullptr;
    return oldestOf(
        entries_, [&](const entry& e) { return mayGo(e) && e.*key == *most; }, +since);
  };
  if (entry* v = heaviest(perClient_, newcomer.client_, &entry::client_)) return v;
  return heaviest(perGroup_, newcomer.group_, &entry::group_);
}

// The reserve is small: it is searched whole. A client that has a connection waiting there
// already waits for it: one flooding address cannot turn the reserve over and over.
webWatch::entry* webWatch::reserveVictim(const entry& newcomer) {
  entry* waiting = nullptr;
  entry* idle = nullptr;
  for (entry* e : reserved_) {
    if (e->probation_) {
      if (e->client_ == newcomer.client_) return nullptr;
      if (!waiting) waiting = e;  // the list is in the order they came
    } else if (e->phase_.load(std::memory_order_acquire) == entry::phase::idle &&
               (!idle || e->since_.load(std::memory_order_relaxed) <
                             idle->since_.load(std::memory_order_relaxed))) {
      idle = e;
    }
  }
  return waiting ? waiting : idle;
}

std::unique_ptr<webWatch::entry> webWatch::admit(int fd, std::string_view peer) {
  auto fresh = std::make_unique<entry>(*this, fd, clientOf(peer), clientGroupOf(peer));
  std::lock_guard guard(lock_);
  if (entries_.size() >= places_.total()) {
    refused_.add();
    return nullptr;
  }
  if (live_ - reserved_.size() >= places_.Ordinary) {
    if (entry* victim = ordinaryVictim(*fresh)) {
      evict(*victim);
    } else {
      if (reserved_.size() >= places_.Reserve) {
        entry* victim = reserveVictim(*fresh);
        if (!victim) {
          refused_.add();
          return nullptr;
        }
        evict(*victim);
      }
      fresh->reserve_ = true;
      fresh->probation_ = true;
    }
  }
  fresh->place_ = entries_.insert(entries_.end(), fresh.get());
  fresh->listed_ = true;
  count(*fresh);
  return fresh;
}

void webWatch::sweep(steady_clock::time_point at) {
  const std::int64_t now = ns(at);
  const std::int64_t headerTime = ns(limits_.HeaderTimeout);
  const std::int64_t probation = ns(probationTime);
  // A pace: bytes must move by minimum in every interval, or the connection is cut.
  auto keepsPace = [now](entry& e, std::int64_t interval, std::size_t minimum) {
    if (now - e.since_.load(std::memory_order_relaxed) < interval) return true;
    const std::size_t bytes = e.bytes_.load(std::memory_order_relaxed);
    if (bytes - e.paceBytes_.load(std::memory_order_relaxed) < minimum) return false;
    e.paceBytes_.store(bytes, std::memory_order_relaxed);
    e.since_.store(now, std::memory_order_relaxed);
    return true;
  };
  std::lock_guard guard(lock_);
  for (entry* e : entries_) {
    const std::int64_t since = e->since_.load(std::memory_order_relaxed);
    const auto phase = e->phase_.load(std::memory_order_acquire);
    if (e->probation_ && now - e->admitted_ > probation &&
        (phase == entry::phase::idle || phase == entry::phase::header)) {
      forget(*e);
      if (phase == entry::phase::idle) {
        e->cut(0, SHUT_RDWR);
      } else {
        e->cut(408, SHUT_RD);
        e->enter(entry::phase::closing, now);
      }
      continue;
    }
    switch (phase) {
      case entry::phase::header:
        if (now - since > headerTime) {
          e->cut(408, SHUT_RD);
          e->enter(entry::phase::closing, now);
        }
        break;
      case entry::phase::body:
        if (!keepsPace(*e, ns(limits_.BodyInterval), limits_.BodyMinimum)) {
          e->cut(408, SHUT_RD);
          e->enter(entry::phase::closing, now);
        }
        break;
      case entry::phase::writing:
        // A client that does not take its answer would hold the descriptor for ever.
        if (!keepsPace(*e, ns(limits_.WriteInterval), limits_.WriteMinimum)) {
          if (!e->leaving_) forget(*e);
          e->cut(0, SHUT_RDWR);
        }
        break;
      case entry::phase::closing:
        // The rest of a refused request is read for the client's sake, so that it can take its
        // answer before the connection goes; for as long as an answer may take, no longer.
        if (now - since > ns(limits_.WriteInterval)) e->cut(408, SHUT_RDWR);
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

std::size_t webWatch::held() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}
