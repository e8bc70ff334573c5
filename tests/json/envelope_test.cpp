/*
 * Checks the envelope reader and writers, which wrap one protobuf record or a list of records
 * under a named top-level JSON key. The reader accepts two forms: an object holding that key, with
 * any other keys skipped, or a one-element array holding the record. A refusal must report its
 * line and column and leave the record empty. A second read_envelope form passes the value to a
 * callback with a Tokenizer, and here that callback reads a plain string. The writers must append
 * a complete envelope or, when a record fails, leave the output string as it was.
 */
#include "json/envelope.hpp"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.hpp"
#include "tarvex/user/v1/chassis.pb.h"
#include "tarvex/user/v1/content.pb.h"
#include "tarvex/user/v1/facilities.pb.h"
#include "tarvex/user/v1/teams.pb.h"

namespace tarvex::json {
namespace {

namespace v1 = tarvex::user::v1;

// Each Envelope pairs the key looked up in the object form with the struct name used in refusals
// about the envelope's own shape. Refusals inside the record name the protobuf type instead, as
// with `tarvex.user.v1.Chassis` below.
constexpr Envelope kChassis{"chassis", "JsonChassis"};
constexpr Envelope kFacility{"facility", "JsonFacility"};
constexpr Envelope kChassisType{"chassisType", "JsonChassisType"};
constexpr Envelope kAuthMsg{"authorization", "AuthMsg"};

// Folds the optional failure into one string, "" on success, so each case compares a single value
// and the refusal text shows in the assertion message.
template <class M>
std::string read_body(std::string_view body, const Envelope& env, M& record) {
  auto failure = read_envelope(body, env, record);
  return failure ? format_error(*failure) : "";
}

TEST(ReadEnvelope, ObjectAndArrayFormsGiveTheSameRecord) {
  const std::string record = R"({"name":"c","tagIds":["t"],"type":"Rack"})";
  // The bodies cover the object form, the array form with surrounding whitespace, an object whose
  // unrelated keys before and after hold nested values, and a `chassis_type` key, which does not
  // equal `chassis` and so is skipped.
  const std::string bodies[] = {
      R"({"chassis":)" + record + "}",
      " [ " + record + " ] \n",
      R"({"x": [1, {"y": null}], "chassis": )" + record + R"(, "z": true})",
      R"({"chassis":)" + record + R"(,"chassis_type":{"a":[]}})",
  };
  for (const auto& body : bodies) {
    v1::Chassis c;
    ASSERT_EQ(read_body(body, kChassis, c), "") << body;
    EXPECT_EQ(c.name(), "c");
    EXPECT_EQ(c.type(), v1::RedfishChassis::Rack);
    ASSERT_EQ(c.tag_ids_size(), 1);
  }
}

TEST(ReadEnvelope, RefusalsAndPositions) {
  struct Case {
    const Envelope* env;
    std::string body;
    std::string error;
  };
  // Columns point at the last character read. In `{"chassis": {}, "chassis"` the second key's
  // closing quote is column 25, so the duplicate is refused before its value is read, which is why
  // the truncated body gets the same error. The key lookup is case sensitive, so `Chassis` is
  // skipped and the refusal comes at the closing brace, column 14. The kChassisType and kFacility
  // cases still read into a Chassis, because the envelope only supplies the key and the name.
  const Case cases[] = {
      {&kChassis, "", "EOF while parsing a value at line 1 column 0"},
      {&kChassis, " \n\t", "EOF while parsing a value at line 2 column 1"},
      {&kChassis, "{}", "missing field `chassis` at line 1 column 2"},
      {&kChassis, R"({"Chassis":{}})", "missing field `chassis` at line 1 column 14"},
      {&kChassisType, R"({"chassis_type":{}})", "missing field `chassisType` at line 1 column 19"},
      {&kFacility, R"({"Facility":{}, "x":1 })", "missing field `facility` at line 1 column 23"},
      {&kChassis, R"({"chassis": {}, "chassis": {}})", "duplicate field `chassis` at line 1 column 25"},
      {&kChassis, R"({"chassis": {}, "chassis")", "duplicate field `chassis` at line 1 column 25"},
      {&kFacility, "null", "invalid type: null, expected struct JsonFacility at line 1 column 4"},
      {&kChassis, "true", "invalid type: boolean `true`, expected struct JsonChassis at line 1 column 4"},
      {&kChassis, "5", "invalid type: integer `5`, expected struct JsonChassis at line 1 column 1"},
      {&kChassis, "1.5", "invalid type: floating point `1.5`, expected struct JsonChassis at line 1 column 3"},
      {&kChassis, R"("x")", R"(invalid type: string "x", expected struct JsonChassis at line 1 column 3)"},
      {&kChassis, "nul", "EOF while parsing a value at line 1 column 3"},
      {&kChassisType, "[]", "invalid length 0, expected struct JsonChassisType with 1 element at line 1 column 2"},
      {&kChassisType, "[ ]", "invalid length 0, expected struct JsonChassisType with 1 element at line 1 column 3"},
      {&kChassis, "[{},{}]", "trailing characters at line 1 column 5"},
      {&kChassis, "[{},", "trailing characters at line 1 column 4"},
      {&kChassis, "[{}, ]", "trailing comma at line 1 column 6"},
      {&kChassis, "[{} x]", "trailing characters at line 1 column 5"},
      {&kChassis, "[{}", "EOF while parsing a list at line 1 column 3"},
      {&kChassis, "[", "EOF while parsing a list at line 1 column 1"},
      {&kChassis, "[,{}]", "expected value at line 1 column 2"},
      {&kChassis, R"({"chassis":{}} x)", "trailing characters at line 1 column 16"},
      {&kChassis, R"({"chassis":{}}{})", "trailing characters at line 1 column 15"},
      {&kChassis, R"({"chassis":{},})", "trailing comma at line 1 column 15"},
      {&kChassis, R"({"chassis":{})", "EOF while parsing an object at line 1 column 13"},
      {&kChassis, R"({"chassis" {}})", "expected `:` at line 1 column 12"},
      {&kChassis, R"({chassis:{}})", "key must be a string at line 1 column 2"},
      {&kChassis, R"({"x":[1,]})", "expected value at line 1 column 9"},
      {&kChassis, R"({"chassis": null})", "invalid type: null, expected struct tarvex.user.v1.Chassis at line 1 column 16"},
      {&kChassis, R"({"chassis":[]})", "invalid type: sequence, expected struct tarvex.user.v1.Chassis at line 1 column 13"},
      {&kChassis, R"([null])", "invalid type: null, expected struct tarvex.user.v1.Chassis at line 1 column 5"},
      {&kChassis, R"([[{}]])", "invalid type: sequence, expected struct tarvex.user.v1.Chassis at line 1 column 2"},
      {&kChassis, R"({"chassis":{"name":null}})", "invalid type: null, expected a string at line 1 column 23"},
      {&kChassis, "{\"chassis\":{\n\"depthMm\":\"x\"\n}}", "invalid float literal at line 3 column 1"},
  };
  for (const auto& c : cases) {
    v1::Chassis record;
    EXPECT_EQ(read_body(c.body, *c.env, record), c.error) << c.body;
    // Every refusal must leave the record with no field set.
    EXPECT_EQ(record.ByteSizeLong(), 0u) << c.body;
  }
}

TEST(ReadEnvelope, DepthCountsTheEnvelopeAndTheRecordOnly) {
  // nested(n) builds n opening brackets followed by n closing ones, so nested(2) gives `[[]]`.
  auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  v1::Chassis c;
  // levels 1 and 2 are the envelope and the record; a float reads its value in full
  EXPECT_EQ(read_body(R"({"chassis":{"depthMm":)" + nested(125) + "}}", kChassis, c),
            "data did not match any variant of untagged enum Content at line 1 column 273");
  // The 22-character prefix puts the 126th bracket at column 148, the 128th level, where the limit
  // is hit. With 125 brackets all 127 levels fit, and the value is read through its last bracket
  // at column 272 before the refusal at the brace that follows. In the array form the 12-character
  // prefix puts the same bracket at column 138.
  EXPECT_EQ(read_body(R"({"chassis":{"depthMm":)" + nested(126) + "}}", kChassis, c),
            "recursion limit exceeded at line 1 column 148");
  // in the array form the array is the first level
  EXPECT_EQ(read_body(R"([{"depthMm":)" + nested(126) + "}]", kChassis, c),
            "recursion limit exceeded at line 1 column 138");
  // skipped values do not count
  EXPECT_EQ(read_body(R"({"x":)" + nested(1000) + R"(,"chassis":{"x":)" + nested(1000) + "}}", kChassis, c), "");
}

TEST(ReadEnvelope, AuthMsg) {
  struct Case {
    std::string text;
    std::string token;  // or the refusal
  };
  const Case cases[] = {
      {R"({"authorization":"Bearer abc"})", "Bearer abc"},
      {R"({"x":{"authorization":1},"authorization":"Bearer \u0061","y":[]})", "Bearer a"},
      {R"(["Bearer abc"])", "Bearer abc"},
      {R"(  ["Bearer "]  )", "Bearer "},
      {R"({})", "missing field `authorization` at line 1 column 2"},
      {R"({"authorization":5})", "invalid type: integer `5`, expected a string at line 1 column 18"},
      {R"({"authorization":null})", "invalid type: null, expected a string at line 1 column 21"},
      {R"({"authorization":"a","authorization":"b"})", "duplicate field `authorization` at line 1 column 36"},
      {R"(["a","b"])", "trailing characters at line 1 column 6"},
      {R"([])", "invalid length 0, expected struct AuthMsg with 1 element at line 1 column 2"},
      {R"("Bearer abc")", R"(invalid type: string "Bearer abc", expected struct AuthMsg at line 1 column 12)"},
      {R"(Bearer abc)", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    std::string token;
    // The callback reads the value into token and returns read_string_value's result, so a
    // non-string value yields the `expected a string` refusals.
    auto failure = read_envelope(c.text, kAuthMsg, [&token](Tokenizer& t) { return read_string_value(t, token); });
    EXPECT_EQ(failure ? format_error(*failure) : token, c.token) << c.text;
  }
}

// Fields holding default values, such as the empty createdByUserId, still appear in the output,
// and an empty list is written as `[]`.
TEST(WriteEnvelope, OneRecordAndLists) {
  v1::Tag tag;
  tag.set_id("t1");
  tag.set_name("n");
  std::string out;
  ASSERT_EQ(write_envelope(out, "tag", tag), std::nullopt);
  EXPECT_EQ(out, R"({"tag":{"id":"t1","name":"n","createdByUserId":""}})");

  google::protobuf::RepeatedPtrField<v1::Tag> tags;
  out.clear();
  ASSERT_EQ(write_envelope_list(out, "tags", tags), std::nullopt);
  EXPECT_EQ(out, R"({"tags":[]})");
  *tags.Add() = tag;
  tags.Add()->set_id("t2");
  out.clear();
  ASSERT_EQ(write_envelope_list(out, "tags", tags), std::nullopt);
  EXPECT_EQ(out, R"({"tags":[{"id":"t1","name":"n","createdByUserId":""},{"id":"t2","name":"","createdByUserId":""}]})");

  // The list writer also takes a vector of pointers to records.
  const std::vector<const v1::Tag*> pointers = {&tag};
  out.clear();
  ASSERT_EQ(write_envelope_list(out, "tags", pointers), std::nullopt);
  EXPECT_EQ(out, R"({"tags":[{"id":"t1","name":"n","createdByUserId":""}]})");
}

// The first invite is valid, yet the enum value 7 in the second fails the whole list, and `out`
// must keep its earlier content rather than a partial envelope. The single-record writer behaves
// the same way.
TEST(WriteEnvelope, AFailingRecordDiscardsTheWholeEnvelope) {
  google::protobuf::RepeatedPtrField<v1::Invite> invites;
  invites.Add()->set_id("i1");
  invites.Add()->set_type(static_cast<v1::InviteType>(7));
  std::string out = "kept";
  EXPECT_EQ(write_envelope_list(out, "invites", invites), "Invalid variant 7");
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(write_envelope(out, "invite", invites[1]), "Invalid variant 7");
  EXPECT_EQ(out, "kept");
}

}  // namespace
}  // namespace tarvex::json
