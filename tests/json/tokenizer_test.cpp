/*
 * Checks the JSON reader by its exact error texts. Malformed documents read into protobuf records
 * must fail with a fixed message, line and column. Values of unknown keys are skipped with only a
 * check of their form and no depth limit, while values that are read stop at a nesting limit. The
 * lower tests drive Tokenizer directly: eating bytes one at a time, unescaping strings,
 * classifying numbers and describing a value of the wrong type, then checking the Error each
 * failure leaves behind.
 */
#include "json/tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "helpers.hpp"
#include "tarvex/user/v1/chassis.pb.h"
#include "tarvex/user/v1/content.pb.h"

namespace tarvex::json {
namespace {

using testing::read_error;

// One malformed input and the full refusal text it must produce, position included.
struct SyntaxCase {
  std::string json;
  std::string error;
};

// Malformed documents, read as a tag; each refusal with the place where reading stopped.
TEST(Syntax, RefusalTextsAndPositions) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {R"({"id":"a",)", "EOF while parsing a value at line 1 column 10"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id")", "EOF while parsing an object at line 1 column 5"},
      {R"({"id":"a" "name":"b"})", "expected `,` or `}` at line 1 column 11"},
      {R"({id:1})", "key must be a string at line 1 column 2"},
      {R"({"id":)", "EOF while parsing a value at line 1 column 6"},
      {R"({"id":})", "expected value at line 1 column 7"},
      {R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
      {R"({"id":"a\q"})", "invalid escape at line 1 column 10"},
      {R"({"id":"a\)", "EOF while parsing a string at line 1 column 9"},
      {R"({"id":"\u00g0"})", "invalid escape at line 1 column 12"},
      {R"({"id":"\u00)", "EOF while parsing a string at line 1 column 11"},
      {R"({"id":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"({"id":"\ud800"})", "unexpected end of hex escape at line 1 column 14"},
      {R"({"id":"\ud800\n"})", "unexpected end of hex escape at line 1 column 15"},
      {R"({"id":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 19"},
      {"{\"id\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"id\":\"\xff\"}", "invalid unicode code point at line 1 column 9"},
      {"{\"id\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 11"},
      {R"({"id":nul})", "expected ident at line 1 column 10"},
      {R"({"id":nu)", "EOF while parsing a value at line 1 column 8"},
      {R"({"id":01})", "invalid number at line 1 column 8"},
      {R"({"id":-})", "invalid number at line 1 column 8"},
      {R"({"id":-)", "EOF while parsing a value at line 1 column 7"},
      {R"({"id":1.})", "invalid number at line 1 column 9"},
      {R"({"id":1.)", "EOF while parsing a value at line 1 column 8"},
      {R"({"id":1e})", "invalid number at line 1 column 9"},
      {R"({"id":1e400})", "number out of range at line 1 column 11"},
      {R"({"id":x})", "expected value at line 1 column 7"},
      {R"({"id":"a"}})", "trailing characters at line 1 column 11"},
      {R"({} x)", "trailing characters at line 1 column 4"},
      {"{\n  \"id\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 9"},
      {"{\r\n\"id\":\r\n[]}", "invalid type: sequence, expected a string at line 3 column 0"},
      // values of unknown keys are read over, but must be well formed
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":{"a":1)", "EOF while parsing an object at line 1 column 11"},
      {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
      {R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":1.})", "invalid number at line 1 column 8"},
      {R"({"x":"\x"})", "invalid escape at line 1 column 8"},
      {"{\"x\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
  };
  // Each case gets a fresh Tag so nothing from an earlier read carries over, and streaming c.json
  // names the failing input in the report.
  for (const auto& c : cases) {
    tarvex::user::v1::Tag tag;
    EXPECT_EQ(read_error(c.json, tag), c.error) << c.json;
  }
}

TEST(Syntax, SkippedValuesAreNotCheckedBeyondTheirForm) {
  // The value of an unknown key is not unescaped or checked for UTF-8, and big numbers in
  // it are no error.
  tarvex::user::v1::Tag tag;
  EXPECT_EQ(read_error("{\"x\":[\"\xff\",\"\\udc00\",1e999,{\"y\":[null,true,false]}],\"name\":\"n\"}", tag), "");
  EXPECT_EQ(tag.name(), "n");
}

// Builds levels opening characters followed by as many closing ones, e.g. nested(3, '[', ']')
// gives [[[]]].
std::string nested(int levels, char open, char close) {
  return std::string(static_cast<std::size_t>(levels), open) + std::string(static_cast<std::size_t>(levels), close);
}

TEST(Depth, SkippedValuesHaveNoLimitAndUseNoRecursion) {
  tarvex::user::v1::Tag tag;
  // 200 levels is well past the limit that read values hit, yet a skipped value is accepted.
  EXPECT_EQ(read_error(R"({"x":)" + nested(200, '[', ']') + "}", tag), "");
  // deep enough to overflow any stack a recursive skip would use
  std::string deep = R"({"x":)";
  // Each repeat opens two containers, an object and a list, so a million levels are open before
  // the closing run.
  for (int i = 0; i < 500000; ++i) deep += R"({"a":[)";
  for (int i = 0; i < 500000; ++i) deep += "]}";
  deep += R"(,"name":"n"})";
  EXPECT_EQ(read_error(deep, tag), "");
  EXPECT_EQ(tag.name(), "n");
}

TEST(Depth, ValuesThatAreReadStopAt128OpenContainers) {
  // The record's own object is the first level; a number field reads its value in full.
  const std::string head = R"({"deviceCapacity":)";
  tarvex::user::v1::ChassisCapabilities caps;
  // 126 brackets plus the record's own object make 127 open containers, under the limit, so
  // reading runs on and fails only on the value's kind, after the 252 brackets and the closing
  // brace.
  EXPECT_EQ(read_error(head + nested(126, '[', ']') + "}", caps),
            "data did not match any variant of untagged enum Content at line 1 column " +
                std::to_string(head.size() + 252 + 1));
  // 127 brackets make 128 open containers; the 127th [ is refused as soon as it is consumed, at
  // column head.size() + 127.
  EXPECT_EQ(read_error(head + nested(127, '[', ']') + "}", caps),
            "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 127));
  std::string deep = head;
  for (int i = 0; i < 100000; ++i) deep += R"([{"a":)";
  // Each 6-byte repeat opens two containers; 63 repeats plus the record reach 127, and the next [
  // at offset 6 * 63 + 1 is the 128th.
  EXPECT_EQ(read_error(deep, caps),
            "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 6 * 63 + 1));
}

TEST(Tokenizer, PositionsCountBytesOfTheCurrentLine) {
  Tokenizer t("a\nbc\n\xc3\xa9x");
  t.eat();
  t.eat();
  t.eat();
  // fail_here records the error at the current position without counting the next byte, and
  // returns false.
  EXPECT_FALSE(t.fail_here("e"));
  EXPECT_EQ(t.error(), (Error{"e", 2, 1}));
  t.eat();
  t.eat();
  EXPECT_FALSE(t.fail_peek("e"));
  EXPECT_EQ(t.error(), (Error{"e", 3, 1}));
  t.eat();
  t.eat();
  t.eat();
  EXPECT_FALSE(t.fail_peek("e"));  // at the end, nothing more to count
  // é takes two bytes, so three eats end at column 3: columns count bytes, not characters.
  EXPECT_EQ(t.error(), (Error{"e", 3, 3}));
  EXPECT_EQ(format_error(t.error()), "e at line 3 column 3");
}

TEST(Tokenizer, StringsAreUnescapedAndNumbersClassified) {
  Tokenizer t(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00z" 18446744073709551615 18446744073709551616 -9223372036854775808 -0 1.5e3)");
  // parse_string starts after the opening quote, so the quote is checked with peek and consumed
  // first.
  ASSERT_EQ(t.peek(), '"');
  t.eat();
  std::string_view s;
  ASSERT_TRUE(t.parse_string(s));
  EXPECT_EQ(s, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80z");
  Number n;
  t.skip_whitespace();
  ASSERT_TRUE(t.parse_number(n));
  // 2^64 - 1 is the largest value kept as an unsigned integer.
  EXPECT_EQ(n.kind, Number::Kind::Unsigned);
  EXPECT_EQ(n.u, 18446744073709551615ULL);
  t.skip_whitespace();
  ASSERT_TRUE(t.parse_number(n));
  // 2^64 overflows 64 bits and falls back to floating point.
  EXPECT_EQ(describe(n), "floating point `1.8446744073709552e19`");
  t.skip_whitespace();
  ASSERT_TRUE(t.parse_number(n));
  // The int64 minimum still fits as a signed integer.
  EXPECT_EQ(describe(n), "integer `-9223372036854775808`");
  t.skip_whitespace();
  ASSERT_TRUE(t.parse_number(n));
  // -0 is classed as floating point so its sign is kept.
  EXPECT_EQ(describe(n), "floating point `-0.0`");
  t.skip_whitespace();
  ASSERT_TRUE(t.parse_number(n));
  EXPECT_EQ(describe(n), "floating point `1500.0`");
  // finish confirms that no bytes remain after the last number.
  EXPECT_TRUE(t.finish());
}

TEST(Tokenizer, InvalidTypeQuotesTheStringFound) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"("a\"b\\c")", R"(invalid type: string "a\"b\\c", expected x at line 1 column 9)"},
      {R"("\n\t\u0001")", R"(invalid type: string "\n\t\u{1}", expected x at line 1 column 12)"},
      {"null", "invalid type: null, expected x at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected x at line 1 column 5"},
      {"-12", "invalid type: integer `-12`, expected x at line 1 column 3"},
      {"1e2", "invalid type: floating point `100.0`, expected x at line 1 column 3"},
      {"{}", "invalid type: map, expected x at line 1 column 0"},
      {"[1]", "invalid type: sequence, expected x at line 1 column 0"},
      {"?", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    Tokenizer t(c.json);
    // fail_invalid_type describes whatever value comes next against the expected name x and
    // returns false.
    EXPECT_FALSE(t.fail_invalid_type("x"));
    EXPECT_EQ(format_error(t.error()), c.error) << c.json;
  }
}

}  // namespace
}  // namespace tarvex::json
