#pragma once

#include <cstddef>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/execution_context.hpp>

/// The event loop's records of the sockets it watches, made in runs ahead of the connections
/// that take them. The loop keeps a record for every socket it has watched at once, for as long
/// as it lives, and makes one when a socket opens and none is spare. Made one at a time, each
/// lands between the buffers of the connection that opened it and keeps the page it lies on from
/// going back to the system once the connections close (13 MiB after 10 000 web and 1 000 board
/// connections had closed); made 1024 at a time, they fill pages of their own. One service for
/// each io_context.
class reactorRecords : public boost::asio::execution_context::service {
 public:
  using key_type = reactorRecords;
  static boost::asio::execution_context::id id;

  /// Records made in one run (about 170 KiB), and how few may be spare before the next run: the
  /// sockets that are not counted (listeners, the database client's) take some too.
  static constexpr std::size_t run = 1024;
  static constexpr std::size_t fewestSpare = 256;

  explicit reactorRecords(boost::asio::execution_context& context);

  /// One socket counted while it lives.
  class slot {
   public:
    slot() = default;
    slot(slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    slot& operator=(slot&& other) noexcept;
    slot(const slot&) = delete;
    slot& operator=(const slot&) = delete;
    ~slot();

   private:
    friend class reactorRecords;
    explicit slot(reactorRecords* owner) : owner_(owner) {}
    reactorRecords* owner_ = nullptr;
  };

  /// Counts a socket just opened, making the next run first when fewer than fewestSpare records
  /// would be left. Thread-safe.
  slot enter();
  /// Sockets counted now, and records made in runs so far.
  std::size_t counted() const;
  std::size_t made() const;

 private:
  void shutdown() override {}
  void leave();

  boost::asio::detail::reactor& reactor_;
  mutable std::mutex lock_;
  std::size_t counted_ = 0;  // guarded by lock_
  std::size_t made_ = 0;     // guarded by lock_
};

/// Counts a socket of the io_context that executor belongs to (see reactorRecords).
reactorRecords::slot countSocket(const boost::asio::any_io_executor& executor);
