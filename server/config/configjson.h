#pragma once

#include <string>
#include <string_view>

#include "server/config/config.h"
#include "server/utils/errors.h"

/// The compact JSON text of the configuration file.
std::string encodeConfig(const configSnapshot& c);
/// encodeConfig of snapshotOf(c).
std::string encodeConfig(const configMain& c);

/// Applies the text of a configuration file over c; the decoding error, if any. Members before
/// the problem stay applied.
errorValue decodeConfig(configMain& c, std::string_view text);
