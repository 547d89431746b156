/*
 * Checks what web log calls produce, from the escaping of one message up to the bytes on standard
 * output. The escaping is tested alone first, then the JSON line that carries an escaped message
 * with its time, level and source position, and then the logger's own calls through a captured
 * standard output. The fatal call is run as a death test because it ends the process.
 */
#include <regex>

#include <gtest/gtest.h>

#include "server/interface/logger.h"
#include "tests/support/capture.h"

namespace {

TEST(webLogQuote, table) {
  struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain text", "User admin", "User admin"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"named controls", "\a\b\f\n\r\t\v", "\\a\\b\\f\\n\\r\\t\\v"},
      {"other controls", std::string("\x00\x01\x1b\x1f", 4), "\\x00\\x01\\x1b\\x1f"},
      {"DEL", "\x7f", "\\u007f"},
      {"invalid UTF-8 bytes", "a\xff\xc3(", "a\\xff\\xc3("},
      {"overlong encoding", "\xc0\xaf", "\\xc0\\xaf"},
      {"lone surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"letters and marks",
       "b\xc3\xbc"
       "c e\xcc\x81",
       "b\xc3\xbc"
       "c e\xcc\x81"},
      {"line separator", "\xe2\x80\xa8", "\\u2028"},
      {"no-break space", "\xc2\xa0", "\\u00a0"},
      {"zero-width joiner is a format character", "\xe2\x80\x8d", "\\u200d"},
      {"emoji is a printable symbol", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"unassigned above the BMP", "\xf3\xa0\x80\x81", "\\U000e0001"},
      {"private use", "\xee\x80\x80", "\\ue000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoteLogMessage(c.in), c.out);
  }
}

TEST(webLogLine, shapeAndColour) {
  // regex_match has to cover the whole text, and the last raw string ends in a real newline, so a
  // missing or doubled line end fails.
  const std::regex plain(
      R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)","level":"-",)re"
      R"re("prefix":"http","file":"web_logger_test.cpp","line":"\d+",)re"
      R"re("message":"User \\"x\\"\\tfailed to login\\n"\}
)re");
  // Taken once and passed on, so the line number expected below is that of this statement, not of
  // the formatLogLine call.
  auto where = std::source_location::current();
  // Colour is on here, yet the pattern wants a bare "-": the plain level gets no colour codes.
  auto line = formatLogLine(logLevel::plain, "User \"x\"\tfailed to login\n", where, true);
  EXPECT_TRUE(std::regex_match(line, plain)) << line;
  EXPECT_NE(line.find("\"line\":\"" + std::to_string(where.line()) + "\""), std::string::npos);

  struct {
    logLevel level;
    bool colour;
    const char* level_text;
  } cases[] = {
      {logLevel::error, false, "\"level\":\"ERROR\""},
      {logLevel::fatal, false, "\"level\":\"FATAL\""},
      {logLevel::error, true, "\"level\":\"\x1b[31mERROR\x1b[0m\""},
      {logLevel::fatal, true, "\"level\":\"\x1b[31;4mFATAL\x1b[0m\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level_text);
    auto text = formatLogLine(c.level, "m", where, c.colour);
    EXPECT_NE(text.find(c.level_text), std::string::npos) << text;
    if (!c.colour) {
      EXPECT_EQ(text.find('\x1b'), std::string::npos);
    }
  }
}

// Standard output is a file here, not a terminal: no escape sequences.
TEST(webLogLine, writesOneLinePerMessageWithoutColourOffTerminal) {
  stdoutCapture capture;
  webLogger logger;
  logger.print("User %s failed to login\n", "a\"b");
  logger.error("broken pipe");
  webDiagnostic("Accept error: x; retrying in 5ms");
  auto out = capture.take();
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_NE(out.find("\"level\":\"-\""), std::string::npos);
  EXPECT_NE(out.find("\"message\":\"User a\\\"b failed to login\\n\"}\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\"level\":\"ERROR\",\"prefix\":\"http\",\"file\":\"web_logger_test.cpp\""),
            std::string::npos);
  // The leading newline shows that the diagnostic starts on a line of its own, in plain text
  // instead of JSON.
  EXPECT_NE(out.find("\nhttp: Accept error: x; retrying in 5ms\n"), std::string::npos);
}

TEST(webLogLineDeathTest, fatalEndsTheProcessWithStatusOne) {
  webLogger logger;
  EXPECT_EXIT(logger.fatal("listen tcp :9080: bind: address already in use"),
              ::testing::ExitedWithCode(1), "");
}

}  // namespace
