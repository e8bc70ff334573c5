// POST /v1/tokenRefresh: verification, the account check and the new pair.
#include <gtest/gtest.h>

#include "support/gateway.hpp"
#include "support/token_checks.hpp"
#include "tarvex/store/v1/store.pb.h"

namespace tarvex::testing {
namespace {

namespace store = tarvex::store::v1;

// The gateway gets this as JWT_SECRET at suite start, and tokens built with it are the ones it
// should accept.
const std::string kSecret = "refresh-test-secret";
const std::string kHeader = R"({"typ":"JWT","alg":"HS256"})";

// extra is spliced in before the closing brace, so it must begin with a comma. For example,
// claims(5) gives {"exp":5,"user":"acc-1"}.
std::string claims(long long exp, const std::string& user = "acc-1", const std::string& extra = "") {
  return "{\"exp\":" + std::to_string(exp) + ",\"user\":\"" + user + "\"" + extra + "}";
}

// token must be present for the body to deserialize. The outcomes checked here follow
// refresh_token, since a valid token beside a bad refresh token is still refused.
std::string body_for(const std::string& refresh, const std::string& token = "ignored") {
  return R"({"token":")" + token + R"(","refresh_token":")" + refresh + "\"}";
}

// A deleted account only gains a present deleted_at submessage with nothing set in it.
// email_confirmed is false, so the success cases also show that unconfirmed accounts can refresh.
store::FindAccountResponse found(const std::string& id, bool deleted = false) {
  store::FindAccountResponse r;
  r.mutable_account()->set_id(id);
  r.mutable_account()->set_email_confirmed(false);
  if (deleted) r.mutable_account()->mutable_deleted_at();
  return r;
}

class TokenRefresh : public ::testing::Test {
 protected:
  // One gateway serves the whole suite. SetUp drops recorded calls and queued replies, but
  // defaults set with always stay.
  static void SetUpTestSuite() { gw = new Gateway({{"JWT_SECRET", kSecret}}); }
  static void TearDownTestSuite() { delete gw; }
  void SetUp() override { gw->store.clear(); }
  static HttpResponse post(const std::string& body) {
    return gw->request("POST", "/v1/tokenRefresh", {{"content-type", "application/json"}}, body);
  }
  static Gateway* gw;
};
Gateway* TokenRefresh::gw = nullptr;

// Every refusal here comes from inside the handler: its trace line appears, yet the store is never
// asked.
TEST_F(TokenRefresh, RefusedTokensMakeNoStoreCall) {
  long long now = unix_now();
  const std::string valid = make_token(kHeader, claims(now + 100), kSecret);
  struct Case {
    std::string name, refresh;
    std::string answer;
  };
  // An exp 61 seconds ago is refused, while AccountOutcomes succeeds with one 30 seconds ago, so
  // the lateness accepted lies between those two. A valid token field does not rescue an empty
  // refresh_token.
  const std::vector<Case> cases = {
      {"empty, even beside a valid token", "",
       R"({"error":"invalid_grant","error_description":"Unknown refresh token"})"},
      {"a blank", " ", "InvalidToken"},
      {"61 seconds past", make_token(kHeader, claims(now - 61), kSecret), "ExpiredSignature"},
      {"another key", make_token(kHeader, claims(now + 100), "other"), "InvalidSignature"},
      {"HS512 with the right key", make_token(R"({"typ":"JWT","alg":"HS512"})", claims(now + 100), kSecret),
       "InvalidAlgorithm"},
      {"audience", make_token(kHeader, claims(now + 100, "acc-1", R"(,"aud":"console")"), kSecret), "InvalidAudience"},
      {"claims without exp", make_token(kHeader, R"({"user":"acc-1"})", kSecret),
       "JSON error: missing field `exp` at line 1 column 16"},
      {"header of another kind", make_token(R"({"alg":"none"})", claims(now + 100), kSecret),
       "JSON error: unknown variant `none`, expected one of `HS256`, `HS384`, `HS512`, `ES256`, `ES384`, `RS256`, "
       "`RS384`, `RS512`, `PS256`, `PS384`, `PS512`, `EdDSA` at line 1 column 13"},
      {"padded parts", valid + "=", "InvalidSignature"},
  };
  for (const auto& c : cases) {
    // Only log output written after this size is searched, so each case sees just its own request.
    size_t mark = gw->process->err().size();
    auto r = post(body_for(c.refresh, valid));
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
    // Handler refusals carry no content-type header, unlike the text/plain answers for bodies that
    // fail to deserialize.
    EXPECT_FALSE(r.has("content-type")) << c.name;
    EXPECT_TRUE(gw->store.calls().empty()) << c.name;
    std::string log = log_since(*gw, mark);
    EXPECT_NE(log.find("TRACE tarvex_rest_server_new::v1::tokens::refresh_token] refresh_token()\n"),
              std::string::npos);
    EXPECT_EQ(log.find("WARN"), std::string::npos) << c.name;
    // For tokens longer than 40 characters, their last 20 characters must not appear anywhere in
    // the log.
    if (c.refresh.size() > 40) {
      EXPECT_EQ(log.find(c.refresh.substr(c.refresh.size() - 20)), std::string::npos) << c.name;
    }
  }
}

// These bodies fail JSON deserialization, so the handler's trace never appears and the answer is
// text/plain.
TEST_F(TokenRefresh, BodiesThatDoNotReadAreRefusedBeforeTheHandler) {
  size_t mark = gw->process->err().size();
  struct Case {
    std::string body, answer;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"refresh_token":"x"})", "Json deserialize error: missing field `token` at line 1 column 21"},
           {R"({"token":"x","refresh_token":5})",
            "Json deserialize error: invalid type: integer `5`, expected a string at line 1 column 30"},
           {R"(["x"])",
            "Json deserialize error: invalid length 1, expected struct JsonJwtToken with 2 elements at line 1 "
            "column 5"}}) {
    auto r = post(c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(log_since(*gw, mark).find("refresh_token()"), std::string::npos);
  EXPECT_TRUE(gw->store.calls().empty());
}

// Each case queues one FindAccount reply for a token that expired 30 seconds ago, which is still
// accepted. The store must always be asked for the claim's user, acc-1.
TEST_F(TokenRefresh, AccountOutcomes) {
  long long now = unix_now();
  struct Case {
    std::string name;
    Reply reply;
    int status;
    std::string answer;  // exact unless empty (a new pair)
    std::vector<std::string> calls;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"not found",
       Reply::error(grpc::StatusCode::NOT_FOUND, "no account acc-1"),
       404,
       "no account acc-1",
       {"FindAccount"},
       ""},
      {"deleted at the epoch itself",
       Reply::message(found("acc-1", true)),
       400,
       R"({"error":"inactive_user","error_description":"No such user"})",
       {"FindAccount"},
       "WARN  tarvex_rest_server_new::v1::tokens::refresh_token] Token belongs to a deleted account account=acc-1"},
      {"reply without the account",
       Reply::message(store::FindAccountResponse{}),
       500,
       "The Store answered without the account",
       {"FindAccount"},
       ""},
      {"no reply message", Reply::none(), 500, "Missing response message.", {"FindAccount"}, ""},
      {"unconfirmed accounts may refresh",
       Reply::message(found("store-id")),
       200,
       "",
       {"FindAccount", "CreateTokens", "TrackActiveAccount"},
       ""},
  };
  for (const auto& c : cases) {
    gw->store.clear();
    // The reply is used by the next FindAccount only. The clear above drops anything left over
    // from the previous case.
    gw->store.on("FindAccount", c.reply);
    size_t mark = gw->process->err().size();
    auto r = post(body_for(make_token(kHeader, claims(now - 30), kSecret)));
    EXPECT_EQ(r.status, c.status) << c.name << r.body;
    // Success bodies hold freshly made tokens, so for them only the status and the call list are
    // checked.
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.name;
      EXPECT_FALSE(r.has("content-type")) << c.name;
    }
    auto calls = gw->store.calls();
    EXPECT_EQ(methods(calls), c.calls) << c.name;
    // Every case reaches the store, so an empty list stops the test here instead of indexing past
    // the end.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].parsed<store::FindAccountRequest>().id(), "acc-1") << c.name;
    std::string log = log_since(*gw, mark);
    if (!c.log_line.empty()) {
      EXPECT_NE(log.find(c.log_line), std::string::npos) << c.name << log;
    } else {
      EXPECT_EQ(log.find("WARN"), std::string::npos) << c.name;
    }
  }
}

