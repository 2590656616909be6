/*
 * Pins the exact bytes of written JSON and the tolerance of the readers. Writing keeps keys in
 * insertion order, escapes HTML characters unless told otherwise and replaces invalid UTF-8;
 * parsing limits nesting and repairs bad bytes in strings. The typed readers return an empty value
 * instead of failing when a key is absent, null or of another type.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace pellomira {
namespace {

TEST(JsonTest, GoEscapingAndOrder) {
  Json j;
  // Inserting "z" before "a" shows that the output is not sorted by key.
  j["z"] = "<a&b>";
  j["a"] = "line\nbreak\u2028";
  j["bad"] = std::string("x\xff");
  j["n"] = 3;
  j["f"] = 1.5;
  j["g"] = 1e-7;
  j["big"] = 1e21;
  j["whole"] = 2.0;
  j["list"] = Json::array();
  j["obj"] = Json::object();
  EXPECT_EQ(WriteJson(j),
            R"({"z":"\u003ca\u0026b\u003e","a":"line\nbreak\u2028","bad":"x\ufffd","n":3,)"
            R"("f":1.5,"g":1e-7,"big":1e+21,"whole":2,"list":[],"obj":{}})");
  EXPECT_EQ(WriteJson(Json("<"), {.indent = false, .escape_html = false}), "\"<\"");
  // Large whole floats: shortest round-trip digits, padded with zeros.
  EXPECT_EQ(WriteJson(Json(12345678901234567890.0)), "12345678901234567000");
  // Whole numbers of this size are still written in plain digits; the exponent form is expected
  // for 1e21 above.
  EXPECT_EQ(WriteJson(Json(-1e20)), "-100000000000000000000");
  // A double cannot hold 2^53 + 1, so the literal has already become 9007199254740992 before it is
  // written.
  EXPECT_EQ(WriteJson(Json(9007199254740993.0)), "9007199254740992");
}

// Escapes at the start, middle and end of plain text, in both HTML modes.
TEST(JsonTest, EscapesBetweenPlainRuns) {
  // DEL (0x7f) passes unescaped while 0x01 does not. A lone lead byte at the end of the text
  // becomes one replacement character. The split literal keeps the "e" of "end" from being read as
  // a further hex digit.
  struct Case {
    std::string in;
    bool escape_html;
    std::string want;
  } cases[] = {
      {R"(say "hi" \ bye)", true, R"("say \"hi\" \\ bye")"},
      {"\x01tab\tdel\x7f", true, "\"\\u0001tab\\tdel\x7f\""},
      {"a<b>&c", false, R"("a<b>&c")"},
      {"a<b>&c", true, R"("a\u003cb\u003e\u0026c")"},
      {"caf\xc3\xa9 \xe2\x80\xa8"
       "end\xc3",
       true, R"("café \u2028end\ufffd")"},
      {"", true, R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteJson(Json(c.in), {.indent = false, .escape_html = c.escape_html}), c.want)
        << c.in;
  }
}

TEST(JsonTest, IndentedLikeMarshalIndent) {
  Json j;
  j["a"] = 1;
  j["b"] = Json::array({"x", "y"});
  j["c"] = Json::object();
  EXPECT_EQ(WriteJson(j, {.indent = true}),
            "{\n  \"a\": 1,\n  \"b\": [\n    \"x\",\n    \"y\"\n  ],\n  \"c\": {}\n}");
}

TEST(JsonTest, ParseErrorsAndTypedReaders) {
  EXPECT_FALSE(ParseJson("{").ok());
  auto j = ParseJson(R"({"s":"v","i":5,"b":true,"n":null,"wrong":"5"})");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(JsonString(*j, "s"), "v");
  EXPECT_EQ(JsonString(*j, "n"), "");
  EXPECT_EQ(JsonInt(*j, "i"), 5);
  // The text "5" is not converted to a number, so the reader returns 0.
  EXPECT_EQ(JsonInt(*j, "wrong"), 0);
  EXPECT_TRUE(JsonBool(*j, "b"));
  EXPECT_FALSE(JsonBool(*j, "missing"));
}

TEST(JsonTest, ParseRefusesDeepNestingAndRepairsUTF8) {
  // Deep enough to exhaust the stack of a recursive parser, so the limit has to act before the
  // nesting is followed down.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto refused = ParseJson(R"({"x":)" + deep + "}");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid JSON: nested deeper than 500 levels");
  // The surrounding object counts as a level: 1 + 499 = 500, exactly the limit.
  const std::string ok_depth = std::string(499, '[') + std::string(499, ']');
  EXPECT_TRUE(ParseJson(R"({"x":)" + ok_depth + "}").ok());
  EXPECT_FALSE(ParseJson(std::string(501, '{')).ok());

  // One replacement per bad byte: one for 0xff and two for the cut-off sequence 0xe2 0x82. The
  // literal is split because "b" is itself a hex digit.
  auto repaired = ParseJson(
      "[\"a\xff\xe2\x82"
      "b\"]");
  ASSERT_TRUE(repaired.ok()) << repaired.error().message();
  EXPECT_EQ((*repaired)[0], "a\uFFFD\uFFFD\uFFFDb");

  // With hidden content the message names a position and quotes nothing. Counting from 1, byte 12
  // is the "n", which could still start null, and byte 13 is the "o" that rules it out.
  auto hidden = ParseJson("{\"secret\": nope}", {.hide_content = true});
  ASSERT_FALSE(hidden.ok());
  EXPECT_EQ(hidden.error().message(), "invalid JSON at byte 13");
}

}  // namespace
}  // namespace pellomira
