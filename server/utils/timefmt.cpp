#include "server/utils/timefmt.h"

#include <time.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>

namespace {

struct civilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian calendar conversions valid for any year, so the zero time (year 1) works.
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, so January and February belong to the year before and the
  // leap day comes last, where it shifts no other month.
  y -= m <= 2;
  // An era is 400 years, or 146097 days, after which the calendar repeats. The - 399 makes the
  // division round down for negative years, so yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // (153 * k + 2) / 5 is the number of days before the k-th month after March: 0 for March, 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01, so the epoch's first day comes out
  // as 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr civilDate civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year. The last day of
  // an era, 146096, becomes 146096 - 100 + 4 - 1 = 145999 and yields year 399; without the
  // correction it would yield 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 0 to 9 are March to December, and 10 and 11 are January and February,
  // which the next line moves into the following civil year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Rounds towards minus infinity, where C++ division rounds towards zero. One second before the
// epoch thus falls on day -1 at 23:59:59, not on day 0 with a negative time. b must not be zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool leapYear(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, since it indexes the table unchecked; the parsers test the month before they
// call this.
unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

// Counted from Sunday as 0, which formatHTTPDate's + 11 relies on: day 0 gives 11 % 7 = 4, "Thu",
// and day -1 gives 10 % 7 = 3, "Wed".
constexpr std::array<const char*, 7> weekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly n digits at pos.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  // The length test comes first, so callers may ask past the end of the text. When the result is
  // false, out may hold a partial number.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

std::int32_t localOffset(std::int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace

timeStamp localAt(std::int64_t seconds, std::uint32_t nanos) {
  return timeStamp{seconds, nanos, localOffset(seconds)};
}

namespace {

// localtime_r takes the C library's time-zone lock on every call, and every board frame takes
// the time: the offset of the current second is kept and looked up afresh in each new second,
// so a change of the zone or a daylight-saving switch shows within a second.
class offsetOfSecond {
 public:
  std::int32_t at(std::int64_t seconds) {
    // Only seconds that fit the 40 bits kept for them are cached; others are looked up on every
    // call.
    if (seconds < 0 || seconds >= (std::int64_t{1} << 40)) return localOffset(seconds);
    // Second and offset share one word, so a thread can't pair one second with another's offset.
    // Relaxed order is enough because the word guards no other data. Threads that miss together
    // each do the lookup and store their own result.
    const std::uint64_t kept = kept_.load(std::memory_order_relaxed);
    if (kept != 0 && static_cast<std::int64_t>(kept >> 24) == seconds)
      return static_cast<std::int32_t>(kept & 0xffffff) - bias;
    const std::int32_t offset = localOffset(seconds);
    // The bias makes negative offsets storable in 24 unsigned bits: 3600 is kept as 8392208, and
    // -3600 as 8385008. The low part is at least 1 for an offset in this range, so a stored word
    // is never 0, the mark for an empty cache.
    if (offset > -bias && offset < bias)
      kept_.store(
          static_cast<std::uint64_t>(seconds) << 24 | static_cast<std::uint64_t>(offset + bias),
          std::memory_order_relaxed);
    return offset;
  }
  void forget() { kept_.store(0, std::memory_order_relaxed); }

 private:
  static constexpr std::int32_t bias = 1 << 23;
  std::atomic<std::uint64_t> kept_{0};  // the second in the high 40 bits, offset + bias below
};

offsetOfSecond currentOffset;

}  // namespace

void localZoneChanged() {
  currentOffset.forget();
}

timeStamp nowLocal() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return timeStamp{ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec), currentOffset.at(ts.tv_sec)};
}

std::int64_t nowUnixNanos() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

// Writes value as at least width decimal digits, zero-padded in front (printf's %0*u).
char* putPadded(char* at, std::uint64_t value, int width) {
  char digits[20];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  for (auto n = end - digits; n < width; ++n) *at++ = '0';
  for (char* d = digits; d != end; ++d) *at++ = *d;
  return at;
}

// value must be below 100, or the first character would not be a digit.
char* putTwo(char* at, unsigned value) {
  *at++ = static_cast<char>('0' + value / 10);
  *at++ = static_cast<char>('0' + value % 10);
  return at;
}

}  // namespace

