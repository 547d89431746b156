#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// A point in time with the UTC offset it carries. Seconds count from the Unix epoch (UTC) and
/// reach back to year 1, which is why this is not a count of nanoseconds in 64 bits.
struct timeStamp {
  std::int64_t Seconds = 0;
  std::uint32_t Nanos = 0;  // 0 to 999999999
  std::int32_t Offset = 0;  // seconds east of UTC

  friend bool operator==(const timeStamp&, const timeStamp&) = default;
};

/// The zero time: the first instant of year 1, UTC.
inline constexpr timeStamp zeroTime{-62135596800, 0, 0};

/// The current time with the local time zone's offset at this moment. The offset is looked up
/// once a second.
timeStamp nowLocal();

/// Makes nowLocal look the offset up afresh, after the process changed its zone (tzset).
void localZoneChanged();

/// The given instant with the local time zone's offset at that instant.
timeStamp localAt(std::int64_t seconds, std::uint32_t nanos = 0);

/// The current time in nanoseconds since the Unix epoch.
std::int64_t nowUnixNanos();

/// RFC 3339 date-time: the fraction of the second without trailing zeros (none when zero), then
/// "Z" for a zero offset or ±hh:mm.
std::string formatRFC3339(const timeStamp& t);

/// Appends the text of formatRFC3339(t) to out.
void appendRFC3339(std::string& out, const timeStamp& t);

/// Reads an RFC 3339 date-time, with or without a fraction of the second (at most 9 digits),
/// with "Z" (or "z") or a ±hh:mm offset. Years 0000 to 9999.
std::optional<timeStamp> parseRFC3339(std::string_view text);

/// An HTTP date (RFC 7231 IMF-fixdate) for whole Unix seconds: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHTTPDate(std::int64_t seconds);

/// Reads an HTTP date in any of the three forms of RFC 7231; whole Unix seconds.
std::optional<std::int64_t> parseHTTPDate(std::string_view text);
