// Users (with open sign-up), invites and linked accounts through the binary.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "support/gateway.hpp"
#include "support/resource_checks.hpp"
#include "tarvex/user/v1/accounts_rpc.pb.h"
#include "tarvex/user/v1/common_rpc.pb.h"
#include "tarvex/user/v1/teams_rpc.pb.h"

namespace tarvex::testing {
namespace {

namespace uv1 = tarvex::user::v1;
using Opt = std::optional<std::string>;

// Adds a POST helper that sends the bearer header unless headers are given. Passing {} sends a
// request with no headers at all.
class Accounts : public GatewaySuite {
 protected:
  static HttpResponse post(const std::string& target, const std::string& body, Headers h = {kBearer}) {
    return send("POST", target, body, std::move(h));
  }
};

// Each row gives the method, target, body and the user RPCs the route calls. The rows flagged true
// are sign-up and the two action links, which other tests call without authorization. The last
// list pairs authorization header values with expected statuses: none gives 401 and "Token x"
// gives 500.
TEST_F(Accounts, CredentialsPerRoute) {
  // An empty reply makes single-record routes answer 500 "Missing record in response." (see
  // EnvelopeKeys). These RPCs answer kEmptyRecordReply instead.
  for (const char* m : {"FindAccount", "CreateAccount", "FindInvite", "CreateInvite", "FindLinkedAccount",
                        "CreateLinkedAccount", "UpdateLinkedAccount"})
    gw->user.always(m, Reply::bytes(kEmptyRecordReply));
  expect_credentials(
      *gw,
      {
          {"GET", "/v1/users", "", {"FindAccounts"}},
          {"GET", "/v1/users/u1", "", {"FindAccount"}},
          {"POST", "/v1/users", R"({"user":{}})", {"ValidateAccount", "CreateAccount"}, true},
          {"DELETE", "/v1/invites/i1", "", {"DeleteInvite"}},
          {"GET", "/v1/invites", "", {"FindInvites"}},
          {"GET", "/v1/invites/i1", "", {"FindInvite"}},
          {"POST", "/v1/invites", R"({"invite":{}})", {"ValidateInvite", "CreateInvite"}},
          {"DELETE", "/v1/linkedAccounts/l1", "", {"DeleteLinkedAccount"}},
          {"GET", "/v1/linkedAccounts", "", {"FindLinkedAccounts"}},
          {"GET", "/v1/linkedAccounts/l1", "", {"FindLinkedAccount"}},
          {"POST", "/v1/linkedAccounts", R"({"linked_account":{}})", {"ValidateLinkedAccount", "CreateLinkedAccount"}},
          {"PUT", "/v1/linkedAccounts", R"({"linked_account":{}})", {"ValidateLinkedAccount", "UpdateLinkedAccount"}},
          {"GET", "/v1/actionConfirmEmails/x", "", {"AfterConfirmEmail"}, true},
          {"GET", "/v1/actionAcceptInvites/x", "", {"AfterAcceptInvite"}, true},
      },
      {{std::nullopt, 401}, {"Bearer a.b"}, {"Basic dTpw"}, {"Token x", 500}});
}

// Each lambda serializes the expected Find*Request with only the given filter fields set; a
// nullopt leaves that field untouched. The test then compares these bytes with what the service
// receives for each target.
TEST_F(Accounts, FiltersReachTheServiceAsExactBytes) {
  auto users = [](Opt email) {
    uv1::FindAccountsRequest r;
    auto* f = r.mutable_filter();
    if (email) f->set_email(*email);
    return r.SerializeAsString();
  };
  auto invites = [](Opt created_by, Opt recipient, Opt team, std::optional<int> type) {
    uv1::FindInvitesRequest r;
    auto* f = r.mutable_filter();
    if (created_by) f->set_created_by(*created_by);
    if (recipient) f->set_recipient_email(*recipient);
    if (team) f->set_team(*team);
    if (type) f->set_type(static_cast<uv1::InviteType>(*type));
    return r.SerializeAsString();
  };
  auto linked = [](Opt created_by, Opt idp, Opt user) {
    uv1::FindLinkedAccountsRequest r;
    auto* f = r.mutable_filter();
    if (created_by) f->set_created_by(*created_by);
    if (idp) f->set_identity_provider(*idp);
    if (user) f->set_user(*user);
    return r.SerializeAsString();
  };
  // "\x0a\x00" is field 1, length-delimited, with length zero: the filter is present and empty.
  // Duplicate keys keep the first value, as "a" from a&b shows. Bracket escapes match in either
  // case. Keys are case-sensitive, so "Filter" is ignored. '+' stays literal. Bad escapes such as
  // "%zz" and "%FF" stay as written, unlike "%FF" in a path. A value splits at its first '='.
  // Invite type matches only the exact name "JoinATeam", giving 1; every other spelling gives 0.
  // Keys such as filter[id] are ignored.
  const std::vector<ListRequestCase> cases = {
      // The filter is always sent, empty when nothing matched.
      {"/v1/users", std::string("\x0a\x00", 2)},
      {"/v1/users?filter[email]", users("")},
      {"/v1/users?filter[email]=", users("")},
      {"/v1/users?filter[email]=a&filter[email]=b", users("a")},
      {"/v1/users?filter%5Bemail%5D=x", users("x")},
      {"/v1/users?filter%5bemail%5d=x", users("x")},
      {"/v1/users?Filter[email]=x&email=y", users({})},
      {"/v1/users?filter[email]=a+b", users("a+b")},
      {"/v1/users?filter[email]=%41", users("A")},
      {"/v1/users?filter[email]=%zz", users("%zz")},
      {"/v1/users?filter[email]=%FF", users("%FF")},
      {"/v1/users?filter[email]=a=b", users("a=b")},
      {"/v1/users?=filter[email]=x", users("x")},
      {"/v1/invites", std::string("\x0a\x00", 2)},
      {"/v1/invites?filter[type]=JoinATeam", invites({}, {}, {}, 1)},
      {"/v1/invites?filter[type]=Unknown", invites({}, {}, {}, 0)},
      {"/v1/invites?filter[type]=IT_JoinATeam", invites({}, {}, {}, 0)},
      {"/v1/invites?filter[type]=joinateam", invites({}, {}, {}, 0)},
      {"/v1/invites?filter[type]=", invites({}, {}, {}, 0)},
      {"/v1/invites?filter[type]", invites({}, {}, {}, 0)},
      {"/v1/invites?filter[team]&filter[createdBy]=", invites("", {}, "", {})},
      {"/v1/invites?filter[team]=a&filter[team]=b&filter[id]=z", invites({}, {}, "a", {})},
      {"/v1/invites?filter[recipientEmail]=a%26b%3Dc&filter[type]=Join%41Team", invites({}, "a&b=c", {}, 1)},
      {"/v1/invites?=filter[team]=x", invites({}, {}, "x", {})},
      {"/v1/linkedAccounts", std::string("\x0a\x00", 2)},
      {"/v1/linkedAccounts?filter[user]=u1", linked({}, {}, "u1")},
      {"/v1/linkedAccounts?filter[user]", linked({}, {}, "")},
      {"/v1/linkedAccounts?filter[User]=a&filter[name]=a", linked({}, {}, {})},
      {"/v1/linkedAccounts?filter[createdBy]=a%26b&filter[identityProvider]=a+b", linked("a&b", "a+b", {})},
      {"/v1/linkedAccounts?filter[user]=100%", linked({}, {}, "100%")},
      {"/v1/linkedAccounts?filter[user]=a,b", linked({}, {}, "a,b")},
      {"/v1/linkedAccounts?&&filter[user]=a&&", linked({}, {}, "a")},
      {"/v1/linkedAccounts??filter[user]=a", linked({}, {}, "a")},
  };
  // Every list request carries the bearer header.
  expect_list_requests(*gw, cases, {kBearer});
  // Only get_many reads a query.
  gw->user.clear();
  gw->user.always("FindLinkedAccount", Reply::bytes(kEmptyRecordReply));
  // The path id "l%2B1" reaches the service as "l+1". The query on a single GET and on a DELETE
  // changes nothing in the request.
  gw->get("/v1/linkedAccounts/l%2B1?filter[user]=a", {kBearer});
  gw->request("DELETE", "/v1/linkedAccounts/l1?x=y", {kBearer});
  auto calls = user_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].parsed<uv1::FindLinkedAccountRequest>().id(), "l+1");
  EXPECT_EQ(calls[1].parsed<uv1::DeleteLinkedAccountRequest>().id(), "l1");
}

