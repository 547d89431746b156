#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/config/config.h"
#include "server/config/configjson.h"

namespace {

// Boards maps an ID to a shared pointer, and the board carries the ID a second time. Callers pass
// the same number in both places, since the text shows both: the map's as the member name, the
// board's as "ID".
std::shared_ptr<configBoard> board(std::uint16_t id, byteField key, std::string key16,
                                   timeStamp seen = zeroTime) {
  return std::make_shared<configBoard>(configBoard{id, std::move(key), std::move(key16), seen});
}

// The text is compared whole, so member order, spacing and escapes all count, and a change of the
// file format shows up here first.
struct encodeCase {
  const char* name;
  configMain config;
  const char* text;
};

// Expected texts switch between raw and ordinary literals because \xc3 and its like are escapes
// only in an ordinary one; the compiler joins the pieces into one string.
TEST(EncodeConfig, WritesTheFileFormat) {
  configInflux influx{"db.example:8086", "sensors", "writer", "p&ss\"word"};
  const std::vector<encodeCase> cases = {
      {"nothing but a secret",
       {{}, {}, "s", std::nullopt},
       R"({"admins":{},"boards":{},"secret":"s","influx":null})"},
      {"accounts sorted byte by byte, hash as base64",
       {{{"admin", {"admin", "$2a$04$abc"}},
         {"Zed", {"Zed", std::nullopt}},
         {"\xc3\xa9t\xc3\xa9", {"\xc3\xa9t\xc3\xa9", ""}}},
        {},
        "s",
        influx},
       R"({"admins":{"Zed":{"user":"Zed","hash":null},"admin":{"user":"admin","hash":"JDJhJDA0JGFiYw=="},)"
       "\"\xc3\xa9t\xc3\xa9\":{\"user\":\"\xc3\xa9t\xc3\xa9\",\"hash\":\"\"}},"
       R"("boards":{},"secret":"s","influx":{"domain":"db.example:8086","database":"sensors","username":"writer","password":"p\u0026ss\"word"}})"},
      // Names compare as text: "10" < "100" < "9".
      {"boards sorted by name as text, times with their offsets",
       {{},
        {{9,
          board(9,
                std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16),
                "000102030405060708090a0b0c0d0e0f", {1700000000, 120000000, 7200})},
         {10, board(10, std::nullopt, "", {0, 0, -19800})},
         {100, board(100, "", "", zeroTime)},
         {65535, board(65535, std::string(32, '\xff'), std::string(64, 'f'),
                       {253402300799, 999999999, 0})}},
        "s",
        std::nullopt},
       R"({"admins":{},"boards":{"10":{"ID":10,"KEY":null,"KEY16":"","LastSeen":"1969-12-31T18:30:00-05:30"},)"
       R"("100":{"ID":100,"KEY":"","KEY16":"","LastSeen":"0001-01-01T00:00:00Z"},)"
       R"("65535":{"ID":65535,"KEY":"//////////////////////////////////////////8=","KEY16":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","LastSeen":"9999-12-31T23:59:59.999999999Z"},)"
       R"("9":{"ID":9,"KEY":"AAECAwQFBgcICQoLDA0ODw==","KEY16":"000102030405060708090a0b0c0d0e0f","LastSeen":"2023-11-15T00:13:20.12+02:00"}},"secret":"s","influx":null})"},
      {"string escaping",
       {{},
        {},
        "q\" b\\ \n\r\t \x01\x1f <>& \xe2\x80\xa8\xe2\x80\xa9 \xff\xc3( \xe2\x82\xac",
        std::nullopt},
       R"({"admins":{},"boards":{},"secret":"q\" b\\ \n\r\t \u0001\u001f \u003c\u003e\u0026 \u2028\u2029 \ufffd\ufffd( )"
       "\xe2\x82\xac\",\"influx\":null}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeConfig(c.config), c.text) << c.name;
  }
}

