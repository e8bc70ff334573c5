// The README's tour, run against the real gateway in front of the stand-in: each step is
// one test on one shared stack; further steps slot in as further tests on the fixture's
// helpers (signed-in requests, a text member of an answer).
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "stack.hpp"

namespace tarvex::testing {
namespace {

class Tour : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stack_ = new Stack(); }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }
  static Stack* stack_;

  static HttpResponse get(const std::string& target) { return stack_->request("GET", target); }

  // The demo account's access token, signed in for once.
  static const std::string& token() {
    static std::string t;
    if (t.empty()) {
      HttpResponse r = sign_in(stack_->standin.demo_user, stack_->standin.demo_password);
      EXPECT_EQ(r.status, 200) << r.body;
      t = text_of(r.body, "token");
    }
    return t;
  }
  static HttpResponse sign_in(const std::string& user, const std::string& password) {
    return stack_->request("POST", "/v1/tokenAuth", {{"content-type", "application/json"}},
                           R"({"username":")" + user + R"(","password":")" + password + R"("})");
  }
  static HttpResponse with_token(const std::string& method, const std::string& target, const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers{{"authorization", "Bearer " + token()}};
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    return stack_->request(method, target, headers, body);
  }
  // The first text member `key` of a JSON body (enough for the answers read here).
  static std::string text_of(const std::string& body, const std::string& key) {
    std::smatch m;
    return std::regex_search(body, m, std::regex("\"" + key + "\":\"([^\"]*)\"")) ? m[1].str() : "";
  }
};
Stack* Tour::stack_ = nullptr;

TEST_F(Tour, HealthAnswers200WithAnEmptyBody) {
  HttpResponse r = get("/v1/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.has("content-type"));
}

TEST_F(Tour, InfoNamesNoIdentityProvidersWhenNoneAreConfigured) {
  HttpResponse r = get("/v1/info");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"githubClientId":null,"gitlabClientId":null})");
}

TEST_F(Tour, SignInWithTheDemoAccountGivesATokenPairAndAWrongPasswordDoesNot) {
  HttpResponse r = sign_in(stack_->standin.demo_user, stack_->standin.demo_password);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_GT(text_of(r.body, "token").size(), 20u) << r.body;
  std::string refresh = text_of(r.body, "refresh_token");
  EXPECT_FALSE(refresh.empty());

  HttpResponse wrong = sign_in(stack_->standin.demo_user, stack_->standin.demo_password + "x");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, R"({"error":"server_error","error_description":"Login failed"})");

  HttpResponse renewed = stack_->request("POST", "/v1/tokenRefresh", {{"content-type", "application/json"}},
                                         R"({"token":"","refresh_token":")" + refresh + R"("})");
  EXPECT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_FALSE(text_of(renewed.body, "refresh_token").empty());
}

TEST_F(Tour, ATeamIsCreatedListedReadAndDeleted) {
  HttpResponse created = with_token("POST", "/v1/teams", R"({"team":{"name":"tour team"}})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = text_of(created.body, "id");
  ASSERT_FALSE(id.empty()) << created.body;
  EXPECT_EQ(text_of(created.body, "name"), "tour team");
  EXPECT_FALSE(text_of(created.body, "createdAt").empty());

  HttpResponse listed = with_token("GET", "/v1/teams");
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("\"" + id + "\""), std::string::npos) << listed.body;

  HttpResponse read = with_token("GET", "/v1/teams/" + id);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, created.body);

  EXPECT_EQ(with_token("DELETE", "/v1/teams/" + id).status, 204);
  HttpResponse gone = with_token("GET", "/v1/teams/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_NE(gone.body.find(id), std::string::npos) << gone.body;
}

TEST_F(Tour, ATeamWithoutNameIsRefusedWithTheValidationErrors) {
  HttpResponse r = with_token("POST", "/v1/teams", R"({"team":{"name":""}})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(text_of(r.body, "status"), "422");
  EXPECT_EQ(text_of(r.body, "code"), "name_empty");
  EXPECT_EQ(with_token("GET", "/v1/teams").body.find("\"name\":\"\""), std::string::npos);
}

TEST_F(Tour, AChassisInAFacilityIsListedByItAndEverythingIsDeleted) {
  HttpResponse facility = with_token("POST", "/v1/facilities", R"({"facility":{"name":"tour hall"}})");
  ASSERT_EQ(facility.status, 200) << facility.body;
  std::string facility_id = text_of(facility.body, "id");
  ASSERT_FALSE(facility_id.empty()) << facility.body;

  HttpResponse chassis = with_token("POST", "/v1/chasses",
                                    R"({"chassis":{"name":"rack 1","type":"Rack","facilityId":")" + facility_id + R"("}})");
  ASSERT_EQ(chassis.status, 200) << chassis.body;
  std::string chassis_id = text_of(chassis.body, "id");
  EXPECT_NE(chassis.body.find(R"("type":"Rack")"), std::string::npos) << chassis.body;
  // Another chassis elsewhere, which the facility's list must leave out.
  HttpResponse other = with_token("POST", "/v1/chasses", R"({"chassis":{"name":"loose"}})");
  ASSERT_EQ(other.status, 200) << other.body;

  HttpResponse listed = with_token("GET", "/v1/chasses?filter[facility]=" + facility_id);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, R"({"chasses":[)" + chassis.body.substr(11, chassis.body.size() - 12) + "]}");
  EXPECT_EQ(with_token("GET", "/v1/chasses/" + chassis_id).body, chassis.body);

  // Chassis types are read without credentials.
  HttpResponse type = with_token("POST", "/v1/chassisTypes", R"({"chassisType":{"type":"Rack","model":"tour 42U"}})");
  ASSERT_EQ(type.status, 200) << type.body;
  std::string type_id = text_of(type.body, "id");
  EXPECT_EQ(get("/v1/chassisTypes/" + type_id).body, type.body);
  EXPECT_NE(get("/v1/chassisTypes?filter[ids]=" + type_id).body.find("\"tour 42U\""), std::string::npos);

  for (const std::string& gone : {"/v1/chasses/" + chassis_id, "/v1/chasses/" + text_of(other.body, "id"),
                                  "/v1/facilities/" + facility_id, "/v1/chassisTypes/" + type_id}) {
    EXPECT_EQ(with_token("DELETE", gone).status, 204) << gone;
    EXPECT_EQ(with_token("GET", gone).status, 404) << gone;
  }
  EXPECT_EQ(with_token("GET", "/v1/chasses?filter[facility]=" + facility_id).body, R"({"chasses":[]})");
}

TEST(TourStart, HealthFollowsTheUserService) {
  Stack s;
  EXPECT_EQ(s.request("GET", "/v1/health").status, 200);
  s.standin.process->signal(SIGINT);
  ASSERT_EQ(s.standin.process->wait_exit(), 0);
  // A User service that is gone is the gateway's 503, not a hang.
  HttpResponse r = s.request("GET", "/v1/health");
  EXPECT_EQ(r.status, 503) << r.body;
}

}  // namespace
}  // namespace tarvex::testing