// Each case sets one RPC's reply and checks that the answer wraps json_of(record) under the
// route's key. The keys are "users"/"user" and "invites"/"invite", while linked accounts use
// snake_case "linked_accounts"/"linked_account". An empty list reply gives [].
TEST_F(Accounts, EnvelopeKeys) {
  uv1::Account account;
  account.set_id("u1");
  account.set_email("e@x");
  account.add_role_ids("r");
  uv1::FindAccountsResponse accounts;
  *accounts.add_accounts() = account;
  // Assigning into the repeated field copied the record, so accounts(0) keeps "u1" while
  // accounts(1) and one_account get "u2".
  account.set_id("u2");
  *accounts.add_accounts() = account;
  uv1::FindAccountResponse one_account;
  *one_account.mutable_account() = account;

  uv1::LinkedAccount link;
  link.set_id("l1");
  link.set_identity_provider("GitHub");
  link.mutable_identity()->set_email_verified(true);
  uv1::FindLinkedAccountsResponse links;
  *links.add_linked_accounts() = link;
  uv1::FindLinkedAccountResponse one_link;
  *one_link.mutable_linked_account() = link;

  uv1::Invite invite;
  invite.set_id("i1");
  invite.set_type(uv1::IT_JoinATeam);
  uv1::FindInvitesResponse invites;
  *invites.add_invites() = invite;
  uv1::FindInviteResponse one_invite;
  *one_invite.mutable_invite() = invite;

  struct Case {
    std::string rpc;
    Reply reply;
    std::string target, body;
  };
  const std::vector<Case> cases = {
      {"FindAccounts", Reply::message(accounts), "/v1/users",
       "{\"users\":[" + json_of(accounts.accounts(0)) + "," + json_of(accounts.accounts(1)) + "]}"},
      {"FindAccounts", Reply::bytes(""), "/v1/users", R"({"users":[]})"},
      {"FindAccount", Reply::message(one_account), "/v1/users/u2", "{\"user\":" + json_of(account) + "}"},
      {"FindLinkedAccounts", Reply::message(links), "/v1/linkedAccounts", "{\"linked_accounts\":[" + json_of(link) + "]}"},
      {"FindLinkedAccounts", Reply::bytes(""), "/v1/linkedAccounts", R"({"linked_accounts":[]})"},
      {"FindLinkedAccount", Reply::message(one_link), "/v1/linkedAccounts/l1", "{\"linked_account\":" + json_of(link) + "}"},
      {"FindInvites", Reply::message(invites), "/v1/invites", "{\"invites\":[" + json_of(invite) + "]}"},
      {"FindInvites", Reply::bytes(""), "/v1/invites", R"({"invites":[]})"},
      {"FindInvite", Reply::message(one_invite), "/v1/invites/i1", "{\"invite\":" + json_of(invite) + "}"},
  };
  for (const Case& c : cases) {
    gw->user.on(c.rpc, c.reply);
    auto r = gw->get(c.target, {kBearer});
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // The record inside keeps its own camelCase keys.
  EXPECT_NE(cases[5].body.find("\"identityProvider\":\"GitHub\""), std::string::npos);
  EXPECT_NE(cases[8].body.find("\"type\":\"IT_JoinATeam\""), std::string::npos);

  // A reply without its record is never answered 200.
  for (auto [rpc, target] : std::vector<std::pair<std::string, std::string>>{
           {"FindAccount", "/v1/users/u1"}, {"FindInvite", "/v1/invites/i1"}, {"FindLinkedAccount", "/v1/linkedAccounts/l1"}}) {
    gw->user.on(rpc, Reply::bytes(""));
    auto r = gw->get(target, {kBearer});
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(r.body, "Missing record in response.") << target;
  }
}

// For each body the test builds the Account expected in both calls. first, last and email are
// taken from the body. username is always set, empty when absent. password goes only into
// CreateAccountRequest. The array form is positional: first, last, email, username, password. A
// top-level one-element array is the outer object in sequence form. Unknown keys, case variants
// such as "Password", and account-only fields such as id are ignored. A null value leaves the
// field as if absent.
TEST_F(Accounts, SignUpBuildsTheAccountFromTheBodyAlone) {
  struct Case {
    std::string body;
    Opt first, last, email, username, password;
  };
  const std::vector<Case> cases = {
      {R"({"user":{}})", {}, {}, {}, {}, {}},
      {R"({"user":{"first":"A","last":"B","email":"","username":"u","password":"p w"}})", "A", "B", "", "u", "p w"},
      // Account fields in the body never reach the account.
      {R"({"user":{"id":"x","emailConfirmed":true,"roleIds":["r"],"createdAt":"2020-01-01T00:00:00Z","email":null,"username":null,"first":"F"}})",
       "F", {}, {}, {}, {}},
      {R"({"user":["f","l","e","u","p"]})", "f", "l", "e", "u", "p"},
      {R"({"user":[null,"l",null,null,null]})", {}, "l", {}, {}, {}},
      {R"([{"first":"A"}])", "A", {}, {}, {}, {}},
      {R"({"other":{"user":{"first":"no"}},"user":{"last":"L","Password":"no"}})", {}, "L", {}, {}, {}},
      {"{\"user\":{\"first\":\"\\u00e9\\n\"}}", "\xC3\xA9\n", {}, {}, {}, {}},
  };
  uv1::Account created;
  created.set_id("new");
  created.set_email("e@x");
  uv1::CreateAccountResponse reply;
  *reply.mutable_account() = created;
  for (const Case& c : cases) {
    gw->user.clear();
    gw->user.always("CreateAccount", Reply::message(reply));
    auto r = post("/v1/users", c.body);
    // The answer is the record CreateAccount returned, not the record that was sent.
    EXPECT_EQ(r.status, 200) << c.body << ": " << r.body;
    EXPECT_EQ(r.body, "{\"user\":" + json_of(created) + "}");
    uv1::Account account;
    if (c.first) account.set_first(*c.first);
    if (c.last) account.set_last(*c.last);
    if (c.email) account.set_email(*c.email);
    // username and password are always set, unlike first, last and email, which are set only when
    // the body gave them.
    account.set_username(c.username.value_or(""));
    uv1::ValidateAccountRequest validate;
    *validate.mutable_account() = account;
    uv1::CreateAccountRequest create;
    *create.mutable_account() = account;
    create.set_password(c.password.value_or(""));
    auto calls = user_calls();
    ASSERT_EQ(calls.size(), 2u) << c.body;
    EXPECT_EQ(calls[0].request, validate.SerializeAsString()) << c.body;  // no password here
    EXPECT_EQ(calls[1].request, create.SerializeAsString()) << c.body;
  }

  // Validation errors are the answer, and nothing is created.
  gw->user.clear();
  // The verdict holds two errors with statuses "422" and "400". The answer is 422 with the errors
  // as an ErrorObjects document, and only the validate call is made.
  uv1::ValidateAccountResponse verdict;
  verdict.add_errors()->set_status("422");
  verdict.add_errors()->set_status("400");
  gw->user.on("ValidateAccount", Reply::message(verdict));
  auto r = post("/v1/users", R"({"user":{"username":"taken"}})");
  EXPECT_EQ(r.status, 422);
  uv1::ErrorObjects doc;
  *doc.mutable_error_object() = verdict.errors();
  EXPECT_EQ(r.body, json_of(doc));
  EXPECT_EQ(user_calls().size(), 1u);

  gw->user.clear();
  // An empty validate reply holds no errors, so creation goes ahead. Its ALREADY_EXISTS answers
  // 500, with the status message as the body.
  gw->user.on("ValidateAccount", Reply::bytes(""));
  gw->user.on("CreateAccount", Reply::error(grpc::StatusCode::ALREADY_EXISTS, "username taken"));
  r = post("/v1/users", R"({"user":{}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "username taken");
}

// Each refusal is 400 text/plain: "Json deserialize error: " followed by the message and its
// position. The column is that of the last character read; in {"user":null} the second 'l' is
// column 12. The inner array must have exactly 5 elements and the outer array exactly 1. A
// repeated key is refused even when its first value was null.
TEST_F(Accounts, SignUpBodyRefusals) {
  struct Case {
    std::string body, text;
  };
  const std::vector<Case> cases = {
      {R"({"user":null})", "invalid type: null, expected struct NewUserAndPassword at line 1 column 12"},
      {R"({"user":"x"})", "invalid type: string \"x\", expected struct NewUserAndPassword at line 1 column 11"},
      {R"({"user":{"first":1}})", "invalid type: integer `1`, expected a string at line 1 column 18"},
      {R"({"user":{"email":[]}})", "invalid type: sequence, expected a string at line 1 column 17"},
      {R"({"user":["a","b","c","d"]})", "invalid length 4, expected struct NewUserAndPassword with 5 elements at line 1 column 25"},
      {R"({"user":[]})", "invalid length 0, expected struct NewUserAndPassword with 5 elements at line 1 column 10"},
      {R"({"user":["a","b","c","d","e","f"]})", "trailing characters at line 1 column 30"},
      {R"({"user":["a","b","c","d","e",]})", "trailing comma at line 1 column 30"},
      {R"({"user":{"email":"a","email":"b"}})", "duplicate field `email` at line 1 column 28"},
      {R"({"user":{"password":null,"password":"b"}})", "duplicate field `password` at line 1 column 35"},
      {R"({"user":{"id":[1,}}})", "expected value at line 1 column 18"},
      {R"({"User":{}})", "missing field `user` at line 1 column 11"},
      {R"({"users":{}})", "missing field `user` at line 1 column 12"},
      {R"({"user":{},"user":{}})", "duplicate field `user` at line 1 column 17"},
      {"[]", "invalid length 0, expected struct JsonNewUserAndPassword with 1 element at line 1 column 2"},
      {"null", "invalid type: null, expected struct JsonNewUserAndPassword at line 1 column 4"},
  };
  for (const Case& c : cases) {
    // With no authorization header: sign-up needs none, and the body is judged first anyway.
    auto r = post("/v1/users", c.body, {});
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.body;
    EXPECT_EQ(r.body, "Json deserialize error: " + c.text) << c.body;
  }
  // No refused body reaches the service.
  EXPECT_TRUE(user_calls().empty());
}

// Types 2, 7 and -1 have no name, so a record holding one cannot be written as JSON. The error
// text names the number. The one create call that is made carries the type taken from the body,
// IT_JoinATeam.
TEST_F(Accounts, InviteTypesWithoutANameCannotBeWritten) {
  for (int type : {2, 7, -1}) {
    uv1::Invite bad;
    bad.set_id("i");
    bad.set_type(static_cast<uv1::InviteType>(type));
    auto creates = expect_unwritable(*gw, "Invite", "Invites", "/v1/invites", bad, R"({"invite":{"type":"IT_JoinATeam"}})",
                                     "Json serialize error: Invalid variant " + std::to_string(type));
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].parsed<uv1::CreateInviteRequest>().invite().type(), uv1::IT_JoinATeam);
  }
}

