// The README's tour, run against the real gateway in front of the stand-in: each step is
// one test on one shared stack, so later steps (sign in, create, list, read, delete) slot
// in as further tests that use what the fixture keeps.
#include <gtest/gtest.h>

#include <csignal>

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