TEST(EncodeConfig, RoundTripIsExact) {
  configMain c;
  c.Admins["admin"] = {"admin", "$2a$04$012345678901234567890u0123456789012345678901234567890"};
  c.Admins["op&<x>"] = {"op&<x>", std::nullopt};
  c.Boards[7] = board(7, std::string(24, '\x80'), std::string(48, '8'), {1712345678, 5, 7200});
  c.Boards[70] = board(70, "", "", zeroTime);
  c.Boards[8] = board(8, std::nullopt, "x", {-1, 999999999, -3600});
  c.Boards[8]->Sealed = true;
  c.Secret = "secret\u2028";
  c.Influx = configInflux{"h", "d", "", "a&b"};

  std::string first = encodeConfig(c);
  configMain back;
  ASSERT_EQ(decodeConfig(back, first), std::nullopt);
  EXPECT_EQ(back.Admins, c.Admins);
  ASSERT_EQ(back.Boards.size(), c.Boards.size());
  for (const auto& [id, b] : c.Boards) {
    ASSERT_TRUE(back.Boards.contains(id));
    EXPECT_EQ(*back.Boards[id], *b) << id;
  }
  EXPECT_EQ(back.Secret, c.Secret);
  EXPECT_EQ(back.Influx, c.Influx);
  EXPECT_EQ(encodeConfig(back), first);
}

// Every row is decoded over the same small configuration and judged by what the writer makes of
// the result, so a row shows both what was applied and what was left alone.
configMain baseConfig() {
  configMain c;
  c.Admins["admin"] = {"admin", std::nullopt};
  // The byte "k" is 0x6b, which is "6b" in hex and "aw==" in base64, the KEY16 and KEY found in
  // baseText.
  c.Boards[5] = board(5, "k", "6b");
  c.Secret = "S";
  return c;
}

// Exactly what encodeConfig writes for baseConfig(). Rows that expect no change compare with it
// directly, so a difference between the two fails nearly the whole table.
constexpr const char* baseText =
    R"({"admins":{"admin":{"user":"admin","hash":null}},)"
    R"("boards":{"5":{"ID":5,"KEY":"aw==","KEY16":"6b","LastSeen":"0001-01-01T00:00:00Z"}},)"
    R"("secret":"S","influx":null})";

// The result is the complete encoded configuration, and it is given for failing rows too, where it
// tells how much was applied before the error.
struct decodeCase {
  const char* name;
  std::string text;
  const char* error;  // a part of the error text; nullptr when decoding succeeds
  std::string result;
};

// Replaces the first match only, so from must be long enough to be unique: "S" with its quotes
// finds the secret and not the S in LastSeen. A fragment that is absent throws, since otherwise
// the row would quietly expect the unchanged base.
std::string withBase(std::string_view from, std::string_view to) {
  std::string s = baseText;
  auto at = s.find(from);
  if (at == std::string::npos) throw std::logic_error("no such part of the base text");
  return s.replace(at, from.size(), to);
}

// These fragments must match baseText byte for byte. Rows put new entries before or after them to
// follow the writer's text order, in which "1" comes before "5" and "65535" before "7".
const std::string boardFive =
    R"("5":{"ID":5,"KEY":"aw==","KEY16":"6b","LastSeen":"0001-01-01T00:00:00Z"})";
const std::string noInflux = R"("influx":null)";
const std::string adminEntry = R"("admin":{"user":"admin","hash":null})";