// Valid bodies may wrap the record with extra keys ignored, or send it as a one-element array.
// Inside, they may use camelCase or snake_case keys, an enum by number or name, an RFC 3339
// timestamp, or null for an unset field.
TEST_F(Accounts, WriteBodiesOfInvitesAndLinkedAccounts) {
  // Whatever the client sends reaches both calls unchanged, in either key spelling.
  uv1::LinkedAccount link;
  link.set_id("l1");
  link.set_identity_provider("GitHub");
  link.set_user_id("u1");
  link.mutable_created_at()->set_seconds(1);
  uv1::Invite invite;
  invite.set_id("i1");
  invite.set_type(uv1::IT_JoinATeam);
  invite.set_team_id("t");
  struct Case {
    std::string method, target, body, validate, write;
    const google::protobuf::Message* record;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/linkedAccounts",
       R"({"x":{"a":[1]},"linked_account":{"id":"l1","identityProvider":"GitHub","userId":"u1","createdAt":"1970-01-01T00:00:01Z"}})",
       "ValidateLinkedAccount", "CreateLinkedAccount", &link},
      {"PUT", "/v1/linkedAccounts",
       R"([{"id":"l1","identity_provider":"GitHub","user_id":"u1","created_at":"1970-01-01T00:00:01Z","updatedByUserId":null}])",
       "ValidateLinkedAccount", "UpdateLinkedAccount", &link},
      {"POST", "/v1/invites", R"({"invite":{"id":"i1","type":1,"team_id":"t"}})", "ValidateInvite", "CreateInvite", &invite},
  };
  uv1::CreateLinkedAccountResponse created_link;
  created_link.mutable_linked_account()->set_id("from-service");
  created_link.mutable_changed_account()->set_id("owner");  // never part of the answer
  for (const Case& c : cases) {
    gw->user.clear();
    gw->user.on("CreateLinkedAccount", Reply::message(created_link));
    gw->user.on("UpdateLinkedAccount", Reply::message(created_link));
    // The expected answer below shows these bytes read as an invite whose only set field is id
    // "i9".
    gw->user.on("CreateInvite", Reply::bytes(std::string("\x0a\x04\x0a\x02i9", 6)));
    auto r = gw->request(c.method, c.target, {kBearer, kJson}, c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    // Some default fields appear in the answer (type "IT_Unknown", empty createdByUserId and
    // identityProvider), and changed_account does not.
    EXPECT_EQ(r.body, c.target == "/v1/invites" ? R"({"invite":{"id":"i9","type":"IT_Unknown","createdByUserId":""}})"
                                                : R"({"linked_account":{"id":"from-service","identityProvider":"","createdByUserId":""}})")
        << c.body;
    auto calls = user_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "/tarvex.user.v1.User/" + c.validate);
    EXPECT_EQ(calls[1].method, "/tarvex.user.v1.User/" + c.write);
    // Field 1 of both requests is the record as sent.
    std::string record = c.record->SerializeAsString();
    // Tag 0x0a (field 1, length-delimited), then a one-byte length, then the record. A single
    // length byte holds only while the record is under 128 bytes, as both records here are.
    std::string expected = std::string("\x0a", 1) + static_cast<char>(record.size()) + record;
    EXPECT_EQ(calls[0].request, expected) << c.body;
    EXPECT_EQ(calls[1].request, expected) << c.body;
  }

  struct Refusal {
    std::string target, body, text;
  };
  // The wrapper key must be exactly linked_account or invite, so camelCase and plural forms are
  // refused, unlike keys inside the record. A null record and an empty array are refused too.
  const std::vector<Refusal> refusals = {
      {"/v1/linkedAccounts", "[]", "invalid length 0, expected struct JsonLinkedAccount with 1 element"},
      {"/v1/linkedAccounts", "{}", "missing field `linked_account`"},
      {"/v1/linkedAccounts", R"({"linkedAccount":{}})", "missing field `linked_account`"},
      {"/v1/linkedAccounts", R"({"linked_accounts":{}})", "missing field `linked_account`"},
      {"/v1/linkedAccounts", R"({"linked_account":null})", "invalid type: null, expected struct tarvex.user.v1.LinkedAccount"},
      {"/v1/linkedAccounts", "null", "invalid type: null, expected struct JsonLinkedAccount"},
      {"/v1/invites", R"({"Invite":{}})", "missing field `invite`"},
      {"/v1/invites", R"({"invite":null})", "invalid type: null, expected struct tarvex.user.v1.Invite"},
      {"/v1/invites", "[]", "invalid length 0, expected struct JsonInvite with 1 element"},
  };
  gw->user.clear();
  for (const Refusal& c : refusals) {
    // Sent without authorization, and still 400 with no service call.
    auto r = post(c.target, c.body, {});
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_TRUE(r.body.starts_with("Json deserialize error: " + c.text + " at line 1 column ")) << r.body;
  }
  EXPECT_TRUE(user_calls().empty());
}

