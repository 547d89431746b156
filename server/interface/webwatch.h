#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/utils/limits.h"
#include "server/utils/memorybudget.h"

/// How the web's share of descriptors is laid out. Every place is a descriptor: a connection
/// holds one from the moment it is taken until its socket is closed.
struct webPlaces {
  std::size_t Ordinary = 0;  ///< for any client
  /// Kept for trusted browsers (see webWatch::entry::identified); a newcomer that finds the
  /// ordinary places full waits here on probation until its first header says who it is.
  std::size_t Reserve = 0;
  /// For connections closed to make room that have not let go of their descriptor yet.
  std::size_t Closing = 0;
  std::size_t total() const { return Ordinary + Reserve + Closing; }
};

/// The layout of a share of descriptors: a sixteenth for connections on their way out, a
/// sixteenth (1 to 64) kept for trusted browsers, the rest ordinary.
webPlaces webPlacesFor(std::size_t share);

/// The web connections of one server, so that no client can hold more than its share: a cap on
/// the descriptors held at once, deadlines on requests being read and answers being written, and
/// each connection's charge on the memory budget. Thread-safe; the connection coroutines and a
/// once-a-second sweep share it.
class webWatch {
 public:
  class entry;

  webWatch(const serverLimits& limits, webPlaces places, memoryBudget& budget)
      : limits_(limits), places_(places), budget_(budget) {}
  webWatch(const webWatch&) = delete;
  webWatch& operator=(const webWatch&) = delete;

  /// Takes a new connection (its socket fd and its peer's address text) under the cap. When the
  /// ordinary places are full one is made, by closing in turn: the connection idle the longest
  /// (one that has sent nothing yet only after a second, so that a newcomer gets the time to send
  /// its request); else the oldest request of the client holding the most connections, when the
  /// newcomer's client holds fewer; else the same between groups of clients (see clientGroupOf).
  /// Trusted connections never give way there. With no place made, the newcomer goes on
  /// probation into the reserve, displacing the oldest connection on probation there (or the
  /// longest idle trusted one) when it is full, unless its own client has one on probation
  /// there already. Null when neither is possible, or when the connections being closed hold
  /// every spare descriptor: the caller closes the socket at once.
  std::unique_ptr<entry> admit(int fd, std::string_view peer);

  /// Ends the requests and answers that have run out of time: a request is answered 408 where
  /// it can still be; an answer its client does not take, or a connection on probation that has
  /// not shown a whole header in time, is closed.
  void sweep(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());

  const webPlaces& places() const { return places_; }
  std::size_t capacity() const { return places_.Ordinary + places_.Reserve; }
  /// Connections counted under the cap now (those being closed to make room are not).
  std::size_t size() const;
  /// Descriptors held now, those of connections being closed included.
  std::size_t held() const;
  /// New connections closed at once for lack of room.
  eventTally& refused() { return refused_; }

  /// How long a connection on probation has to show a whole header.
  static constexpr std::chrono::seconds probationTime{2};

 private:
  friend class entry;
  // The caller holds lock_.
  void evict(entry& victim);
  entry* ordinaryVictim(const entry& newcomer);
  entry* reserveVictim(const entry& newcomer);
  void forget(entry& e);
  void count(entry& e);
  void leaveReserve(entry& e);

  const serverLimits limits_;
  const webPlaces places_;
  memoryBudget& budget_;
  eventTally refused_;
  mutable std::mutex lock_;
  std::list<entry*> entries_;                               // guarded by lock_
  std::unordered_map<std::string, std::size_t> perClient_;  // guarded by lock_
  std::unordered_map<std::string, std::size_t> perGroup_;   // guarded by lock_
  std::size_t live_ = 0;  // guarded by lock_: counted under the cap
  // Of those, the ones in reserve places, in the order they came; guarded by lock_.
  std::list<entry*> reserved_;
};

/// One web connection under a webWatch. Its coroutine tells it where the connection is in each
/// request; the watch may shut the socket down (ending the pending read or write at once) when a
/// request or an answer runs out of time, when the memory budget needs its bytes, or when the
/// cap needs its place. Call leave() before the socket is closed.
class webWatch::entry {
 public:
  entry(webWatch& watch, int fd, std::string client, std::string group);
  entry(const entry&) = delete;
  entry& operator=(const entry&) = delete;
  ~entry() { leave(); }

  /// Before each wait for more of a request: the request's bytes so far, whether its header is
  /// complete, and the bytes the connection holds for it (its buffers' capacity, charged on the
  /// memory budget). Starts the header's deadline at the first byte and the body's pace once the
  /// header is in. False when the server has cut the request short (see cutShort): reading ends
  /// there, since a client that goes on sending would otherwise go on being read.
  [[nodiscard]] bool reading(std::size_t requestBytes, bool headerDone, std::size_t holding);
  /// Once a request's header is in: whether it came from a trusted browser. A trusted connection
  /// keeps its place whoever comes. False when the connection was on probation, is not trusted,
  /// and no ordinary place is free: it is to be refused (503) and closed.
  [[nodiscard]] bool identified(bool trusted);
  /// Whether identified() has yet to be told, for the connection's first request.
  bool unidentified() const { return !known_.load(std::memory_order_relaxed); }
  /// The request is complete: no deadline while it is handled.
  void answering();
  /// The answer is being written and sent bytes of it are out: it must keep the write pace.
  void writing(std::size_t sent);
  /// The answer is out: the connection waits for the next request, without a deadline.
  void idle();
  /// The request was refused and its remaining bytes are being read and dropped: for at most
  /// the write pace's interval.
  void closing();
  /// The status of a request that the server cut short (408 out of time, 431 or 413 for the
  /// memory budget, 503 to make room for another client), or 0.
  int cutShort() const;
  /// Runs once if the watch closes this connection (at once when it has already): a handler
  /// waiting for something other than the socket stops waiting. Replaces the last one given; an
  /// empty function clears it. It runs under the watch's lock and must not call the watch.
  void onClosed(std::function<void()> stop);
  /// Out of the watch now; the socket may be closed after this.
  void leave();

 private:
  friend class webWatch;
  enum class phase : int { idle, header, body, answering, writing, closing };
  static std::int64_t nowNs();
  void enter(phase p, std::int64_t now);
  // Under the watch's lock, with the descriptor still this connection's.
  void cut(int status, int how);

  webWatch& watch_;
  const int fd_;
  const std::string client_;
  const std::string group_;
  const std::int64_t admitted_;
  std::optional<memoryHold> hold_;
  bool listed_ = false;     // guarded by the watch's lock
  bool leaving_ = false;    // guarded by the watch's lock: no longer counted under the cap
  bool shut_ = false;       // guarded by the watch's lock: both directions shut down
  bool reserve_ = false;    // guarded by the watch's lock: holds a reserve place
  bool probation_ = false;  // guarded by the watch's lock: in the reserve, not yet identified
  bool trusted_ = false;    // guarded by the watch's lock
  std::function<void()> onClosed_;  // guarded by the watch's lock
  std::list<entry*>::iterator place_;
  std::list<entry*>::iterator reservePlace_;  // while reserve_
  std::atomic<phase> phase_{phase::idle};
  std::atomic<std::int64_t> since_;        // when the phase (or the pace's interval) began
  std::atomic<std::size_t> bytes_{0};      // of the request so far, or of the answer sent
  std::atomic<std::size_t> paceBytes_{0};  // of those when the pace's interval began
  std::atomic<int> verdict_{0};
  std::atomic<bool> used_{false};   // a request has begun on it
  std::atomic<bool> known_{false};  // identified() has been told
};
