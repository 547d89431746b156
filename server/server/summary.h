#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "server/server/forwardmetrics.h"
#include "server/server/linkmetrics.h"
#include "server/utils/console.h"

// Where standard output is the system journal, a fleet's readings (six lines each, and four more
// for each connection) would be most of the journal: they stay out of it unless asked for, and a
// line a minute says what they were.

/// The setting that lets the lines of board connections and frames into the journal.
inline constexpr const char* journalReadingsVariable = "SENSORGATE_JOURNAL_READINGS";

/// How often the summary line is written to the journal.
inline constexpr std::chrono::seconds summaryInterval{60};

/// A yes-or-no setting: "yes", "true", "on", "1" or "no", "false", "off", "0", in any case; none
/// for anything else.
std::optional<bool> parseSwitch(std::string_view text);

/// The figures of the device link and the forward path that the summary line tells, at one moment.
struct summaryFigures {
  std::uint64_t FramesDecoded = 0;
  std::array<std::uint64_t, frameRefusalKinds> FramesRefused{};
  std::uint64_t BoardsOnline = 0;
  std::uint64_t PointsWritten = 0;
  std::array<std::uint64_t, dropReasonKinds> PointsDropped{};
  std::array<std::uint64_t, databaseOutcomeKinds> DatabaseWrites{};
  std::uint64_t QueuePoints = 0;
};

/// The figures now, from the series.
summaryFigures readSummaryFigures();

/// The journal's line about what happened between two readings of the figures: at the warning
/// level when points were dropped meanwhile, else at the info level.
struct summaryLine {
  std::string Text;
  consoleLevel Level = consoleLevel::info;
};
summaryLine summarize(const summaryFigures& before, const summaryFigures& now,
                      std::chrono::seconds interval);

/// Where standard output is the journal: applies journalReadingsVariable and writes a summary line
/// every summaryInterval from a task on io, until the stop begins. Elsewhere the output stays as
/// it is, and nothing is started.
void startJournalSummary(boost::asio::io_context& io);
