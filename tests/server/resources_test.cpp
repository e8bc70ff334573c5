// The resource pattern through the binary, on teams, roles, API keys and SSH keys.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "support/gateway.hpp"
#include "support/resource_checks.hpp"
#include "tarvex/user/v1/access_rpc.pb.h"
#include "tarvex/user/v1/common_rpc.pb.h"
#include "tarvex/user/v1/teams_rpc.pb.h"

namespace tarvex::testing {
namespace {

namespace uv1 = tarvex::user::v1;

class Resources : public GatewaySuite {};

// rpc names the first service method the route calls; for POST and PUT that is the Validate
// method, and the write method follows.
struct RouteCase {
  std::string method, target, body, rpc;
  bool plain;  // calls without credentials
};

// Each route's rpc is checked as the first recorded call.
const std::vector<RouteCase> kRoutes = {
    {"GET", "/v1/teams", "", "FindTeams", false},
    {"GET", "/v1/teams/t1", "", "FindTeam", false},
    {"DELETE", "/v1/teams/t1", "", "DeleteTeam", false},
    {"POST", "/v1/teams", R"({"team":{"name":"n"}})", "ValidateTeam", false},
    {"PUT", "/v1/teams", R"({"team":{"id":"t1"}})", "ValidateTeam", false},
    {"GET", "/v1/roles", "", "FindRoles", false},
    {"GET", "/v1/roles/r1", "", "FindRole", true},
    {"DELETE", "/v1/roles/r1", "", "DeleteRole", false},
    {"POST", "/v1/roles", R"({"role":{}})", "ValidateRole", false},
    {"PUT", "/v1/roles", R"({"role":{}})", "ValidateRole", false},
    {"GET", "/v1/apiKeys", "", "FindApiKeys", false},
    {"GET", "/v1/apiKeys/k1", "", "FindApiKey", false},
    {"DELETE", "/v1/apiKeys/k1", "", "DeleteApiKey", false},
    {"POST", "/v1/apiKeys", R"({"apiKey":{}})", "ValidateApiKey", false},
    {"GET", "/v1/sshKeys", "", "FindSshKeys", false},
    {"GET", "/v1/sshKeys/s1", "", "FindSshKey", false},
    {"DELETE", "/v1/sshKeys/s1", "", "DeleteSshKey", false},
    {"POST", "/v1/sshKeys", R"({"sshKey":{}})", "ValidateSshKey", false},
};

// There are four credentials: none gives 401, an unknown scheme gives 500, and Bearer or Basic
// pass and must be forwarded verbatim. The plain route (GET /v1/roles/r1) answers on all four and
// never forwards a header.
TEST_F(Resources, CredentialMatrix) {
  struct Cred {
    std::optional<std::string> header;
    int status_if_refused;  // 0: passes authorize
    std::string forwarded;
  };
  for (auto cred : std::vector<Cred>{{std::nullopt, 401, ""},
                                     {"Bearer tok.en", 0, "Bearer tok.en"},
                                     {"Basic dTpw", 0, "Basic dTpw"},
                                     {"Token x", 500, ""}}) {
    for (auto& r : kRoutes) {
      gw->user.clear();
      // Every call succeeds with a record where one is read, so each route answers 2xx.
      uv1::FindTeamResponse any;
      any.mutable_team()->set_id("x");
      gw->user.always(r.rpc, r.rpc.starts_with("Validate") ? Reply::bytes("") : Reply::message(any));
      for (const char* m : {"CreateTeam", "UpdateTeam", "CreateRole", "UpdateRole", "CreateApiKey", "CreateSshKey"})
        gw->user.always(m, Reply::message(any));
      // A content type is sent only with a body, matching the way the routes are listed.
      Headers h = r.body.empty() ? Headers{} : Headers{kJson};
      if (cred.header) h.emplace_back("authorization", *cred.header);
      auto resp = gw->request(r.method, r.target, h, r.body);
      std::string what = r.method + " " + r.target + " with " + cred.header.value_or("(none)");
      auto calls = user_calls();
      // Refusal applies only to non-plain routes; a refused request must reach the service not at
      // all.
      if (cred.status_if_refused && !r.plain) {
        EXPECT_EQ(resp.status, cred.status_if_refused) << what;
        EXPECT_TRUE(calls.empty()) << what;
        continue;
      }
      // DELETE answers 204 with no body, while every other route answers 200.
      EXPECT_EQ(resp.status, r.method == "DELETE" ? 204 : 200) << what << ": " << resp.body;
      ASSERT_FALSE(calls.empty()) << what;
      EXPECT_EQ(calls[0].method, "/tarvex.user.v1.User/" + r.rpc) << what;
      // POST and PUT make two calls, Validate and then the write; every other route makes one.
      size_t expected_calls = r.method == "POST" || r.method == "PUT" ? 2 : 1;
      EXPECT_EQ(calls.size(), expected_calls) << what;
      // Every call the route made, the write included, must carry the same authorization value
      // that arrived, or none on the plain route.
      for (auto& c : calls) {
        if (r.plain)
          EXPECT_FALSE(c.header("authorization")) << what;
        else
          EXPECT_EQ(c.header("authorization"), cred.forwarded) << what;
      }
    }
  }
}

// None of these requests has a credential, yet each must still log its entry line; authorization
// refuses them afterwards, so the service is never called.
TEST_F(Resources, EntryLinesComeBeforeAuthorization) {
  size_t mark = log_mark();
  // %20 decodes to a space and %0A to a line feed, which the log must show escaped.
  gw->request("GET", "/v1/teams/a%20b%0Ax");
  // A forged record behind a next-line control, then the one-byte control sequence introducer.
  gw->request("GET", "/v1/teams/x%C2%85%5B2000-01-01T00:00:00Z%20INFO%20%20tarvex_rest_server_new%5D%20FORGED%C2%9B2J"
                     "%E2%80%A8%E2%80%A9");
  gw->request("DELETE", "/v1/sshKeys/k1");
  gw->request("GET", "/v1/apiKeys");
  // Lines reach our pipe reader a moment after the answer: wait for the last one.
  EXPECT_TRUE(gw->process->wait_for("TRACE tarvex_rest_server_new::v1::api_keys] get_many()", std::chrono::seconds(5)));
  auto lines = log_since(mark);
  auto has = [&](const std::string& s) {
    for (auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  };
  // The decoded id is shown, its line feed escaped so it cannot start a line.
  EXPECT_TRUE(has("TRACE tarvex_rest_server_new::v1::teams] get_single(a b\\nx)"));
  EXPECT_TRUE(has("TRACE tarvex_rest_server_new::v1::teams] get_single(x\\u{85}[2000-01-01T00:00:00Z INFO  "
                  "tarvex_rest_server_new] FORGED\\u{9b}2J\\u{2028}\\u{2029})"));
  // None of the four characters may appear raw in any line, not only in the line checked above.
  for (auto& l : lines)
    for (std::string raw : {"\xc2\x85", "\xc2\x9b", "\xe2\x80\xa8", "\xe2\x80\xa9"})
      EXPECT_EQ(l.find(raw), std::string::npos) << l;
  EXPECT_TRUE(has("TRACE tarvex_rest_server_new::v1::ssh_keys] delete(k1)"));
  EXPECT_TRUE(has("TRACE tarvex_rest_server_new::v1::api_keys] get_many()"));
  // Authorization refused all four requests after logging, so no service call was made.
  EXPECT_TRUE(user_calls().empty());
}

TEST_F(Resources, FiltersReachTheServiceAsExactBytes) {
  // Builds the expected FindTeamsRequest bytes with only the given fields set. An empty string
  // passed in still counts as set.
  auto team_filter = [](std::optional<std::string> id, std::optional<std::string> name, std::optional<std::string> owner) {
    uv1::FindTeamsRequest r;
    auto* f = r.mutable_filter();
    if (id) f->set_id(*id);
    if (name) f->set_name(*name);
    if (owner) f->set_owner_user(*owner);
    return r.SerializeAsString();
  };
  uv1::FindApiKeysRequest keys;
  keys.mutable_filter()->set_created_by("u1");
  // The expected filter values show these rules. A repeated key keeps its first value. A '+' stays
  // a plus sign while %20 becomes a space. A key with no '=' gives an empty value. An escaped
  // bracket names the same key. The value %ff is kept as its three characters. Unknown or wrongly
  // cased keys, and keys on routes without filters, are dropped, and these give the same bytes as
  // a bare /v1/teams.
  const std::vector<ListRequestCase> cases = {
      {"/v1/teams", std::string("\x0a\x00", 2)},
      {"/v1/teams?", std::string("\x0a\x00", 2)},
      {"/v1/teams?filter[name]=a+b%20c&filter[name]=second", team_filter({}, "a+b c", {})},
      {"/v1/teams?filter[id]&filter[name]=", team_filter("", "", {})},
      {"/v1/teams?filter%5BownerUser%5D=u&filter[ownerUser]=v", team_filter({}, {}, "u")},
      {"/v1/teams?=filter[id]=x", team_filter("x", {}, {})},
      {"/v1/teams?filter[name]=%ff", team_filter({}, "%ff", {})},
      {"/v1/teams?filter[Name]=x&filter[createdBy]=y&&", team_filter({}, {}, {})},
      {"/v1/teams??filter[id]=q", team_filter("q", {}, {})},
      {"/v1/roles?filter[name]=admin", std::string("\x0a\x00", 2)},
      {"/v1/apiKeys?filter[createdBy]=u1&filter[createdBy]=u2", keys.SerializeAsString()},
  };
  expect_list_requests(*gw, cases, {kBearer});
}

TEST_F(Resources, ListAnswersKeepTheReplyOrder) {
  uv1::FindTeamsResponse reply;
  // The ids are not in sorted order, so a sorted answer would fail.
  for (const char* id : {"b", "a", "c"}) reply.add_teams()->set_id(id);
  gw->user.on("FindTeams", Reply::message(reply));
  auto r = gw->get("/v1/teams", {kBearer});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  std::string expected = "{\"teams\":[" + json_of(reply.teams(0)) + "," + json_of(reply.teams(1)) + "," +
                         json_of(reply.teams(2)) + "]}";
  EXPECT_EQ(r.body, expected);
  // A reply with no records answers an empty array, not a missing key.
  gw->user.on("FindSshKeys", Reply::bytes(""));
  EXPECT_EQ(gw->get("/v1/sshKeys", {kBearer}).body, R"({"sshKeys":[]})");
}

TEST_F(Resources, WriteFlow) {
  uv1::Team created;
  created.set_id("new-id");
  created.set_name("from service");
  uv1::CreateTeamResponse create_reply;
  *create_reply.mutable_team() = created;
  gw->user.on("ValidateTeam", Reply::bytes(""));
  gw->user.on("CreateTeam", Reply::message(create_reply));
  // The unknown top-level key "other" must be ignored. Only the team object reaches the service.
  auto r = gw->request("POST", "/v1/teams", {kBearer, kJson},
                       R"({"other":[1,{"x":2}],"team":{"name":"sent","memberUserIds":["u1"]}})");
  EXPECT_EQ(r.status, 200);
  // The answer is the record the service returned, not the one sent.
  EXPECT_EQ(r.body, "{\"team\":" + json_of(created) + "}");
  auto calls = user_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "/tarvex.user.v1.User/ValidateTeam");
  EXPECT_EQ(calls[1].method, "/tarvex.user.v1.User/CreateTeam");
  uv1::Team sent;
  sent.set_name("sent");
  sent.add_member_user_ids("u1");
  // Validate and Create receive the same Team, exactly as sent.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(calls[0].parsed<uv1::ValidateTeamRequest>().team(), sent));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(calls[1].parsed<uv1::CreateTeamRequest>().team(), sent));

  // The one-element array form, on PUT.
  gw->user.clear();
  uv1::UpdateTeamResponse update_reply;
  *update_reply.mutable_team() = created;
  gw->user.on("UpdateTeam", Reply::message(update_reply));
  // PUT also accepts the record as a one-element array instead of an object with a "team" key.
  r = gw->request("PUT", "/v1/teams", {kBearer, kJson}, R"([{"id":"t1"}])");
  EXPECT_EQ(r.status, 200);
  calls = user_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].method, "/tarvex.user.v1.User/UpdateTeam");
  EXPECT_EQ(calls[1].parsed<uv1::UpdateTeamRequest>().team().id(), "t1");
}

