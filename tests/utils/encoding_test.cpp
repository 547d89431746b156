/*
 * Checks the text encodings and the JSON writer against fixed tables, in both directions where a
 * decoder exists. Decoders are held to strict input and report failure by an empty result, which
 * differs from a successful decode to an empty string. The JSON cases compare exact output, so
 * spacing and the choice of escape count.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "server/utils/encoding.h"
#include "server/utils/json.h"

namespace {

// The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two places where the
// alphabets differ. The URL form keeps its padding.
TEST(Base64, StandardAndUrlSafe) {
  struct {
    std::string bytes;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},           {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="}, {"foo", "Zm9v", "Zm9v"},
      {":", "Og==", "Og=="},  {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.standard);
    EXPECT_EQ(base64UrlEncode(c.bytes), c.url);
    EXPECT_EQ(base64Decode(c.standard), c.bytes);
    EXPECT_EQ(base64UrlDecode(c.url), c.bytes);
  }
}

TEST(Base64, RejectsMalformed) {
  // "Zh==" is refused because h is 33, which leaves a set bit beyond the one decoded byte; "Zg=="
  // (g is 32) is the one accepted spelling.
  const char* bad[] = {"Zg", "Zg=", "Z===", "Zm9v\n", "Zh==", "Zg==Zg==", "-_-_"};
  for (const char* text : bad) EXPECT_FALSE(base64Decode(text)) << text;
  EXPECT_FALSE(base64UrlDecode("+/+/"));
}

TEST(Hex, BothCasesInLowerCaseOut) {
  // The explicit length keeps the leading zero byte, which would end a plain C string.
  EXPECT_EQ(hexEncode(std::string("\x00\xab\x10", 3)), "00ab10");
  EXPECT_EQ(hexDecode("00AbcD"), std::string("\x00\xab\xcd", 3));
  EXPECT_EQ(hexDecode(""), "");
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
  EXPECT_FALSE(hexDecode(" 00"));
}

TEST(JsonWrite, StringEscaping) {
  struct {
    const char* name;
    std::string in;
    const char* want;
  } cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"line breaks and tab", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"markup characters", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"line and paragraph separators", "\u2028\u2029", R"("\u2028\u2029")"},
      {"valid UTF-8 kept",
       "b\xc3\xbc"
       "c \xf0\x9f\x98\x80",
       "\"b\xc3\xbc"
       "c \xf0\x9f\x98\x80\""},
      {"invalid bytes", "a\xff\xc3", R"("a\ufffd\ufffd")"},
      {"surrogate encoded in UTF-8", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"DEL is kept", "\x7f", "\"\x7f\""},
      {"plain runs between escapes",
       "<ab\"cd\xc3\xbc"
       "ef\xffgh\u2028ij\n",
       "\"\\u003cab\\\"cd\xc3\xbc"
       "ef\\ufffdgh\\u2028ij\\n\""},
      {"truncated sequence at the end", "abc\xe2\x80", R"("abc\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    jsonAppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(JsonWrite, CompactAndPretty) {
  auto v = boost::json::parse(R"({"message":"Not Found","list":[1,{"a":true}],"e":[],"o":{}})");
  EXPECT_EQ(jsonWrite(v), R"({"message":"Not Found","list":[1,{"a":true}],"e":[],"o":{}})");
  // Pretty output indents by two spaces, keeps empty lists and objects on one line and ends
  // without a line break.
  EXPECT_EQ(jsonWrite(v, true),
            "{\n  \"message\": \"Not Found\",\n  \"list\": [\n    1,\n    {\n      \"a\": true\n"
            "    }\n  ],\n  \"e\": [],\n  \"o\": {}\n}");
  EXPECT_EQ(jsonWrite(boost::json::parse(R"({"message":"Not Found"})"), true),
            "{\n  \"message\": \"Not Found\"\n}");
}

}  // namespace
