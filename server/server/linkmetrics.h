#pragma once

#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "server/utils/metrics.h"

// The device link's series: its listener, its connections, the frames it decoded and refused,
// and which boards are online.

/// Why a board's frame was refused. badTag and replayed are of sealed frames only.
enum class frameRefusal { unregistered, badLength, decryption, shortRead, badTag, replayed };
inline constexpr std::size_t frameRefusalKinds = 6;

/// The boards with a frame decoded within the last minute. One slot for every ID a board can
/// have, so that noting a frame is a load and, once a second at most, a store, and nothing grows
/// with the boards that connect.
class boardsOnline {
 public:
  /// A board is online while its last frame is at most this old.
  static constexpr std::uint32_t onlineSeconds = 60;

  void note(std::uint16_t board) {
    // Written once a second at most: a store for every frame would pass the line between threads.
    const std::uint32_t now = steadySecond();
    if (lastSecond_[board].load(std::memory_order_relaxed) != now)
      lastSecond_[board].store(now, std::memory_order_relaxed);
  }
  /// Walks every slot: for the page and the summary, not for the frame path.
  std::uint64_t count() const;

 private:
  static std::uint32_t steadySecond() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
               std::chrono::duration_cast<std::chrono::seconds>(since).count()) +
           1;
  }
  // The second (of the steady clock, plus one) of each board's last decoded frame; 0: none yet.
  std::array<std::atomic<std::uint32_t>, 65536> lastSecond_{};
};

/// The device link's series, process-wide.
struct deviceLinkSeries {
  listenerState Listener{"board"};
  metricGauge ConnectionsOpen;
  metricCounter ConnectionsAccepted;
  metricCounter FramesDecoded;
  metricCounters<frameRefusal, frameRefusalKinds> FramesRefused;
  boardsOnline Online;
};
extern deviceLinkSeries linkSeries;

/// A board connection was accepted; it counts as open until countBoardConnectionClosed.
inline void countBoardConnectionOpened() {
  linkSeries.ConnectionsOpen.add(1);
  linkSeries.ConnectionsAccepted.add();
}
inline void countBoardConnectionClosed() {
  [[maybe_unused]] const std::int64_t before = linkSeries.ConnectionsOpen.sub(1);
  assert(before > 0 && "a board connection closed that was never counted open");
}
/// A frame of the board was decrypted and decoded; the board counts as online for a minute.
inline void countFrameDecoded(std::uint16_t board) {
  linkSeries.FramesDecoded.add();
  linkSeries.Online.note(board);
}
inline void countFrameRefused(frameRefusal why) {
  linkSeries.FramesRefused.add(why);
}

/// Adds the device link's series and its listener to the registry.
void registerDeviceLinkMetrics(metricsRegistry& registry);
