#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/utils/limits.h"
#include "server/utils/memorybudget.h"

/// The web connections of one server, so that no client can hold more than its share: a cap on
/// the connections at once, deadlines on the requests being read, and each connection's charge
/// on the memory budget. Thread-safe; the connection coroutines and a once-a-second sweep share
/// it.
class webWatch {
 public:
  class entry;

  webWatch(const serverLimits& limits, std::size_t capacity, memoryBudget& budget)
      : limits_(limits), capacity_(capacity), budget_(budget) {}
  webWatch(const webWatch&) = delete;
  webWatch& operator=(const webWatch&) = delete;

  /// Takes a new connection of client (its address, see clientOf) under the cap. At the cap, the
  /// connection that has been idle the longest is closed to make room (one that has sent nothing
  /// yet only after a second, so that a newcomer gets the time to send its request); with none
  /// idle, the oldest request of the client holding the most connections, when that is another
  /// client. Null when neither is there: the caller closes the new connection at once.
  std::unique_ptr<entry> admit(int fd, std::string client);

  /// Ends the requests that have run out of time: each is answered 408 where it can still be.
  void sweep(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  std::size_t capacity() const { return capacity_; }
  /// Connections counted under the cap now.
  std::size_t size() const;
  /// New connections closed at once for lack of room.
  eventTally& refused() { return refused_; }

 private:
  friend class entry;
  void evict(entry& victim);

  const serverLimits limits_;
  const std::size_t capacity_;
  memoryBudget& budget_;
  eventTally refused_;
  mutable std::mutex lock_;
  std::list<entry*> entries_;                               // guarded by lock_
  std::unordered_map<std::string, std::size_t> perClient_;  // guarded by lock_
  std::size_t live_ = 0;                                    // guarded by lock_
};

/// One web connection under a webWatch. Its coroutine tells it where the connection is in each
/// request; the watch may shut the socket's reading side down (ending the pending read at once)
/// when the request runs out of time, when the memory budget needs its bytes, or when the cap
/// needs its place. Call leave() before the socket is closed.
class webWatch::entry {
 public:
  entry(webWatch& watch, int fd, std::string client);
  entry(const entry&) = delete;
  entry& operator=(const entry&) = delete;
  ~entry() { leave(); }

  /// Before each wait for more of a request: the request's bytes so far, whether its header is
  /// complete, and the bytes the connection holds for it (its buffers' capacity, charged on the
  /// memory budget). Starts the header's deadline at the first byte and the body's pace once the
  /// header is in. False when the server has cut the request short (see cutShort): reading ends
  /// there, since a client that goes on sending would otherwise go on being read.
  [[nodiscard]] bool reading(std::size_t requestBytes, bool headerDone, std::size_t holding);
  /// The request is complete: no deadline while it is handled and answered.
  void answering();
  /// The answer is out: the connection waits for the next request, without a deadline.
  void idle();
  /// The request was refused and its remaining bytes are being read and dropped: for at most
  /// the header's time.
  void closing();
  /// The status of a request that the server cut short (408 out of time, 431 or 413 for the
  /// memory budget, 503 to make room for another client), or 0.
  int cutShort() const;
  /// Out of the watch now; the socket may be closed after this.
  void leave();

 private:
  friend class webWatch;
  enum class phase : int { idle, header, body, answering, closing };
  static std::int64_t nowNs();
  void enter(phase p, std::int64_t now);
  // Under the watch's lock, with the descriptor still this connection's.
  void cut(int status, int how);

  webWatch& watch_;
  const int fd_;
  const std::string client_;
  std::optional<memoryHold> hold_;
  bool listed_ = false;   // guarded by the watch's lock
  bool leaving_ = false;  // guarded by the watch's lock: no longer counted under the cap
  bool shut_ = false;     // guarded by the watch's lock: both directions shut down
  std::list<entry*>::iterator place_;
  std::atomic<phase> phase_{phase::idle};
  std::atomic<std::int64_t> since_;        // when the phase (or the body's interval) began
  std::atomic<std::size_t> bytes_{0};      // of the request so far
  std::atomic<std::size_t> paceBytes_{0};  // of the request when the body's interval began
  std::atomic<int> verdict_{0};
  std::atomic<bool> used_{false};  // a request has begun on it
};