TEST(DecodeConfig, AppliesTheFileOverTheConfiguration) {
  const std::vector<decodeCase> cases = {
      {"empty object", "{}", nullptr, baseText},
      {"null text", "null", nullptr, baseText},
      {"another account is added", R"({"admins":{"bob":{"user":"bob","hash":"JDJh"}}})", nullptr,
       withBase(adminEntry, adminEntry + R"(,"bob":{"user":"bob","hash":"JDJh"})")},
      {"a present account is replaced by the file's record alone",
       R"({"admins":{"admin":{"hash":""}}})", nullptr,
       withBase(adminEntry, R"("admin":{"user":"","hash":""})")},
      {"a present board is replaced by the file's record alone", R"({"boards":{"5":{"ID":5}}})",
       nullptr,
       withBase(boardFive,
                R"("5":{"ID":5,"KEY":null,"KEY16":"","LastSeen":"0001-01-01T00:00:00Z"})")},
      {"member names in another case are read and written canonically",
       R"({"ADMINS":{"bob":{"USER":"bob","Hash":null}},"Boards":{"7":{"id":7,"key":"AAECAwQFBgcICQoLDA0ODw==","kEy16":"00","lastseen":"2024-01-02T03:04:05.123456789+02:00"}},"SECRET":"T","InFlUx":{"DOMAIN":"d","Database":"db","USERNAME":"u","PassWord":"p"}})",
       nullptr,
       R"({"admins":{"admin":{"user":"admin","hash":null},"bob":{"user":"bob","hash":null}},"boards":{)" +
           boardFive +
           R"(,"7":{"ID":7,"KEY":"AAECAwQFBgcICQoLDA0ODw==","KEY16":"00","LastSeen":"2024-01-02T03:04:05.123456789+02:00"}},"secret":"T","influx":{"domain":"d","database":"db","username":"u","password":"p"}})"},
      {"the Kelvin sign folds to k",
       "{\"boards\":{\"6\":{\"\xe2\x84\xaa"
       "EY16\":\"ab\"}}}",
       nullptr,
       withBase(boardFive,
                boardFive +
                    R"(,"6":{"ID":0,"KEY":null,"KEY16":"ab","LastSeen":"0001-01-01T00:00:00Z"})")},
      // The parser keeps a repeated name at its first place with its last value.
      {"members apply in text order, a repeated name where it first stood",
       R"({"secret":"a","Secret":"b","secret":"c"})", nullptr, withBase(R"("S")", R"("b")")},
      {"unknown members are ignored",
       R"({"extra":[1,{"x":2}],"boards":{"5":{"ID":5,"KEY":"aw==","KEY16":"6b","more":true}}})",
       nullptr, baseText},
      {"null secret, influx, maps and entries change nothing",
       R"({"secret":null,"influx":null,"admins":null,"boards":{"5":null,"9":null}})", nullptr,
       baseText},
      {"null and empty byte fields stay apart",
       R"({"admins":{"x":{"user":"x","hash":""},"y":{"user":"y","hash":null}},"boards":{"1":{"ID":1,"KEY":"","LastSeen":null}}})",
       nullptr,
       R"({"admins":{"admin":{"user":"admin","hash":null},"x":{"user":"x","hash":""},"y":{"user":"y","hash":null}},)"
       R"("boards":{"1":{"ID":1,"KEY":"","KEY16":"","LastSeen":"0001-01-01T00:00:00Z"},)" +
           boardFive + R"(},"secret":"S","influx":null})"},
      {"ampersand escape is read back", R"({"influx":{"password":"a\u0026b"}})", nullptr,
       withBase(noInflux,
                R"("influx":{"domain":"","database":"","username":"","password":"a\u0026b"})")},
      {"board names with leading zeros and the largest ID",
       R"({"boards":{"007":{"ID":7},"65535":{"ID":65535}}})", nullptr,
       withBase(
           boardFive,
           boardFive +
               R"(,"65535":{"ID":65535,"KEY":null,"KEY16":"","LastSeen":"0001-01-01T00:00:00Z"},"7":{"ID":7,"KEY":null,"KEY16":"","LastSeen":"0001-01-01T00:00:00Z"})")},
      {"a sealed board is written with the setting after LastSeen",
       R"({"boards":{"5":{"Sealed":true,"ID":5,"KEY":"aw==","KEY16":"6b"}}})", nullptr,
       withBase(boardFive, boardFive.substr(0, boardFive.size() - 1) + R"(,"Sealed":true})")},
      {"a board not sealed is written as before the setting",
       R"({"boards":{"5":{"ID":5,"KEY":"aw==","KEY16":"6b","sealed":false},"6":{"Sealed":null}}})",
       nullptr,
       withBase(
           boardFive,
           boardFive + R"(,"6":{"ID":0,"KEY":null,"KEY16":"","LastSeen":"0001-01-01T00:00:00Z"})")},
      {"bytes that are not UTF-8 are kept and written as U+FFFD", "{\"secret\":\"a\xff\"}", nullptr,
       withBase(R"("S")", R"("a\ufffd")")},

      {"empty text", "", "syntax error", baseText},
      {"blank text", "  \n", "syntax error", baseText},
      {"truncated text applies nothing", R"({"secret":"new","boards":{"1":{"ID")", "syntax error",
       baseText},
      {"text after the object", R"({"secret":"new"} {})", "syntax error", baseText},
      {"not an object", R"(["secret"])", "array", baseText},

      // Members before the problem stay applied; the one with the problem and those after do not.
      {"board name out of range",
       R"({"secret":"A","boards":{"1":{"ID":1},"70000":{"ID":1},"2":{"ID":2}},"influx":{}})",
       "\"70000\"",
       R"({"admins":{"admin":{"user":"admin","hash":null}},"boards":{"1":{"ID":1,"KEY":null,"KEY16":"","LastSeen":"0001-01-01T00:00:00Z"},)" +
           boardFive + R"(},"secret":"A","influx":null})"},
      {"board name not a number", R"({"boards":{"x":{"ID":1}},"secret":"A"})", "\"x\"", baseText},
      {"board name with a sign", R"({"boards":{"+1":{}}})", "\"+1\"", baseText},
      {"board name negative", R"({"boards":{"-1":{}}})", "\"-1\"", baseText},
      {"board name empty", R"({"boards":{"":{}}})", "configMain.boards", baseText},
      {"board name with blanks", R"({"boards":{" 1":{}}})", "configMain.boards", baseText},
      {"string ID", R"({"boards":{"1":{"ID":"1"}}})", "string into field configBoard.ID", baseText},
      {"ID too large", R"({"boards":{"1":{"ID":65536}}})", "configBoard.ID", baseText},
      {"ID negative", R"({"boards":{"1":{"ID":-1}}})", "configBoard.ID", baseText},
      {"ID with a fraction", R"({"boards":{"1":{"ID":1.5}}})", "configBoard.ID", baseText},
      {"ID written as a float", R"({"boards":{"1":{"ID":1.0}}})", "configBoard.ID", baseText},
      {"ID beyond 64 bits", R"({"boards":{"1":{"ID":18446744073709551615}}})", "configBoard.ID",
       baseText},
      {"malformed base64 key", R"({"boards":{"1":{"KEY":"AAA"}}})", "configBoard.KEY", baseText},
      {"base64 without padding", R"({"boards":{"1":{"KEY":"aw"}}})", "configBoard.KEY", baseText},
      {"malformed hash", R"({"admins":{"bob":{"hash":"!!!!"}}})", "configAdmin.hash", baseText},
      {"hash given as a number", R"({"admins":{"bob":{"hash":5}}})", "configAdmin.hash", baseText},
      {"malformed date", R"({"boards":{"1":{"LastSeen":"yesterday"}}})", "configBoard.LastSeen",
       baseText},
      {"date without offset", R"({"boards":{"1":{"LastSeen":"2024-01-02T03:04:05"}}})",
       "configBoard.LastSeen", baseText},
      {"sealed given as text", R"({"boards":{"1":{"Sealed":"true"}}})",
       "string into field configBoard.Sealed of type bool", baseText},
      {"number as text field", R"({"boards":{"1":{"KEY16":16}}})", "configBoard.KEY16", baseText},
      {"number as secret", R"({"secret":5})", "configMain.secret", baseText},
      {"array as accounts", R"({"admins":[]})", "configMain.admins", baseText},
      {"string as account", R"({"admins":{"bob":"x"}})", "configMain.admins", baseText},
      {"string as database record", R"({"influx":"x"})", "configMain.influx", baseText},
      {"bad database member leaves no record", R"({"influx":{"domain":"d","port":1,"database":2}})",
       "configInflux.database", baseText},
      {"the account before a bad one stays, the bad one is not applied",
       R"({"admins":{"bob":{"user":"bob"},"admin":{"user":"admin","hash":"%%%%"}}})",
       "configAdmin.hash",
       withBase(adminEntry, adminEntry + R"(,"bob":{"user":"bob","hash":null})")},
  };
  for (const auto& c : cases) {
    configMain cfg = baseConfig();
    errorValue err = decodeConfig(cfg, c.text);
    if (c.error == nullptr) {
      EXPECT_EQ(err, std::nullopt) << c.name;
    } else if (!err) {
      ADD_FAILURE() << c.name << ": no error";
    } else {
      EXPECT_NE(err->find(c.error), std::string::npos) << c.name << ": " << *err;
    }
    EXPECT_EQ(encodeConfig(cfg), c.result) << c.name;
  }
}

}  // namespace
