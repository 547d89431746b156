#include "server/utils/memorybudget.h"

#include <sys/socket.h>

#include <algorithm>
#include <cassert>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "server/utils/limits.h"

namespace {

// Below this much given up since the last trim the allocator keeps what it has: trimming walks
// every arena and costs more than a few pages are worth.
constexpr std::size_t trimThreshold = std::size_t{1} << 20;

// What a connection's read buffer and coroutine take beyond the bytes it charges, counted as
// given up when it closes: a flood of connections that charged next to nothing (a header sent a
// byte at a time) leaves as much behind as one that charged its buffers full.
constexpr std::size_t connectionFootprint = std::size_t{16} << 10;

std::int64_t signedCount(std::size_t n) {
  return static_cast<std::int64_t>(n);
}

}  // namespace

void memoryBudget::enroll(memoryHold& hold) {
  std::lock_guard guard(lock_);
  hold.place_ = holds_.insert(holds_.end(), &hold);
}

void memoryBudget::leave(memoryHold& hold) {
  std::lock_guard guard(lock_);
  holds_.erase(hold.place_);
}

// Each victim is the connection that holds the most at that moment. The scan is over every
// connection, but it runs only when the budget is full.
void memoryBudget::evictLargest() {
  std::lock_guard guard(lock_);
  while (total_.load(std::memory_order_relaxed) > static_cast<std::int64_t>(limit_)) {
    memoryHold* largest = nullptr;
    std::size_t most = 0;
    for (memoryHold* hold : holds_) {
      std::size_t counted = hold->counted_.load(std::memory_order_relaxed);
      if (counted > most && !hold->evicted_.load(std::memory_order_relaxed)) {
        most = counted;
        largest = hold;
      }
    }
    if (largest == nullptr) return;
    largest->evicted_.store(true, std::memory_order_release);
    total_.fetch_sub(signedCount(largest->counted_.exchange(0)), std::memory_order_relaxed);
    evictions_.fetch_add(1, std::memory_order_relaxed);
    // The descriptor is still the connection's: its hold leaves this list before it closes.
    ::shutdown(largest->fd_, largest->how_);
  }
}

void memoryBudget::maintain() {
  if (released_.load(std::memory_order_relaxed) >= trimThreshold) {
    released_.store(0, std::memory_order_relaxed);
    // Once now and once more at the next call: a connection's buffers are freed just after it
    // gives up its charge, some of them only once its last answer is out.
    trimsDue_.store(2, std::memory_order_relaxed);
  }
  if (trimsDue_.load(std::memory_order_relaxed) <= 0) return;
  trimsDue_.fetch_sub(1, std::memory_order_relaxed);
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

memoryHold::memoryHold(memoryBudget& budget, int fd, int how)
    : budget_(budget), fd_(fd), how_(how) {
  budget_.enroll(*this);
}

memoryHold::~memoryHold() {
  assertCounted();
  budget_.leave(*this);
  budget_.total_.fetch_sub(signedCount(counted_.exchange(0)), std::memory_order_relaxed);
  budget_.released_.fetch_add(std::max(mine_, connectionFootprint), std::memory_order_relaxed);
}

// What the budget counts of a hold is all the owner holds, or nothing once evicted: never more.
void memoryHold::assertCounted() const {
  [[maybe_unused]] const std::size_t counted = counted_.load(std::memory_order_relaxed);
  assert(counted == 0 || counted == mine_);
}

void memoryHold::set(std::size_t bytes) {
  assertCounted();
  if (bytes == mine_) return;
  if (bytes < mine_) budget_.released_.fetch_add(mine_ - bytes, std::memory_order_relaxed);
  mine_ = bytes;
  if (evicted()) return;
  // The budget may take this hold's count away at any moment; exchanging it keeps the total
  // right whichever comes first.
  const std::size_t before = counted_.exchange(bytes);
  const std::int64_t total = budget_.total_.fetch_add(signedCount(bytes) - signedCount(before),
                                                      std::memory_order_relaxed) +
                             signedCount(bytes) - signedCount(before);
  if (evicted()) {
    budget_.total_.fetch_sub(signedCount(counted_.exchange(0)), std::memory_order_relaxed);
    return;
  }
  if (bytes > before && total > static_cast<std::int64_t>(budget_.limit())) budget_.evictLargest();
}

memoryBudget& processMemoryBudget() {
  static memoryBudget budget(processLimits().MemoryLimit);
  return budget;
}