TEST_F(Resources, ValidationErrorsStopTheWrite) {
  uv1::ValidateTeamResponse verdict;
  // The first error's status decides the HTTP status. The second error's 503 never does.
  auto* e1 = verdict.add_errors();
  e1->set_id("e1");
  e1->set_status("422");
  e1->set_title("name is required");
  auto* e2 = verdict.add_errors();
  e2->set_status("503");
  struct Case {
    std::string first_status;
    int http;
    bool document;
  };
  // The cases pass 400, 422 and 999 through with the JSON error document. Statuses such as 100,
  // 204, 099, those that are not three digits, and the empty string all turn into a plain-text
  // 400.
  for (auto c : std::vector<Case>{{"422", 422, true},   {"400", 400, true},  {"999", 999, true},
                                  {"100", 400, false},  {"204", 400, false}, {"42", 400, false},
                                  {"4220", 400, false}, {" 422", 400, false}, {"abc", 400, false},
                                  {"099", 400, false},  {"", 400, false}}) {
    gw->user.clear();
    verdict.mutable_errors(0)->set_status(c.first_status);
    gw->user.on("ValidateTeam", Reply::message(verdict));
    auto r = gw->request("POST", "/v1/teams", {kBearer, kJson}, R"({"team":{}})");
    EXPECT_EQ(r.status, c.http) << c.first_status;
    if (!c.document) {
      EXPECT_EQ(r.body, "invalid status code") << c.first_status;
      EXPECT_FALSE(r.has("content-type"));
    } else {
      uv1::ErrorObjects doc;
      *doc.mutable_error_object() = verdict.errors();
      // The document holds every error, not only the first.
      EXPECT_EQ(r.body, json_of(doc));
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
    // The single call is Validate: errors stop the Create call.
    EXPECT_EQ(user_calls().size(), 1u) << "no create after errors";
  }
  // A failed Validate means no write either.
  gw->user.clear();
  // A gRPC PERMISSION_DENIED from Validate becomes a 403 whose body is the status message.
  gw->user.on("ValidateTeam", Reply::error(grpc::StatusCode::PERMISSION_DENIED, "not yours"));
  auto r = gw->request("PUT", "/v1/teams", {kBearer, kJson}, R"({"team":{}})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "not yours");
  EXPECT_EQ(user_calls().size(), 1u);
}

TEST_F(Resources, RefusedBodiesMakeNoCallAndNoEntryLine) {
  size_t mark = log_mark();
  struct Case {
    std::string target, body, text;
  };
  // The answer's body starts with each expected text, so only the leading part of each message is
  // fixed here.
  std::vector<Case> cases = {
      {"/v1/teams", "{}", "Json deserialize error: missing field `team` at line 1 column 2"},
      {"/v1/teams", R"({"team":{},"team":{}})", "Json deserialize error: duplicate field `team`"},
      {"/v1/roles", "[]", "Json deserialize error: invalid length 0, expected struct JsonRole with 1 element"},
      {"/v1/apiKeys", "null", "Json deserialize error: invalid type: null, expected struct JsonApiKey"},
      {"/v1/sshKeys", R"({"sshKey":{}} x)", "Json deserialize error: trailing characters"},
      {"/v1/teams", "", "Json deserialize error: EOF while parsing a value"},
  };
  for (auto& c : cases) {
    auto r = gw->request("POST", c.target, {kJson}, c.body);  // no authorization: the body is refused first
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
  }
  EXPECT_TRUE(user_calls().empty());
  // A refused body is rejected before the handler's entry line, so no "post()" line appears.
  for (auto& l : log_since(mark)) EXPECT_EQ(l.find("post()"), std::string::npos) << l;
}

TEST_F(Resources, DeleteAnswers204WhateverTheReplyHolds) {
  // The reply's content is never read, so these arbitrary bytes must still give 204.
  gw->user.on("DeleteTeam", Reply::bytes(std::string("\x0a\x03xyz\x10\x01", 7)));
  auto r = gw->request("DELETE", "/v1/teams/t%2F1", {kBearer});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.has("content-type"));
  EXPECT_FALSE(r.has("content-length"));
  auto calls = user_calls();
  ASSERT_EQ(calls.size(), 1u);
  // %2F in the path is decoded, so the service receives the id "t/1".
  EXPECT_EQ(calls[0].parsed<uv1::DeleteTeamRequest>().id(), "t/1");
  // NOT_FOUND becomes 404 with the status message as the body.
  gw->user.on("DeleteTeam", Reply::error(grpc::StatusCode::NOT_FOUND, "no team t2"));
  r = gw->request("DELETE", "/v1/teams/t2", {kBearer});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no team t2");
}

TEST_F(Resources, ReplyWithoutItsRecordIsNeverA200) {
  gw->user.on("FindTeam", Reply::bytes(""));
  auto r = gw->get("/v1/teams/t1", {kBearer});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Missing record in response.");
  // The empty Validate reply has no errors and lets the write go ahead; Create's empty reply then
  // lacks its record.
  gw->user.on("ValidateRole", Reply::bytes(""));
  gw->user.on("CreateRole", Reply::bytes(""));
  r = gw->request("POST", "/v1/roles", {kBearer, kJson}, R"({"role":{}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Missing record in response.");
}

TEST_F(Resources, UnwritableRecordIsASerializeError) {
  uv1::FindRoleResponse reply;
  // A negative nanos value makes the JSON writer fail. No credential is sent, since FindRole is
  // the route that takes none.
  reply.mutable_role()->mutable_created_at()->set_nanos(-1);
  gw->user.on("FindRole", Reply::message(reply));
  auto r = gw->get("/v1/roles/r1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r.body.starts_with("Json serialize error: ")) << r.body;
}

TEST_F(Resources, RoutesThatDoNotExist) {
  // Methods on paths with no such route answer an empty 404, even with a valid body and
  // credential.
  for (auto [m, t] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/v1/apiKeys"}, {"PUT", "/v1/sshKeys"}, {"DELETE", "/v1/teams"}, {"POST", "/v1/teams/t1"}}) {
    auto r = gw->request(m, t, {kBearer, kJson}, "{}");
    EXPECT_EQ(r.status, 404) << m << " " << t;
    EXPECT_EQ(r.body, "");
  }
}

}  // namespace
}  // namespace tarvex::testing
