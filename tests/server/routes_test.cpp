// Matching, health, info and the status table, through the binary.
#include <gtest/gtest.h>

#include "support/gateway.hpp"

namespace tarvex::testing {
namespace {

class Served : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gw = new Gateway(std::map<std::string, std::string>{{"GITHUB_CLIENT_ID", "gh \"id\" \\ x"}});
  }
  static void TearDownTestSuite() { delete gw; }
  static Gateway* gw;
};
Gateway* Served::gw = nullptr;

TEST_F(Served, UnmatchedAnswers404WithEmptyBody) {
  struct Case {
    const char* method;
    const char* target;
  };
  for (auto c : std::vector<Case>{{"PUT", "/v1/devices/abc"},
                                  {"DELETE", "/v1/devices"},
                                  {"PATCH", "/v1/devices/abc"},
                                  {"HEAD", "/v1/health"},
                                  {"OPTIONS", "/v1/devices"},
                                  {"PUT", "/v1/apiKeys"},
                                  {"PUT", "/v1/sshKeys"},
                                  {"PUT", "/v1/invites"},
                                  {"DELETE", "/v1/users/abc"},
                                  {"PUT", "/v1/users"},
                                  {"GET", "/v1/tokenAuth"},
                                  {"GET", "/v1/health/"},
                                  {"GET", "/v1/Health"},
                                  {"GET", "/v1//health"},
                                  {"GET", "/v1/devices/a/b"},
                                  {"GET", "/v1"},
                                  {"GET", "/v1/"},
                                  {"GET", "/"},
                                  {"GET", "/v2/health"},
                                  {"POST", "/v1/health"}}) {
    auto r = gw->request(c.method, c.target);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(r.body, "") << c.method << " " << c.target;
    EXPECT_FALSE(r.has("content-type")) << c.method << " " << c.target;
    EXPECT_FALSE(r.has("allow"));
  }
}

TEST_F(Served, AbsoluteFormTargetsAreRoutedByTheirPathAndQuery) {
  const std::string here = "http://127.0.0.1:" + std::to_string(gw->port);
  struct Case {
    std::string target;
    std::string as;  // the origin form it must be answered like
  };
  for (const auto& c : std::vector<Case>{{here + "/v1/health", "/v1/health"},
                                         {"HTTP://other.example/v1/health?x=1", "/v1/health?x=1"},
                                         {"https://[::1]:9/v1/info", "/v1/info"},
                                         {"h+t.t-p://u@h/v1/info?", "/v1/info?"},
                                         {here + "/v1/teams?filter[x]=1", "/v1/teams?filter[x]=1"},
                                         {here + "/v1/health/", "/v1/health/"},
                                         {here, "/"},
                                         {here + "?/v1/health", "/?/v1/health"},
                                         // Not absolute: origin forms of their own, unrouted.
                                         {"//127.0.0.1/v1/health", "/nothing"},
                                         {"1http://h/v1/health", "/nothing"},
                                         {"v1/health", "/nothing"}}) {
    auto r = gw->request("GET", c.target);
    auto expected = gw->request("GET", c.as);
    EXPECT_EQ(r.status, expected.status) << c.target;
    EXPECT_EQ(r.body, expected.body) << c.target;
    EXPECT_EQ(r.header("content-type"), expected.header("content-type")) << c.target;
  }
  EXPECT_EQ(gw->request("GET", here + "/v1/health").status, 200);
}

TEST_F(Served, HealthCallsNoopWithoutMetadata) {
  gw->user.clear();
  for (auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"authorization", "Bearer abc"}}}) {
    auto r = gw->get("/v1/health?x=1", headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.has("content-type"));
    EXPECT_EQ(r.header("content-length"), "0");
    EXPECT_TRUE(r.has("date"));
  }
  auto calls = gw->user.calls("Noop");
  ASSERT_EQ(calls.size(), 2u);
  for (auto& c : calls) EXPECT_FALSE(c.header("authorization"));
  EXPECT_EQ(gw->store.calls("Noop").size(), 1u);  // only the start-up check
}