TEST_F(Accounts, EntryLinesAndRoutesThatDoNotExist) {
  // The log is shared with earlier tests, so only lines after this mark are checked.
  size_t mark = log_mark();
  post("/v1/users", R"({"user":{"password":"secret-pw"}})");
  gw->get("/v1/users/a%20b");
  gw->get("/v1/linkedAccounts/abc");
  gw->request("DELETE", "/v1/linkedAccounts/abc");
  gw->request("PUT", "/v1/linkedAccounts", {kJson}, R"({"linked_account":{}})");
  gw->get("/v1/invites?filter[type]=x");
  // The gateway writes each line before it answers, but our reader takes it from the pipe
  // a moment later: wait for the last one before reading them all.
  EXPECT_TRUE(gw->process->wait_for("TRACE tarvex_rest_server_new::v1::invites] get_many()", std::chrono::seconds(5)));
  auto since = log_since(mark);
  // Each route writes a trace line naming its module and handler, with the decoded path id ("a b")
  // where there is one.
  for (const char* want : {"TRACE tarvex_rest_server_new::v1::users] post()",
                           "TRACE tarvex_rest_server_new::v1::users] get_single(a b)",
                           "TRACE tarvex_rest_server_new::v1::linked_accounts] get_single(abc)",
                           "TRACE tarvex_rest_server_new::v1::linked_accounts] delete(abc)",
                           "TRACE tarvex_rest_server_new::v1::linked_accounts] put()",
                           "TRACE tarvex_rest_server_new::v1::invites] get_many()"}) {
    bool found = false;
    for (auto& l : since) found = found || l.ends_with(want);
    EXPECT_TRUE(found) << want;
  }
  // The sign-up password never appears in any line written since the mark.
  for (auto& l : since) EXPECT_EQ(l.find("secret-pw"), std::string::npos) << l;

  // A wrong method, or a path with a missing or extra segment, answers 404 with an empty body and
  // calls no RPC.
  gw->user.clear();
  for (auto [m, t] : std::vector<std::pair<std::string, std::string>>{{"PUT", "/v1/users"},
                                                                      {"DELETE", "/v1/users/u1"},
                                                                      {"POST", "/v1/users/u1"},
                                                                      {"PUT", "/v1/invites"},
                                                                      {"DELETE", "/v1/invites"},
                                                                      {"DELETE", "/v1/linkedAccounts"},
                                                                      {"PUT", "/v1/linkedAccounts/l1"},
                                                                      {"POST", "/v1/actionAcceptInvites/x"},
                                                                      {"GET", "/v1/actionAcceptInvites"},
                                                                      {"GET", "/v1/actionConfirmEmails/x/y"}}) {
    auto r = gw->request(m, t, {kBearer, kJson}, "{}");
    EXPECT_EQ(r.status, 404) << m << " " << t;
    EXPECT_EQ(r.body, "") << m << " " << t;
  }
  EXPECT_TRUE(user_calls().empty());
}

}  // namespace
}  // namespace tarvex::testing