void appendRFC3339(std::string& out, const timeStamp& t) {
  // The fields show local time, so the offset is added before the split into day and second of the
  // day; parseRFC3339 subtracts it again.
  const std::int64_t local = t.Seconds + t.Offset;
  const std::int64_t days = floorDiv(local, 86400);
  const auto rest = static_cast<unsigned>(local - days * 86400);
  const civilDate date = civilFromDays(days);
  // Written by hand: an admin view formats one stamp per board, and printf was a tenth of it.
  char buf[64];
  char* at = buf;
  if (date.year < 0) {
    // The minus sign counts towards the width: year -5 is written as "-005".
    at += std::snprintf(buf, 24, "%04lld", static_cast<long long>(date.year));
  } else {
    at = putPadded(at, static_cast<std::uint64_t>(date.year), 4);
  }
  *at++ = '-';
  at = putTwo(at, date.month);
  *at++ = '-';
  at = putTwo(at, date.day);
  *at++ = 'T';
  at = putTwo(at, rest / 3600);
  *at++ = ':';
  at = putTwo(at, rest / 60 % 60);
  *at++ = ':';
  at = putTwo(at, rest % 60);
  if (t.Nanos != 0) {
    *at++ = '.';
    std::uint32_t nanos = t.Nanos;
    int width = 9;
    // Drops trailing zeros and narrows the width to match, which keeps the leading ones: 5000000
    // becomes 5 with width 3, written ".005". The loop ends because nanos is not zero here.
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    at = putPadded(at, nanos, width);
  }
  if (t.Offset == 0) {
    *at++ = 'Z';
  } else {
    // Negated as unsigned, since the smallest 32-bit value has no positive counterpart in the
    // signed type.
    const std::uint32_t off = t.Offset < 0 ? 0u - static_cast<std::uint32_t>(t.Offset)
                                           : static_cast<std::uint32_t>(t.Offset);
    *at++ = t.Offset < 0 ? '-' : '+';
    at = putPadded(at, off / 3600, 2);
    *at++ = ':';
    at = putTwo(at, off / 60 % 60);
  }
  out.append(buf, static_cast<std::size_t>(at - buf));
}

std::string formatRFC3339(const timeStamp& t) {
  std::string out;
  appendRFC3339(out, t);
  return out;
}

std::optional<timeStamp> parseRFC3339(std::string_view text) {
  unsigned year, month, day, hour, minute, second;
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) ||
      text[16] != ':' || !digits(text, 17, 2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return std::nullopt;
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    std::uint32_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits beyond the nanosecond are read and dropped.
      if (count < 9) nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;
      scale /= 10;
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
  }
  std::int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    unsigned oh, om;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = static_cast<std::int32_t>(oh * 3600 + om * 60);
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const std::int64_t local = daysFromCivil(year, month, day) * 86400 + std::int64_t{hour} * 3600 +
                             std::int64_t{minute} * 60 + second;
  return timeStamp{local - offset, nanos, offset};
}

std::string formatHTTPDate(std::int64_t seconds) {
  const std::int64_t days = floorDiv(seconds, 86400);
  const std::int64_t rest = seconds - days * 86400;
  const civilDate date = civilFromDays(days);
  // 1970-01-01 was a Thursday.
  const auto weekday = static_cast<std::size_t>(((days % 7) + 11) % 7);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT", weekdays[weekday],
                        date.day, months[date.month - 1], static_cast<long long>(date.year),
                        static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                        static_cast<int>(rest % 60));
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::int64_t> parseHTTPDate(std::string_view text) {
  auto monthIndex = [](std::string_view m) -> unsigned {
    for (unsigned i = 0; i < 12; ++i)
      if (m == months[i]) return i + 1;
    return 0;
  };
  auto clock = [](std::string_view c, unsigned& h, unsigned& mi, unsigned& se) {
    return c.size() == 8 && digits(c, 0, 2, h) && c[2] == ':' && digits(c, 3, 2, mi) &&
           c[5] == ':' && digits(c, 6, 2, se) && h < 24 && mi < 60 && se < 61;
  };
  unsigned day = 0, month = 0, year = 0, h = 0, mi = 0, se = 0;
  std::size_t comma = text.find(',');
  if (comma != std::string_view::npos && comma == 3) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (text.size() != 29) return std::nullopt;
    month = monthIndex(text.substr(8, 3));
    if (text.substr(3, 2) != ", " || !digits(text, 5, 2, day) || text[7] != ' ' || month == 0 ||
        text[11] != ' ' || !digits(text, 12, 4, year) || text[16] != ' ' ||
        !clock(text.substr(17, 8), h, mi, se) || text.substr(25) != " GMT")
      return std::nullopt;
  } else if (comma != std::string_view::npos) {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    std::string_view r = text.substr(comma + 1);
    unsigned yy = 0;
    if (r.size() != 23) return std::nullopt;
    month = monthIndex(r.substr(4, 3));
    if (r[0] != ' ' || !digits(r, 1, 2, day) || r[3] != '-' || month == 0 || r[7] != '-' ||
        !digits(r, 8, 2, yy) || r[10] != ' ' || !clock(r.substr(11, 8), h, mi, se) ||
        r.substr(19) != " GMT")
      return std::nullopt;
    year = yy < 70 ? 2000 + yy : 1900 + yy;
  } else {
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (text.size() != 24) return std::nullopt;
    month = monthIndex(text.substr(4, 3));
    if (text[3] != ' ' || month == 0 || text[7] != ' ' || text[19] != ' ' ||
        !digits(text, 20, 4, year) || !clock(text.substr(11, 8), h, mi, se))
      return std::nullopt;
    std::string_view d = text.substr(8, 2);
    if (d[0] == ' ') d.remove_prefix(1);
    if (!digits(d, 0, d.size(), day)) return std::nullopt;
  }
  if (day < 1 || day > daysInMonth(year, month)) return std::nullopt;
  return daysFromCivil(year, month, day) * 86400 + std::int64_t{h} * 3600 + std::int64_t{mi} * 60 +
         se;
}
