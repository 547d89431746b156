/*
 * Pins down the text forms of time stamps and HTTP dates in both directions. Most cases are tables
 * or literal pairs of seconds and text, so they do not depend on the clock. The local time test
 * does depend on process-wide state: it changes TZ, and has to call tzset and localZoneChanged
 * after each change before it reads an offset.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "server/utils/timefmt.h"

namespace {

TEST(RFC3339, FormatAndParseRoundTrip) {
  struct {
    const char* name;
    // The fields are seconds since the epoch in UTC, nanoseconds, and the offset in seconds east.
    // The offset shifts only the printed clock: 1700000000 is 22:13:20 UTC, so 7200 prints
    // 00:13:20 on the next day.
    timeStamp t;
    const char* text;
  } cases[] = {
      {"whole second, UTC", {0, 0, 0}, "1970-01-01T00:00:00Z"},
      {"half a second", {1, 500000000, 0}, "1970-01-01T00:00:01.5Z"},
      {"nanosecond", {1, 1, 0}, "1970-01-01T00:00:01.000000001Z"},
      {"two hours east", {1700000000, 123456789, 7200}, "2023-11-15T00:13:20.123456789+02:00"},
      {"west with minutes", {1700000000, 0, -(3 * 3600 + 30 * 60)}, "2023-11-14T18:43:20-03:30"},
      {"zero time", zeroTime, "0001-01-01T00:00:00Z"},
      {"epoch seen from the east", {0, 0, 3600}, "1970-01-01T01:00:00+01:00"},
      {"before the epoch", {-1, 0, 0}, "1969-12-31T23:59:59Z"},
      {"leap day", {951782400, 0, 0}, "2000-02-29T00:00:00Z"},
      {"fraction with inner zeros", {1, 100200, 0}, "1970-01-01T00:00:01.0001002Z"},
      {"last instant of a day, east",
       {86399 - 5 * 3600 - 45 * 60, 999999999, 5 * 3600 + 45 * 60},
       "1970-01-01T23:59:59.999999999+05:45"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(c.t), c.text) << c.name;
    auto back = parseRFC3339(c.text);
    // Stops here on a failed parse, because the next line dereferences the optional.
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.t) << c.name;
  }
}

// Stamps read from outside may lie beyond the years the parser takes; they still print whole.
TEST(RFC3339, FormatBeyondFourDigitYears) {
  EXPECT_EQ(formatRFC3339({-62167219200, 0, 0}), "0000-01-01T00:00:00Z");
  // This is 365 days before year 0; the sign counts towards the four-character width, hence -001.
  EXPECT_EQ(formatRFC3339({-62198755200, 0, 0}), "-001-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339({253402300800, 0, 0}), "10000-01-01T00:00:00Z");
  std::string out = "x";
  // Appending must keep the text already in out. 20 nanoseconds print as .00000002, with the
  // trailing zero dropped.
  appendRFC3339(out, {0, 20, -60});
  EXPECT_EQ(out, "x1969-12-31T23:59:00.00000002-00:01");
}

TEST(RFC3339, ParseRejectsMalformed) {
  const char* bad[] = {
      "",
      "2023-11-15",
      "2023-11-15 00:13:20Z",
      "2023-11-15T00:13:20",
      "2023-13-01T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2023-11-15T24:00:00Z",
      "2023-11-15T00:13:20.Z",
      "2023-11-15T00:13:20+0200",
      "2023-11-15T00:13:20+02:00x",
      "yyyy-11-15T00:13:20Z",
  };
  for (const char* text : bad) EXPECT_FALSE(parseRFC3339(text)) << text;
}

TEST(RFC3339, ExtraFractionDigitsAreDropped) {
  auto t = parseRFC3339("2023-11-15T00:13:20.1234567891Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Nanos, 123456789u);
}

TEST(LocalTime, OffsetFollowsTheZone) {
  const char* old = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer from getenv; afterwards old only
  // tells whether TZ was set.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  localZoneChanged();
  EXPECT_EQ(nowLocal().Offset, 0);
  EXPECT_EQ(formatRFC3339(localAt(0)), "1970-01-01T00:00:00Z");
  // POSIX zone strings count hours west as positive, so -2 means two hours east, or 7200 seconds.
  setenv("TZ", "XXX-2", 1);
  tzset();
  localZoneChanged();
  EXPECT_EQ(nowLocal().Offset, 7200);
  EXPECT_EQ(formatRFC3339(localAt(0)), "1970-01-01T02:00:00+02:00");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  localZoneChanged();
}

TEST(HTTPDate, FormsOfTheDate) {
  EXPECT_EQ(formatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // The two older HTTP forms must give the same instant; the two-digit year 94 is read as 1994.
  EXPECT_EQ(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_FALSE(parseHTTPDate("yesterday"));
  EXPECT_FALSE(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 CET"));
}

}  // namespace
