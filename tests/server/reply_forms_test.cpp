// Records are answered from the reply's bytes. Every valid encoding of a reply answers
// what its canonical encoding answers, and lists of any length come back whole.
#include <gtest/gtest.h>

#include "json/codec.hpp"
#include "protocol/wire.hpp"
#include "support/gateway.hpp"
#include "support/resource_checks.hpp"
#include "tarvex/user/v1/accounts_rpc.pb.h"
#include "tarvex/user/v1/teams_rpc.pb.h"

namespace tarvex::testing {
namespace {

namespace uv1 = tarvex::user::v1;
using wire::len_field;
using wire::varint;

// The field number is shifted left three bits and the wire type fills the low bits; for example,
// tag(7, 2) is varint(58), a single byte.
std::string tag(int field, int wire_type) { return varint(static_cast<std::uint64_t>(field) << 3 | wire_type); }
std::string str(int field, std::string_view s) { return len_field(field, s); }
// A varint field: the tag with wire type 0, then the value.
std::string num(int field, std::uint64_t v) { return tag(field, 0) + varint(v); }
// A varint one byte longer than it needs to be.
std::string long_varint(std::uint64_t v) {
  // The last byte of a varint has its high bit clear. Setting that bit and adding a zero byte
  // keeps the value and adds one byte; for example, varint(4) is 0x04 and becomes 0x84 0x00.
  std::string out = varint(v);
  out.back() = static_cast<char>(out.back() | 0x80);
  return out + std::string(1, '\0');
}

// The team of every case: lists, an optional field that is present but empty, the oneof
// and a timestamp with both parts.
std::string team_fields(std::string_view id) {
  // The fields are in field-number order, so the first test can assert that libprotobuf parses and
  // reserializes these bytes unchanged.
  return str(1, id) + str(2, "c1") + str(2, "c2") + str(3, "") + str(6, "u1") + str(7, "Blue") + str(9, "o1") +
         len_field(10, num(1, 1700000000) + num(2, 5000000)) + str(15, "x");
}

// One non-canonical encoding; the name only labels failure messages.
struct Form {
  const char* name;
  std::string bytes;  // the team's fields
};

// Valid encodings of team_fields("t1") that are not in canonical form.
std::vector<Form> team_forms() {
  // Field 10 is the timestamp, with seconds as field 1 and nanos as field 2.
  const std::string created = len_field(10, num(1, 1700000000) + num(2, 5000000));
  const std::string head = str(1, "t1") + str(2, "c1") + str(2, "c2") + str(3, "") + str(6, "u1");
  const std::string tail = str(9, "o1") + created + str(15, "x");
  // Each form must decode to the same Team as team_fields("t1"). Where a field comes twice, the
  // value wanted comes last, because a later singular value replaces an earlier one. In "the oneof
  // member twice", "zz" is overridden by the "o1" in tail. The tag-length case drops head's first
  // four bytes (one tag byte, one length byte and "t1") so the id appears only in its stretched
  // form.
  return {
      {"fields out of number order", str(7, "Blue") + head + tail},
      {"a singular field repeated, the last wins", str(7, "Red") + head + str(7, "Blue") + tail},
      {"a string field repeated", head + str(7, "Red") + str(7, "Blue") + tail},
      {"a message field in two parts that merge",
       head + str(7, "Blue") + str(9, "o1") + len_field(10, num(1, 1700000000)) + len_field(10, num(2, 5000000)) +
           str(15, "x")},
      {"timestamp parts out of order", head + str(7, "Blue") + str(9, "o1") +
                                           len_field(10, num(2, 5000000) + num(1, 1700000000)) + str(15, "x")},
      {"a list in two runs", str(1, "t1") + str(2, "c1") + str(3, "") + str(2, "c2") + str(6, "u1") + str(7, "Blue") + tail},
      {"the oneof member twice", head + str(7, "Blue") + str(9, "zz") + tail},
      {"unknown fields", head + num(99, 7) + str(7, "Blue") + tag(8, 5) + "abcd" + tail + tag(100, 3) + num(1, 1) +
                             tag(100, 4) + str(16, "reserved")},
      {"a field without presence at its default", head + str(7, "Blue") + tail + str(11, "")},
      {"a timestamp part repeated", head + str(7, "Blue") + str(9, "o1") +
                                        len_field(10, num(1, 1700000000) + num(2, 7) + num(2, 5000000)) + str(15, "x")},
      {"an unknown field in the timestamp",
       head + str(7, "Blue") + str(9, "o1") + len_field(10, num(1, 1700000000) + num(2, 5000000) + num(3, 0)) +
           str(15, "x")},
      {"a tag in more bytes than it needs", "\x8a" + std::string(1, '\0') + std::string("\x02t1", 3) +
                                                head.substr(4) + str(7, "Blue") + tail},
      {"a length in more bytes than it needs",
       head + tag(7, 2) + long_varint(4) + "Blue" + tail},
      {"a timestamp number in more bytes than it needs",
       head + str(7, "Blue") + str(9, "o1") + len_field(10, tag(1, 0) + long_varint(1700000000) + num(2, 5000000)) +
           str(15, "x")},
  };
}

// Sends one request against a service stub that answers rpc with the given raw bytes and answers
// ValidateTeam with empty bytes, so POST and PUT get past validation to the write call.
class ReplyForms : public GatewaySuite {
 protected:
  HttpResponse answer(const std::string& method, const std::string& rpc, const std::string& reply_bytes,
                      const std::string& target, const std::string& body = "") {
    // Each request starts from a cleared stub so earlier replies do not carry over.
    gw->user.clear();
    gw->user.always("ValidateTeam", Reply::bytes(""));
    gw->user.always(rpc, Reply::bytes(reply_bytes));
    Headers h{kBearer};
    // The JSON content type is only added when there is a body, which keeps GET requests bodiless.
    if (!body.empty()) h.push_back(kJson);
    return gw->request(method, target, h, body);
  }
};

// The JSON expected from every form is whatever json::write produces for the canonical Team.
TEST_F(ReplyForms, EveryEncodingOfARecordAnswersAsItsCanonicalForm) {
  uv1::Team canonical;
  ASSERT_TRUE(canonical.ParseFromString(team_fields("t1")));
  // This proves team_fields("t1") is itself canonical, so the forms are compared against a true
  // canonical reply.
  ASSERT_EQ(canonical.SerializeAsString(), team_fields("t1"));
  std::string record;
  // json::write's result must be false before its text is used, as in every test here.
  ASSERT_FALSE(json::write(record, canonical));

  struct Route {
    std::string method, rpc, target, body;
    std::string key;
  };
  // The routes cover a read, a create and an update; each reply carries the Team under the key
  // "team".
  const std::vector<Route> routes = {
      {"GET", "FindTeam", "/v1/teams/t1", "", "team"},
      {"POST", "CreateTeam", "/v1/teams", R"({"team":{"name":"n"}})", "team"},
      {"PUT", "UpdateTeam", "/v1/teams", R"({"team":{"id":"t1"}})", "team"},
  };
  std::vector<Form> forms = team_forms();
  // The canonical form goes first so a failure in it is reported before the variants.
  forms.insert(forms.begin(), {"canonical", team_fields("t1")});
  for (const Route& route : routes) {
    const std::string expected = "{\"" + route.key + "\":" + record + "}";
    for (const Form& f : forms) {
      // The Team bytes are wrapped as field 1 of the RPC's response message.
      auto r = answer(route.method, route.rpc, len_field(1, f.bytes), route.target, route.body);
      EXPECT_EQ(r.status, 200) << route.target << ": " << f.name;
      EXPECT_EQ(r.header("content-type"), "application/json") << f.name;
      EXPECT_EQ(r.body, expected) << route.method << " " << route.target << ": " << f.name;
    }
    // The record in two parts at the reply's level merges; unknown fields of the reply go.
    auto split = answer(route.method, route.rpc,
                        len_field(1, str(1, "t1") + str(2, "c1")) + num(5, 1) +
                            len_field(1, str(2, "c2") + team_fields("t1").substr(str(1, "t1").size() + 2 * 4)),
                        route.target, route.body);
    // The second part starts with c2 and then skips 4 + 2*4 = 12 bytes of team_fields: the id
    // field and the two 4-byte member fields. The remainder therefore begins at field 3, and the
    // merged record holds id t1 with members c1, c2.
    EXPECT_EQ(split.body, expected) << route.target;
  }
}

// The list reply repeats field 1 three times: a canonical "a", one form of "t1", then "a" again.
TEST_F(ReplyForms, EveryEncodingOfAListAnswersAsItsCanonicalForm) {
  std::string canonical_reply, record_a, record_b;
  uv1::Team a, b;
  ASSERT_TRUE(a.ParseFromString(team_fields("a")));
  ASSERT_TRUE(b.ParseFromString(team_fields("t1")));
  ASSERT_FALSE(json::write(record_a, a));
  ASSERT_FALSE(json::write(record_b, b));
  // The JSON order must follow the reply's order: a, t1, a.
  const std::string expected = "{\"teams\":[" + record_a + "," + record_b + "," + record_a + "]}";
  for (const Form& f : team_forms()) {
    // A canonical record on either side of the other form.
    std::string reply = len_field(1, team_fields("a")) + len_field(1, f.bytes) + len_field(1, team_fields("a"));
    auto r = answer("GET", "FindTeams", reply, "/v1/teams");
    EXPECT_EQ(r.status, 200) << f.name;
    EXPECT_EQ(r.body, expected) << f.name;
  }
  // Records apart from each other still form one list, in their order.
  auto r = answer("GET", "FindTeams",
                  len_field(1, team_fields("a")) + num(7, 3) + len_field(1, team_fields("t1")) + num(7, 4) +
                      len_field(1, team_fields("a")),
                  "/v1/teams");
  EXPECT_EQ(r.body, expected);
}

TEST_F(ReplyForms, NumbersOutsideTheirShortestForm) {
  // email_confirmed is a bool: any non-zero varint is true, a zero sent is false.
  struct Case {
    const char* name;
    std::string account;
    const char* confirmed;
  };
  // Each case differs only in how field 3 is encoded; the name states the intended boolean.
  const std::vector<Case> cases = {
      {"canonical true", str(1, "a") + num(3, 1), "true"},
      {"true as 2", str(1, "a") + num(3, 2), "true"},
      {"true in ten bytes", str(1, "a") + tag(3, 0) + std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10), "true"},
      {"false sent", str(1, "a") + num(3, 0), "false"},
      {"false in two bytes", str(1, "a") + tag(3, 0) + long_varint(0), "false"},
  };
  for (const Case& c : cases) {
    gw->user.clear();
    // The Account goes in field 1 of the FindAccount reply.
    gw->user.always("FindAccount", Reply::bytes(len_field(1, c.account)));
    auto r = gw->get("/v1/users/a", {kBearer});
    EXPECT_EQ(r.status, 200) << c.name;
    uv1::Account expected;
    expected.set_id("a");
    // The expected record is built through libprotobuf and json::write, not typed by hand, so it
    // matches the gateway's writer byte for byte.
    expected.set_email_confirmed(std::string_view(c.confirmed) == "true");
    std::string record;
    ASSERT_FALSE(json::write(record, expected));
    EXPECT_EQ(r.body, "{\"user\":" + record + "}") << c.name;
  }
}

// A record the writer refuses, a record that is missing and a reply that does not decode
// answer the same whatever the form of the reply.
TEST_F(ReplyForms, FailuresDoNotDependOnTheForm) {
  struct Case {
    const char* name;
    std::string reply;
    int status;
    std::string body;
  };
  // The nanos field carries varint(2^64 − 1), the cast of −1, so the Team decodes but the JSON
  // writer refuses its timestamp.
  const std::string bad_time = len_field(10, num(1, 1) + tag(2, 0) + varint(static_cast<std::uint64_t>(-1)));
  // The same reply with extra unknown fields must fail with the same status and text as the plain
  // one.
  const std::vector<Case> cases = {
      {"bad timestamp, canonical", len_field(1, str(1, "t") + bad_time), 500,
       "Json serialize error: out of range integral type conversion attempted"},
      {"bad timestamp, unknown field after it", len_field(1, str(1, "t") + bad_time + num(99, 1)), 500,
       "Json serialize error: out of range integral type conversion attempted"},
      {"no record", "", 500, "Missing record in response."},
      {"no record but unknown fields", num(99, 1) + str(98, "x"), 500, "Missing record in response."},
      {"a known field with the wrong wire type", len_field(1, num(7, 1)), 500,
       "failed to decode Protobuf message: Team.name: FindTeamResponse.team: invalid wire type: Varint (expected "
       "LengthDelimited)"},
  };
  for (const Case& c : cases) {
    // Each case goes through FindTeam, so "Missing record" refers to that response's field 1.
    auto r = answer("GET", "FindTeam", c.reply, "/v1/teams/t");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

TEST_F(ReplyForms, ALongListOfSmallRecords) {
  // Ten thousand records, each with an id and a name, make a reply far longer than any other in
  // these tests.
  constexpr int kRecords = 10000;
  uv1::FindTeamsResponse reply;
  std::string expected = "{\"teams\":[";
  for (int i = 0; i < kRecords; ++i) {
    // Ids run t0 to t9999. Names alternate, with i = 0 giving "even" and i = 1 giving "odd".
    auto* t = reply.add_teams();
    t->set_id("t" + std::to_string(i));
    t->set_name(i % 2 ? "odd" : "even");
    // A comma goes before every record except the first.
    if (i) expected.push_back(',');
    ASSERT_FALSE(json::write(expected, *t));
  }
  expected += "]}";
  // As libprotobuf writes it, and with an unknown field at the end that sends it the long way.
  for (const std::string& bytes : {reply.SerializeAsString(), reply.SerializeAsString() + num(99, 1)}) {
    auto r = answer("GET", "FindTeams", bytes, "/v1/teams");
    EXPECT_EQ(r.status, 200);
    // The length header must match the full body, not just the part sent first.
    EXPECT_EQ(r.header("content-length"), std::to_string(expected.size()));
    EXPECT_EQ(r.body.size(), expected.size());
    // Comparing with EXPECT_TRUE means a failure does not print two very long bodies.
    EXPECT_TRUE(r.body == expected);
  }
}

}  // namespace
}  // namespace tarvex::testing
