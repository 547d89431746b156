#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

class memoryHold;

/// The bytes that connections hold for requests and frames still arriving, counted together
/// across every connection of the process and bounded: a charge that takes the total over the
/// limit closes the connections holding the most until the total fits again. Thread-safe.
class memoryBudget {
 public:
  explicit memoryBudget(std::size_t limit) : limit_(limit) {}
  memoryBudget(const memoryBudget&) = delete;
  memoryBudget& operator=(const memoryBudget&) = delete;

  std::size_t limit() const { return limit_; }
  /// Bytes charged now by the connections that are still counted.
  std::size_t held() const {
    auto total = total_.load(std::memory_order_relaxed);
    return total > 0 ? static_cast<std::size_t>(total) : 0;
  }
  /// Connections closed so far to keep within the limit.
  std::size_t evictions() const { return evictions_.load(std::memory_order_relaxed); }
  /// Hands memory that connections gave up back to the system, once enough was given up: the
  /// allocator keeps freed memory of its busy threads otherwise. Call about once a second.
  void maintain();

 private:
  friend class memoryHold;
  void enroll(memoryHold& hold);
  void leave(memoryHold& hold);
  void evictLargest();

  const std::size_t limit_;
  // Signed: a hold and the budget change it in either order, so it may dip below zero briefly.
  std::atomic<std::int64_t> total_{0};
  std::atomic<std::size_t> released_{0};
  std::atomic<std::size_t> evictions_{0};
  std::atomic<int> trimsDue_{0};
  std::mutex lock_;
  std::list<memoryHold*> holds_;  // guarded by lock_
};

/// One connection's part of a memoryBudget. When the budget closes the connection, it shuts the
/// socket down (how: SHUT_RD leaves the sending side for a last answer, SHUT_RDWR does not), so
/// that its pending read ends at once; from then on nothing it holds is counted and evicted()
/// is true. Used by the connection's coroutine only; destroy it before the socket is closed, so
/// that the budget never touches a descriptor number that another socket has taken over.
class memoryHold {
 public:
  memoryHold(memoryBudget& budget, int fd, int how);
  memoryHold(const memoryHold&) = delete;
  memoryHold& operator=(const memoryHold&) = delete;
  ~memoryHold();

  /// The connection holds bytes more, or fewer, or exactly that many.
  void charge(std::size_t bytes) { set(mine_ + bytes); }
  /// Releasing more than is held leaves nothing held.
  void release(std::size_t bytes) { set(bytes < mine_ ? mine_ - bytes : 0); }
  void set(std::size_t bytes);
  std::size_t held() const { return mine_; }
  bool evicted() const { return evicted_.load(std::memory_order_acquire); }

 private:
  friend class memoryBudget;
  void assertCounted() const;
  memoryBudget& budget_;
  const int fd_;
  const int how_;
  std::size_t mine_ = 0;                 // what the owner holds
  std::atomic<std::size_t> counted_{0};  // what of it the budget counts
  std::atomic<bool> evicted_{false};
  std::list<memoryHold*>::iterator place_;
};

/// The process's budget, with the limit of processLimits().
memoryBudget& processMemoryBudget();
