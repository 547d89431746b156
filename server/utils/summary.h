#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "server/utils/console.h"
#include "server/utils/metrics.h"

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

/// The journal's line about what happened between two snapshots: at the warning level when points
/// were dropped meanwhile, else at the info level.
struct summaryLine {
  std::string Text;
  consoleLevel Level = consoleLevel::info;
};
summaryLine summarize(const metricsSnapshot& before, const metricsSnapshot& now,
                      std::chrono::seconds interval);

/// Where standard output is the journal: applies journalReadingsVariable and writes a summary line
/// every summaryInterval from a task on io, until the stop begins. Elsewhere the output stays as
/// it is, and nothing is started.
void startJournalSummary(boost::asio::io_context& io);
