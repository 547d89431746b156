#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/config/config.h"
#include "server/utils/errors.h"

/// Appends one record as the configuration file writes it (an account, a board, the database
/// setting or null).
void appendAdminRecord(std::string& out, const configAdmin& admin);
void appendBoardRecord(std::string& out, const configBoard& board);
/// The same with lastSeen in place of the record's own LastSeen (a snapshot's copy of it).
void appendBoardRecord(std::string& out, const configBoard& board, timeStamp lastSeen);
void appendInfluxRecord(std::string& out, const std::optional<configInflux>& influx);

/// The compact JSON text of the configuration file.
std::string encodeConfig(const configSnapshot& c);
/// encodeConfig of snapshotOf(c).
std::string encodeConfig(const configMain& c);

/// Applies the text of a configuration file over c; the decoding error, if any. Members before
/// the problem stay applied.
errorValue decodeConfig(configMain& c, std::string_view text);
