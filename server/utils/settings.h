#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

/// The text of the environment variable name; nullptr when it is unset or empty, which both
/// leave a setting at its default.
const char* settingText(const char* name);

/// The whole number (digits only) that the environment variable name holds when it lies from
/// least to most; nullopt when the variable is unset or empty, and when it holds anything else,
/// which then prints "Ignoring NAME=TEXT: not a number of UNIT from LEAST to MOST".
std::optional<std::uint64_t> numberSetting(const char* name, std::uint64_t least,
                                           std::uint64_t most, std::string_view unit);
