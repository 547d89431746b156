#include <gtest/gtest.h>

#include <cstdint>

#include "server/utils/errors.h"
#include "server/utils/format.h"
#include "server/utils/random.h"
#include "tests/support/capture.h"

namespace {

// The results are computed while the table is built; the loop below just compares them. A verb
// without an argument leaves a visible mark in the text instead of failing.
TEST(FormatMessage, Placeholders) {
  const std::uint8_t header[] = {0x07, 0x00, 0x30, 0x00};
  struct {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"text", formatMessage("Connection from %s\n", {"[::1]:5000"}),
       "Connection from [::1]:5000\n"},
      {"numbers and bytes", formatMessage("ID %d length %d\n %x", {7, 48u, fmtBytes(header)}),
       "ID 7 length 48\n 07003000"},
      {"truth values", formatMessage("LIGHT: %t %t", {true, false}), "LIGHT: true false"},
      {"empty bytes", formatMessage("Payload: %x\n", {fmtBytes(std::string_view())}),
       "Payload: \n"},
      {"per-cent sign", formatMessage("100%% sure", {}), "100% sure"},
      // An argument's text is never read as a format.
      {"argument holding a verb", formatMessage("%s", {"50%d off"}), "50%d off"},
      {"missing argument", formatMessage("%s and %d", {"one"}), "one and %!d(MISSING)"},
      {"value verb", formatMessage("retrying in %v", {"5ms"}), "retrying in 5ms"},
      {"negative", formatMessage("%d", {-12}), "-12"},
      {"max unsigned 32", formatMessage("%d", {std::uint32_t{4294967295u}}), "4294967295"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Reporters, AbsentErrorDoesNothing) {
  stdoutCapture out;
  errCheck(std::nullopt, "Failed to write config");
  // Had this call acted on the absent error, the whole test process would have ended here.
  errCheckExit(std::nullopt, "Failed accept connection");
  EXPECT_NO_THROW(errCheckPanic(std::nullopt, "Connection failed with %s", "x"));
  EXPECT_EQ(out.text(), "");
}

TEST(Reporters, ReportIsMessageThenErrorText) {
  stdoutCapture out;
  errCheck(errorValue("open config.json: no space left on device"), "Failed to write config");
  // The error's text holds a per-cent sign and a verb, which must come out unchanged: the message
  // is a format, the error text is not.
  errCheck(errorValue("100% broken %s"), "Connection failed with %s", "1.2.3.4:5");
  EXPECT_EQ(out.text(),
            "Failed to write config\nopen config.json: no space left on device\n"
            "Connection failed with 1.2.3.4:5\n100% broken %s\n");
}

TEST(Reporters, PanicCarriesReportAndGuardPrintsIt) {
  stdoutCapture out;
  // Holding the exception here keeps it alive after the catch block, so it can be reported later.
  std::exception_ptr failure;
  try {
    errCheckPanic(errorValue("EOF"), "Connection failed %s device #%d", "127.0.0.1:4000", 7);
  } catch (...) {
    failure = std::current_exception();
  }
  ASSERT_TRUE(failure);
  logPanic(failure);
  // A null pointer means nothing failed and must add nothing to the output checked below.
  logPanic(nullptr);
  EXPECT_EQ(out.text(), "Connection failed 127.0.0.1:4000 device #7\nEOF\n");
}

TEST(Reporters, ExitEndsWithStatusOne) {
  // The statement runs in a child process, so its exit does not end the test run. The empty
  // pattern accepts whatever is on standard error.
  EXPECT_EXIT(errCheckExit(errorValue("listen tcp :9000: address already in use"),
                           "Failed accept connection"),
              testing::ExitedWithCode(1), "");
}

TEST(Reporters, SystemErrorNamesOperationAndReason) {
  // The reason starts in lower case, unlike the C library's own "No such file or directory".
  EXPECT_EQ(systemError("open config.json", ENOENT), "open config.json: no such file or directory");
}

TEST(RandString, LengthAndAlphabet) {
  EXPECT_EQ(RandString(0), "");
  for (int round = 0; round < 20; ++round) {
    std::string s = RandString(24);
    ASSERT_EQ(s.size(), 24u);
    for (char c : s) EXPECT_NE(letters.find(c), std::string_view::npos) << s;
  }
  // Two equal draws of 24 characters are too unlikely to make this check fail by chance.
  EXPECT_NE(RandString(24), RandString(24));
}

TEST(RandString, EveryLetterAppears) {
  std::string s = RandString(std::size_t{62} * 200);
  for (char c : letters) EXPECT_NE(s.find(c), std::string::npos) << c;
}

}  // namespace