TEST_F(Served, StatusTable) {
  struct Case {
    grpc::StatusCode code;
    int http;
  };
  using C = grpc::StatusCode;
  for (auto c : std::vector<Case>{{C::CANCELLED, 500},          {C::UNKNOWN, 500},
                                  {C::INVALID_ARGUMENT, 400},   {C::DEADLINE_EXCEEDED, 408},
                                  {C::NOT_FOUND, 404},          {C::ALREADY_EXISTS, 500},
                                  {C::PERMISSION_DENIED, 403},  {C::RESOURCE_EXHAUSTED, 500},
                                  {C::FAILED_PRECONDITION, 412}, {C::ABORTED, 500},
                                  {C::OUT_OF_RANGE, 416},       {C::UNIMPLEMENTED, 500},
                                  {C::INTERNAL, 500},           {C::UNAVAILABLE, 503},
                                  {C::DATA_LOSS, 500},          {C::UNAUTHENTICATED, 401}}) {
    std::string msg = "m\xc3\xa9ssage " + std::to_string(c.code);
    gw->user.on("Noop", Reply::error(c.code, msg));
    auto r = gw->get("/v1/health");
    EXPECT_EQ(r.status, c.http) << c.code;
    EXPECT_EQ(r.body, msg);
    EXPECT_FALSE(r.has("content-type"));
  }
  gw->user.on("Noop", Reply::error(grpc::StatusCode::NOT_FOUND, ""));
  auto r = gw->get("/v1/health");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
}

TEST_F(Served, InfoWritesBothKeys) {
  auto r = gw->get("/v1/info");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"githubClientId":"gh \"id\" \\ x","gitlabClientId":null})");
}

TEST(Info, EmptyAndUnsetValues) {
  Gateway g(std::map<std::string, std::string>{{"GITLAB_CLIENT_ID", ""}});
  EXPECT_EQ(g.get("/v1/info").body, R"({"githubClientId":null,"gitlabClientId":""})");
}

TEST(Health, UserServiceGoneAnswersUnavailable) {
  auto g = std::make_unique<Gateway>();
  int port = g->port;
  // Stop the User fake under the running gateway.
  g->user.~FakeBackend();
  new (&g->user) FakeBackend();
  auto r = http_request(port, "GET", "/v1/health");
  EXPECT_EQ(r.status, 503);
  EXPECT_FALSE(r.body.empty());
  EXPECT_FALSE(r.has("content-type"));
}

TEST_F(Served, KeepAliveServesSeveralRequestsOnOneConnection) {
  HttpClient c(gw->port);
  for (int i = 0; i < 3; ++i) {
    auto r = c.get("/v1/info");
    EXPECT_EQ(r.status, 200);
  }
  auto r = c.get("/nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(c.get("/v1/info").status, 200);
}

TEST_F(Served, Http10ClosesAfterTheAnswer) {
  HttpClient c(gw->port);
  c.send_raw("GET /v1/info HTTP/1.0\r\n\r\n");
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(c.closed());
}

TEST_F(Served, GarbageIsAnsweredAndTheServerStaysUp) {
  for (std::string bad : {std::string("NOT HTTP\r\n\r\n"), std::string("GET / HTTP/1.1\r\nbad header\r\n\r\n"),
                          std::string("\x00\x01\x02\r\n\r\n", 7), std::string(40000, 'a') + "\r\n\r\n"}) {
    HttpClient c(gw->port);
    c.send_raw(bad);
    auto r = c.read_response(std::chrono::seconds(3));
    if (r) {
      EXPECT_GE(r->status, 400);
    }
  }
  EXPECT_EQ(gw->get("/v1/info").status, 200);
}

}  // namespace
}  // namespace tarvex::testing
