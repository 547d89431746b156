#include "server/server/linkmetrics.h"

#include <algorithm>

constinit deviceLinkSeries linkSeries;

std::uint64_t boardsOnline::count() const {
  const std::uint32_t now = steadySecond();
  return static_cast<std::uint64_t>(
      std::count_if(lastSecond_.begin(), lastSecond_.end(), [now](const auto& second) {
        const std::uint32_t seen = second.load(std::memory_order_relaxed);
        return seen != 0 && now - seen < onlineSeconds;
      }));
}

void registerDeviceLinkMetrics(metricsRegistry& registry) {
  registry.listener(linkSeries.Listener);
  registry.family("sensorgate_board_connections_open", "gauge", "Board connections open now.",
                  [](metricsText& out, std::int64_t) {
                    out.sample("sensorgate_board_connections_open", "",
                               static_cast<double>(
                                   std::max<std::int64_t>(linkSeries.ConnectionsOpen.value(), 0)));
                  });
  registry.counter("sensorgate_board_connections_total", "Board connections accepted.",
                   linkSeries.ConnectionsAccepted);
  registry.counter("sensorgate_frames_decoded_total", "Board frames decrypted and decoded.",
                   linkSeries.FramesDecoded);
  registry.family("sensorgate_boards_online", "gauge",
                  "Boards with a frame decoded within the last minute.",
                  [](metricsText& out, std::int64_t) {
                    out.sample("sensorgate_boards_online", "", linkSeries.Online.count());
                  });
  registry.counters(
      "sensorgate_frames_refused_total",
      "Board frames refused, by reason; each ends its connection.", linkSeries.FramesRefused,
      "reason", {"unregistered", "bad_length", "decryption", "short_read", "bad_tag", "replayed"});
}
