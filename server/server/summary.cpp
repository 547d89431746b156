#include "server/server/summary.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/utils/shutdown.h"
#include "server/utils/text.h"

namespace asio = boost::asio;

namespace {

template <std::size_t N>
std::uint64_t sum(const std::array<std::uint64_t, N>& counts) {
  return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
}

// Counters only grow; a difference that would be negative (a snapshot taken out of order) is 0.
std::uint64_t grown(std::uint64_t before, std::uint64_t now) {
  return now > before ? now - before : 0;
}

asio::awaitable<void> writeSummaries(asio::steady_timer& timer) {
  summaryFigures before = readSummaryFigures();
  while (!stopRequested()) {
    timer.expires_after(summaryInterval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopRequested()) break;
    const summaryFigures now = readSummaryFigures();
    const summaryLine line = summarize(before, now, summaryInterval);
    consoleWrite(line.Text, line.Level);
    before = now;
  }
}

asio::awaitable<void> summaryTask() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  co_await writeSummaries(timer);
}

}  // namespace

std::optional<bool> parseSwitch(std::string_view text) {
  for (const char* yes : {"yes", "true", "on", "1"})
    if (iequals(text, yes)) return true;
  for (const char* no : {"no", "false", "off", "0"})
    if (iequals(text, no)) return false;
  return std::nullopt;
}

summaryFigures readSummaryFigures() {
  summaryFigures m;
  m.FramesDecoded = linkSeries.FramesDecoded.value();
  for (std::size_t i = 0; i < m.FramesRefused.size(); ++i)
    m.FramesRefused[i] = linkSeries.FramesRefused.value(i);
  m.BoardsOnline = linkSeries.Online.count();
  m.PointsWritten = forwardMetrics.PointsWritten.value();
  for (std::size_t i = 0; i < m.PointsDropped.size(); ++i)
    m.PointsDropped[i] = forwardMetrics.PointsDropped.value(i);
  for (std::size_t i = 0; i < m.DatabaseWrites.size(); ++i)
    m.DatabaseWrites[i] = forwardMetrics.DatabaseWrites.value(i);
  m.QueuePoints =
      static_cast<std::uint64_t>(std::max<std::int64_t>(forwardMetrics.QueuePoints.value(), 0));
  return m;
}

summaryLine summarize(const summaryFigures& before, const summaryFigures& now,
                      std::chrono::seconds interval) {
  const std::uint64_t dropped = grown(sum(before.PointsDropped), sum(now.PointsDropped));
  const std::uint64_t failedWrites =
      grown(before.DatabaseWrites[static_cast<std::size_t>(databaseOutcome::refused)] +
                before.DatabaseWrites[static_cast<std::size_t>(databaseOutcome::failed)],
            now.DatabaseWrites[static_cast<std::size_t>(databaseOutcome::refused)] +
                now.DatabaseWrites[static_cast<std::size_t>(databaseOutcome::failed)]);
  summaryLine line;
  line.Text = formatMessage(
      "Summary of the last %ds: %d readings decoded, %d points written, %d points dropped, %d "
      "frames refused, %d database writes failed; %d points queued, %d boards online\n",
      {fmtArg(static_cast<std::int64_t>(interval.count())),
       fmtArg(grown(before.FramesDecoded, now.FramesDecoded)),
       fmtArg(grown(before.PointsWritten, now.PointsWritten)), fmtArg(dropped),
       fmtArg(grown(sum(before.FramesRefused), sum(now.FramesRefused))), fmtArg(failedWrites),
       fmtArg(now.QueuePoints), fmtArg(now.BoardsOnline)});
  line.Level = dropped > 0 ? consoleLevel::warning : consoleLevel::info;
  return line;
}

void startJournalSummary(asio::io_context& io) {
  if (!stdoutIsJournal()) return;
  if (const char* text = std::getenv(journalReadingsVariable); text != nullptr && *text != '\0') {
    const std::optional<bool> shown = parseSwitch(text);
    if (!shown)
      consoleWrite(formatMessage("Ignoring %s=%s: not yes or no; the lines of each board and "
                                 "frame stay out of the journal\n",
                                 {fmtArg(journalReadingsVariable), fmtArg(text)}),
                   consoleLevel::warning);
    setJournalDebug(shown.value_or(false));
  }
  asio::co_spawn(io, summaryTask(), asio::detached);
}
