#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "server/utils/limits.h"

/// The board connections of the server under their cap, so that strangers yield to boards: a
/// connection is a stranger until it has sent a whole header of a registered board. At the cap a
/// new connection displaces the oldest stranger of the client holding the most strangers; when
/// the connections fill nearly all of the cap, a stranger has firstHeader to identify itself.
/// Identified boards are never displaced. Thread-safe; the connections' coroutines and a
/// once-a-second sweep share it.
class boardWatch {
 public:
  class entry;

  /// capacity connections at once; nearlyFull of them start the deadline for strangers.
  boardWatch(std::size_t capacity, std::chrono::steady_clock::duration firstHeader,
             std::size_t nearlyFull);
  boardWatch(const boardWatch&) = delete;
  boardWatch& operator=(const boardWatch&) = delete;

  /// Takes a new connection (socket fd, of client, see clientOf). At the cap, a stranger is shut
  /// down to make room, its place passing to the new connection at once. Null when every
  /// connection has identified itself: the caller closes the new one.
  std::unique_ptr<entry> admit(int fd, std::string client,
                               std::chrono::steady_clock::time_point now);

  /// Shuts down the strangers that have run out of time, while the connections fill nearly all
  /// of the cap.
  void sweep(std::chrono::steady_clock::time_point now);

  std::size_t capacity() const { return capacity_; }
  /// Connections held now, identified or not.
  std::size_t size() const;
  /// Connections held now that have not identified themselves.
  std::size_t strangers() const;
  /// New connections closed at once for lack of room.
  eventTally& refused() { return refused_; }

 private:
  friend class entry;
  struct stranger {
    entry* Entry = nullptr;
    std::chrono::steady_clock::time_point Since;
  };
  using strangerList = std::list<stranger>;
  /// Shuts the stranger down and forgets it; the caller holds lock_.
  void displace(std::map<std::string, strangerList>::iterator client, strangerList::iterator at,
                bool outOfTime);

  /// Displaced connections on their way out count until they are gone, up to this many beyond
  /// the cap; past it new connections wait their turn (are refused).
  static constexpr std::size_t leaving = 64;

  const std::size_t capacity_;
  const std::chrono::steady_clock::duration firstHeader_;
  const std::size_t nearlyFull_;
  eventTally refused_;
  mutable std::mutex lock_;
  std::size_t held_ = 0;                          // guarded by lock_
  std::size_t displaced_ = 0;                     // of held_, shut down and on their way out
  std::size_t strangers_ = 0;                     // guarded by lock_
  std::map<std::string, strangerList> byClient_;  // guarded by lock_; oldest first
};

/// One board connection under a boardWatch, counted until it is destroyed (destroy it before the
/// socket is closed, so that the watch never shuts a descriptor another socket took over).
class boardWatch::entry {
 public:
  entry(const entry&) = delete;
  entry& operator=(const entry&) = delete;
  ~entry();

  /// The connection has sent a whole header of a registered board: it is never displaced.
  void identified();
  /// True once the watch has shut the connection down, and why.
  bool displaced() const { return displaced_.load(std::memory_order_acquire) != 0; }
  bool outOfTime() const { return displaced_.load(std::memory_order_acquire) == 2; }

 private:
  friend class boardWatch;
  entry(boardWatch& watch, int fd, std::string client)
      : watch_(watch), fd_(fd), client_(std::move(client)) {}

  boardWatch& watch_;
  const int fd_;
  const std::string client_;
  bool listed_ = false;            // among the strangers; guarded by the watch's lock
  strangerList::iterator place_;   // while listed_
  std::atomic<int> displaced_{0};  // 1: for room, 2: out of time
};