// FindAccount is asked for the claim's user, claim-id, but the store answers store-id. Tracking
// and the new refresh token's user claim must both use store-id.
TEST_F(TokenRefresh, NewPairIsForTheStoresAccount) {
  long long now = unix_now();
  gw->store.always("FindAccount", Reply::message(found("store-id")));
  // An access token works as a refresh token: nothing tells them apart. Each use makes a pair.
  const std::string refresh = make_token(kHeader, claims(now + 28800, "claim-id"), kSecret);
  for (int use = 0; use < 2; ++use) {
    gw->store.clear();
    gw->store.always("FindAccount", Reply::message(found("store-id")));
    auto r = post(body_for(refresh));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto calls = gw->store.calls();
    ASSERT_EQ(methods(calls), (std::vector<std::string>{"FindAccount", "CreateTokens", "TrackActiveAccount"}));
    EXPECT_EQ(calls[0].parsed<store::FindAccountRequest>().id(), "claim-id");
    EXPECT_EQ(calls[2].parsed<store::TrackActiveAccountRequest>().id(), "store-id");
    auto create = calls[1].parsed<store::CreateTokensRequest>();
    // The response echoes exactly the pair passed to CreateTokens.
    EXPECT_EQ(r.body, R"({"token":")" + create.token() + R"(","refresh_token":")" + create.refresh_token() + "\"}");
    auto d = decode_token(create.refresh_token(), kSecret);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->signed_with_key);
    EXPECT_NE(d->claims.find(R"(,"user":"store-id"})"), std::string::npos) << d->claims;
  }
  // The pair it gives is good for the next refresh.
  gw->store.clear();
  gw->store.always("FindAccount", Reply::message(found("store-id")));
  auto first = post(body_for(refresh));
  auto at = first.body.find(R"("refresh_token":")");
  // 17 is the length of "refresh_token":" including its opening quote, and the final 2 drop the
  // closing quote and brace. So a body ending in abc"} yields abc.
  std::string next = first.body.substr(at + 17, first.body.size() - at - 17 - 2);
  auto again = post(body_for(next));
  EXPECT_EQ(again.status, 200) << again.body;
}

}  // namespace
}  // namespace tarvex::testing
