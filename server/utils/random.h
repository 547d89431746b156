#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "server/utils/errors.h"

/// The alphabet of RandString.
inline constexpr std::string_view letters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

/// n characters drawn uniformly from letters with the system's secure random source.
std::string RandString(std::size_t n);

/// Fills out from the system's secure random source.
errorValue randomBytes(std::span<std::uint8_t> out);
