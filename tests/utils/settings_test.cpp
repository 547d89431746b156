#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "server/utils/console.h"
#include "server/utils/settings.h"
#include "tests/support/capture.h"

namespace {

constexpr const char* variable = "SENSORGATE_TEST_SETTING";

}  // namespace

// A number setting is taken whole and within its range; anything else leaves the default, with
// one line that names the variable, its text and what it should have been.
TEST(numberSetting, TakesTheRangeAndSaysWhatItIgnores) {
  const std::string ignored = "Ignoring SENSORGATE_TEST_SETTING=";
  const std::string why = ": not a number of seconds from 1 to 86400\n";
  struct row {
    const char* name;
    const char* text;  // nullptr: unset
    std::optional<std::uint64_t> number;
    bool reported;
  };
  const row rows[] = {
      {"unset", nullptr, std::nullopt, false},
      {"empty, as if unset", "", std::nullopt, false},
      {"the least", "1", 1, false},
      {"the most, leading zeros", "086400", 86400, false},
      {"below", "0", std::nullopt, true},
      {"above", "86401", std::nullopt, true},
      {"a sign", "+5", std::nullopt, true},
      {"a blank", " 5", std::nullopt, true},
      {"a unit", "5s", std::nullopt, true},
      {"beyond 64 bits", "18446744073709551616", std::nullopt, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.text)
      ::setenv(variable, r.text, 1);
    else
      ::unsetenv(variable);
    stdoutCapture out;
    EXPECT_EQ(numberSetting(variable, 1, 86400, "seconds"), r.number);
    consoleFlush();
    EXPECT_EQ(out.text(), r.reported ? ignored + r.text + why : "");
  }
  ::unsetenv(variable);
}
