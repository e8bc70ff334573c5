// GitHub and GitLab sign-in: provider choice, settings, the HTTPS exchange against a fake
// provider, and the account resolution with its Store calls.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_provider.hpp"
#include "support/gateway.hpp"
#include "support/token_checks.hpp"
#include "support/ws_client.hpp"
#include "tarvex/store/v1/store.pb.h"

namespace tarvex::testing {
namespace {

namespace store = tarvex::store::v1;
using namespace std::chrono_literals;

const std::string kSecret = "idp-test-jwt-secret";
const std::string kGithubToken = R"({"access_token":"gho_provider_token","token_type":"bearer","scope":"user:email"})";
const std::string kGitlabToken = R"({"access_token":"glpat_provider_token","token_type":"Bearer","expires_in":7200})";

std::string user_json(const std::string& id, const std::string& name, const std::string& email) {
  return R"({"login":"jd","id":)" + id + R"(,"name":)" + name + R"(,"email":)" + email + R"(,"extra":{"a":[1]}})";
}

std::map<std::string, std::string> idp_env(const FakeProvider& p) {
  return {{"JWT_SECRET", kSecret},
          {"SSL_CERT_FILE", test_ca_file()},
          {"GITHUB_CLIENT_ID", "gh-client"},
          {"GITHUB_CLIENT_SECRET", "gh-client-secret-value"},
          {"GITHUB_REDIRECT_URL", "https://console.example/cb/github"},
          {"GITHUB_OAUTH_URL", p.url() + "/login/oauth"},
          {"GITHUB_API_URL", p.url() + "/api/"},
          {"GITLAB_CLIENT_ID", "gl-client"},
          {"GITLAB_CLIENT_SECRET", "gl-client-secret-value"},
          {"GITLAB_REDIRECT_URL", "https://console.example/cb/gitlab"},
          {"GITLAB_BASE_URL", p.url()}};
}

store::Account acc(const std::string& id, bool confirmed) {
  store::Account a;
  a.set_id(id);
  a.set_email("jane@example.com");
  a.set_email_confirmed(confirmed);
  return a;
}

store::FindAccountsResponse accounts(std::initializer_list<store::Account> list) {
  store::FindAccountsResponse r;
  for (auto& a : list) *r.add_accounts() = a;
  return r;
}

store::CreateAccountResponse created(const std::string& id) {
  store::CreateAccountResponse r;
  r.mutable_account()->set_id(id);
  return r;
}

std::string sign_in_body(const std::string& code, const std::string& client_id) {
  return R"({"code":")" + code + R"(","client_id":")" + client_id + R"(","username":"u","password":"secret-pw"})";
}

class TokenIdp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    provider = new FakeProvider();
    gw = new Gateway(idp_env(*provider));
  }
  static void TearDownTestSuite() {
    delete gw;
    delete provider;
  }
  void SetUp() override {
    gw->store.clear();
    script_provider(user_json("4242", "\"Jane Doe\"", "\"jane@example.com\""));
  }
  static void script_provider(const std::string& user) {
    provider->on("/login/oauth/access_token", ProviderReply::json(kGithubToken));
    provider->on("/api/user", ProviderReply::json(user));
    provider->on("/api/user/emails", ProviderReply::json("[]"));
    provider->on("/oauth/token", ProviderReply::json(kGitlabToken));
    provider->on("/api/v4/user", ProviderReply::json(user));
  }
  static HttpResponse post(const std::string& body) {
    return gw->request("POST", "/v1/tokenAuth", {{"content-type", "application/json"}}, body);
  }
  static FakeProvider* provider;
  static Gateway* gw;
};
FakeProvider* TokenIdp::provider = nullptr;
Gateway* TokenIdp::gw = nullptr;

TEST_F(TokenIdp, GithubSignInCreatesTheAccountAndItsLink) {
  gw->store.on("FindAccounts", Reply::message(accounts({})));
  gw->store.on("CreateAccount", Reply::message(created("new-1")));
  size_t seen = provider->requests().size();
  size_t mark = gw->process->err().size();
  // The code is one form value, whatever it holds.
  const std::string code = "c0de&client_secret=x+y%20";
  auto r = post(sign_in_body(code, "gh-client"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");

  auto reqs = provider->requests();
  ASSERT_EQ(reqs.size(), seen + 2);
  const auto& exchange = reqs[seen];
  EXPECT_EQ(exchange.method, "POST");
  EXPECT_EQ(exchange.target, "/login/oauth/access_token");
  EXPECT_EQ(exchange.headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(exchange.headers.at("accept"), "application/json");
  EXPECT_EQ(exchange.headers.at("host"), "127.0.0.1:" + std::to_string(provider->port()));
  EXPECT_EQ(exchange.form(), (std::map<std::string, std::string>{{"grant_type", "authorization_code"},
                                                                 {"code", code},
                                                                 {"redirect_uri", "https://console.example/cb/github"},
                                                                 {"client_id", "gh-client"},
                                                                 {"client_secret", "gh-client-secret-value"}}));
  const auto& lookup = reqs[seen + 1];
  EXPECT_EQ(lookup.method, "GET");
  EXPECT_EQ(lookup.target, "/api/user");
  EXPECT_EQ(lookup.headers.at("authorization"), "Bearer gho_provider_token");
  EXPECT_TRUE(lookup.headers.count("user-agent"));

  auto calls = gw->store.calls();
  ASSERT_EQ(methods(calls), (std::vector<std::string>{"FindAccounts", "CreateAccount", "FindLinkedAccounts",
                                                      "CreateLinkedAccount", "CreateTokens", "TrackActiveAccount"}));
  auto find = calls[0].parsed<store::FindAccountsRequest>();
  EXPECT_EQ(find.filter().email(), "jane@example.com");
  EXPECT_FALSE(find.filter().has_username());
  EXPECT_FALSE(find.has_field_mask());

  auto account = calls[1].parsed<store::CreateAccountRequest>().account();
  EXPECT_EQ(account.id(), "");
  EXPECT_EQ(account.email(), "jane@example.com");
  EXPECT_TRUE(account.email_confirmed());
  EXPECT_EQ(account.first(), "Jane");
  EXPECT_EQ(account.last(), "Doe");
  EXPECT_EQ(account.username(), "Jane Doe");
  EXPECT_EQ(account.hashed_password(), "");
  EXPECT_FALSE(account.has_created_at());

  auto links = calls[2].parsed<store::FindLinkedAccountsRequest>();
  EXPECT_EQ(links.filter().identity_provider(), "GitHub");
  EXPECT_EQ(links.filter().account_id(), "new-1");
  EXPECT_FALSE(links.filter().has_created_by());

  auto link = calls[3].parsed<store::CreateLinkedAccountRequest>().linked_account();
  EXPECT_EQ(link.id(), "");
  EXPECT_EQ(link.identity_provider(), "GitHub");
  EXPECT_EQ(link.account_id(), "new-1");
  EXPECT_EQ(link.created_by_account_id(), "new-1");
  EXPECT_EQ(link.updated_by_account_id(), "new-1");
  EXPECT_FALSE(link.has_deleted_by_account_id());
  EXPECT_EQ(link.identity().email(), "jane@example.com");
  EXPECT_TRUE(link.identity().email_verified());
  EXPECT_EQ(link.identity().account_id(), "4242");
  EXPECT_EQ(link.identity().user_name(), "Jane Doe");
  EXPECT_FALSE(link.identity().has_preferred_username());
  EXPECT_EQ(calls[5].parsed<store::TrackActiveAccountRequest>().id(), "new-1");

  auto create = calls[4].parsed<store::CreateTokensRequest>();
  auto d = decode_token(create.token(), kSecret);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->signed_with_key);
  EXPECT_NE(d->claims.find(R"("user":"new-1")"), std::string::npos);

  std::string log = log_since(*gw, mark);
  for (const char* line :
       {"TRACE tarvex_rest_server_new::v1::tokens::create_token] create_token(code: given, client_id: \"gh-client\", "
        "username: \"u\")",
        "TRACE tarvex_rest_server_new::v1::tokens::create_token_for_authorization_code_grant] "
        "create_token_for_authorization_code_grant()",
        "TRACE tarvex_rest_server_new::v1::tokens::github] create_token_for_authorization_code_grant()",
        "TRACE tarvex_rest_server_new::v1::tokens::create_token_for_authorization_code_grant] "
        "after_successful_authorization_code_grant()"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  for (const std::string& secret :
       {std::string("c0de"), std::string("gh-client-secret-value"), std::string("gho_provider_token"), kSecret,
        std::string("secret-pw"), create.token(), create.refresh_token()})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " was logged";
  EXPECT_EQ(log.find("create_token_for_password_grant"), std::string::npos);
}

TEST_F(TokenIdp, GitlabSignInRefreshesTheExistingLink) {
  gw->store.on("FindAccounts", Reply::message(accounts({acc("acc-9", true)})));
  store::FindLinkedAccountsResponse links;
  auto* first = links.add_linked_accounts();
  first->set_id("link-1");
  first->set_identity_provider("GitLab");
  first->set_account_id("acc-9");
  first->set_created_by_account_id("someone");
  first->mutable_created_at()->set_seconds(1000);
  first->mutable_identity()->set_preferred_username("old");
  first->mutable_identity()->set_email("old@example.com");
  links.add_linked_accounts()->set_id("link-2");
  gw->store.on("FindLinkedAccounts", Reply::message(links));
  size_t seen = provider->requests().size();
  auto r = post(sign_in_body("gl-code", "gl-client"));
  ASSERT_EQ(r.status, 200) << r.body;

  auto reqs = provider->requests();
  ASSERT_EQ(reqs.size(), seen + 2);
  EXPECT_EQ(reqs[seen].target, "/oauth/token");
  EXPECT_EQ(reqs[seen].form().at("redirect_uri"), "https://console.example/cb/gitlab");
  EXPECT_EQ(reqs[seen].form().at("client_secret"), "gl-client-secret-value");
  EXPECT_EQ(reqs[seen + 1].target, "/api/v4/user");
  EXPECT_EQ(reqs[seen + 1].headers.at("authorization"), "Bearer glpat_provider_token");
  // Both calls go to one host: one connection, one handshake.
  EXPECT_EQ(reqs[seen + 1].connection, reqs[seen].connection);

  auto calls = gw->store.calls();
  ASSERT_EQ(methods(calls), (std::vector<std::string>{"FindAccounts", "FindLinkedAccounts", "UpdateLinkedAccount",
                                                      "CreateTokens", "TrackActiveAccount"}));
  EXPECT_EQ(calls[1].parsed<store::FindLinkedAccountsRequest>().filter().identity_provider(), "GitLab");
  auto updated = calls[2].parsed<store::UpdateLinkedAccountRequest>().linked_account();
  store::LinkedAccount expected = *first;
  expected.mutable_identity()->Clear();
  expected.mutable_identity()->set_email("jane@example.com");
  expected.mutable_identity()->set_email_verified(true);
  expected.mutable_identity()->set_account_id("4242");
  expected.mutable_identity()->set_user_name("Jane Doe");
  EXPECT_EQ(updated.SerializeAsString(), expected.SerializeAsString()) << updated.DebugString();
  EXPECT_EQ(calls[4].parsed<store::TrackActiveAccountRequest>().id(), "acc-9");
}

TEST_F(TokenIdp, UnconfirmedAccountsBeforeTheFirstConfirmedOneAreDeleted) {
  struct Case {
    std::string name;
    store::FindAccountsResponse found;
    std::vector<std::string> deleted;
    bool creates;
    std::string resolved;
  };
  const std::vector<Case> cases = {
      {"first confirmed", accounts({acc("a1", true), acc("a2", false)}), {}, false, "a1"},
      {"mixed", accounts({acc("a1", false), acc("a2", true), acc("a3", false), acc("a4", true)}), {"a1"}, false, "a2"},
      {"none confirmed", accounts({acc("a1", false), acc("a2", false)}), {"a1", "a2"}, true, "new-1"},
      {"none at all", accounts({}), {}, true, "new-1"},
  };
  for (const auto& c : cases) {
    gw->store.clear();
    gw->store.on("FindAccounts", Reply::message(c.found));
    gw->store.on("CreateAccount", Reply::message(created("new-1")));
    auto r = post(sign_in_body("code", "gh-client"));
    EXPECT_EQ(r.status, 200) << c.name << r.body;
    std::vector<std::string> deleted;
    bool creates = false;
    std::string tracked;
    for (auto& call : gw->store.calls()) {
      if (call.method.ends_with("/DeleteAccount")) {
        auto d = call.parsed<store::DeleteAccountRequest>();
        EXPECT_TRUE(d.hard_delete()) << c.name;
        deleted.push_back(d.id());
      }
      creates |= call.method.ends_with("/CreateAccount");
      if (call.method.ends_with("/TrackActiveAccount")) tracked = call.parsed<store::TrackActiveAccountRequest>().id();
    }
    EXPECT_EQ(deleted, c.deleted) << c.name;
    EXPECT_EQ(creates, c.creates) << c.name;
    EXPECT_EQ(tracked, c.resolved) << c.name;
  }
}

TEST_F(TokenIdp, NameOfANewAccountSplitsAtTheFirstBlank) {
  struct Case {
    std::string json_name;
    std::optional<std::string> first, last;
    std::string username;
  };
  const std::vector<Case> cases = {
      {"\"Jane Doe\"", "Jane", "Doe", "Jane Doe"},
      {"\"Jane  Doe\"", "Jane", " Doe", "Jane  Doe"},
      {"\"Jane Mary Doe\"", "Jane", "Mary Doe", "Jane Mary Doe"},
      {"\"Jane \"", "Jane", "", "Jane "},
      {"\"Jane\"", "Jane", std::nullopt, "Jane"},
      {"\"\"", "", std::nullopt, ""},
      {"\"Jane\\tDoe\"", "Jane\tDoe", std::nullopt, "Jane\tDoe"},
  };
  for (const auto& c : cases) {
    gw->store.clear();
    script_provider(user_json("1", c.json_name, "\"jane@example.com\""));
    gw->store.on("FindAccounts", Reply::message(accounts({})));
    gw->store.on("CreateAccount", Reply::message(created("new-1")));
    auto r = post(sign_in_body("code", "gl-client"));
    ASSERT_EQ(r.status, 200) << c.json_name << r.body;
    auto calls = gw->store.calls("CreateAccount");
    ASSERT_EQ(calls.size(), 1u);
    auto a = calls[0].parsed<store::CreateAccountRequest>().account();
    EXPECT_EQ(a.has_first() ? std::optional(a.first()) : std::nullopt, c.first) << c.json_name;
    EXPECT_EQ(a.has_last() ? std::optional(a.last()) : std::nullopt, c.last) << c.json_name;
    EXPECT_EQ(a.username(), c.username) << c.json_name;
  }
}

TEST_F(TokenIdp, ProviderUserWithoutName) {
  script_provider(user_json("7", "null", "\"jane@example.com\""));
  // Nothing is deleted for a sign-in that could not create its account.
  gw->store.on("FindAccounts", Reply::message(accounts({acc("a1", false)})));
  auto r = post(sign_in_body("code", "gh-client"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(methods(gw->store.calls()), (std::vector<std::string>{"FindAccounts"}));

  // With a confirmed account it signs in, and the identity has no user name.
  gw->store.clear();
  gw->store.on("FindAccounts", Reply::message(accounts({acc("a1", false), acc("a2", true)})));
  r = post(sign_in_body("code", "gh-client"));
  EXPECT_EQ(r.status, 200) << r.body;
  auto links = gw->store.calls("CreateLinkedAccount");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_FALSE(links[0].parsed<store::CreateLinkedAccountRequest>().linked_account().identity().has_user_name());
  EXPECT_EQ(gw->store.calls("DeleteAccount").size(), 1u);
}

TEST_F(TokenIdp, GithubUsersWithoutAPublicAddressSignInWithTheirVerifiedPrimaryOne) {
  const std::string kept = R"({"email":"kept@example.com","primary":false,"verified":true,"visibility":null})";
  struct Case {
    std::string name;
    ProviderReply emails;
    std::string signed_in_as;  // "" when the sign-in must fail before any Store call
    std::string public_address = "null";
  };
  const std::vector<Case> cases = {
      {"verified primary, listed last",
       ProviderReply::json("[" + kept +
                           R"(,{"email":"jane@example.com","primary":true,"verified":true,"visibility":"private"}])"),
       "jane@example.com"},
      {"verified primary first, then another",
       ProviderReply::json(R"([{"email":"p@example.com","verified":true,"primary":true,"x":[{}]},)" + kept + "]"),
       "p@example.com"},
      {"primary not verified", ProviderReply::json(R"([{"email":"p@example.com","primary":true,"verified":false},)" +
                                                   kept + "]"),
       ""},
      {"no addresses", ProviderReply::json("[]"), ""},
      {"list refused", ProviderReply::json(R"({"message":"Resource not accessible"})", 403), ""},
      {"not a list", ProviderReply::json(R"({"email":"p@example.com","primary":true,"verified":true})"), ""},
      {"verification not given", ProviderReply::json(R"([{"email":"p@example.com","primary":true}])"), ""},
      {"verification not a boolean",
       ProviderReply::json(R"([{"email":"p@example.com","primary":true,"verified":"true"}])"), ""},
      {"list cut short", ProviderReply::json(R"([{"email":"p@example.com","primary":true,"verified":true})"), ""},
      {"empty public address",
       ProviderReply::json(R"([{"email":"p@example.com","primary":true,"verified":true}])"),
       "p@example.com",
       "\"\""},
      {"empty public address, no verified primary", ProviderReply::json("[" + kept + "]"), "", "\"\""},
  };
  for (const auto& c : cases) {
    gw->store.clear();
    gw->store.on("FindAccounts", Reply::message(accounts({acc("a1", true)})));
    script_provider(user_json("4242", "\"Jane Doe\"", c.public_address));
    provider->on("/api/user/emails", c.emails);
    size_t seen = provider->requests().size();
    auto r = post(sign_in_body("code", "gh-client"));
    auto reqs = provider->requests();
    ASSERT_EQ(reqs.size(), seen + 3) << c.name;
    EXPECT_EQ(reqs[seen + 2].method, "GET") << c.name;
    // GitHub pages the list by 30 unless asked.
    EXPECT_EQ(reqs[seen + 2].target, "/api/user/emails?per_page=100") << c.name;
    // The profile and the list: one connection, one handshake.
    EXPECT_EQ(reqs[seen + 2].connection, reqs[seen + 1].connection) << c.name;
    EXPECT_EQ(reqs[seen + 2].headers.at("authorization"), "Bearer gho_provider_token") << c.name;
    if (c.signed_in_as.empty()) {
      EXPECT_EQ(r.status, 500) << c.name << ": " << r.body;
      EXPECT_EQ(r.body, "") << c.name;
      EXPECT_TRUE(gw->store.calls().empty()) << c.name;
      continue;
    }
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
    auto finds = gw->store.calls("FindAccounts");
    ASSERT_EQ(finds.size(), 1u) << c.name;
    EXPECT_EQ(finds[0].parsed<store::FindAccountsRequest>().filter().email(), c.signed_in_as) << c.name;
    auto links = gw->store.calls("CreateLinkedAccount");
    ASSERT_EQ(links.size(), 1u) << c.name;
    EXPECT_EQ(links[0].parsed<store::CreateLinkedAccountRequest>().linked_account().identity().email(),
              c.signed_in_as)
        << c.name;
  }

  // A public address is taken as it is, and GitLab's user record is never completed so.
  script_provider(user_json("4242", "\"Jane Doe\"", "\"jane@example.com\""));
  provider->on("/api/user/emails", ProviderReply::json(
                                       R"([{"email":"other@example.com","primary":true,"verified":true}])"));
  gw->store.clear();
  gw->store.on("FindAccounts", Reply::message(accounts({acc("a1", true)})));
  size_t seen = provider->requests().size();
  EXPECT_EQ(post(sign_in_body("code", "gh-client")).status, 200);
  EXPECT_EQ(provider->requests().size(), seen + 2);
  EXPECT_EQ(gw->store.calls("FindAccounts")[0].parsed<store::FindAccountsRequest>().filter().email(),
            "jane@example.com");
  script_provider(user_json("4242", "\"Jane Doe\"", "null"));
  gw->store.clear();
  seen = provider->requests().size();
  EXPECT_EQ(post(sign_in_body("code", "gl-client")).status, 500);
  EXPECT_EQ(provider->requests().size(), seen + 2);
  EXPECT_TRUE(gw->store.calls().empty());
}

// A connection the provider closes, saying so or not, is not used again: the next call
// goes on a new one, and the sign-in completes.
TEST_F(TokenIdp, ConnectionsTheProviderClosesAreNotUsedAgain) {
  const std::string primary = R"([{"email":"p@example.com","primary":true,"verified":true}])";
  const std::string user = user_json("4242", "\"Jane Doe\"", "null");
  struct Case {
    std::string name;
    ProviderReply profile;
  };
  for (const auto& c : std::vector<Case>{{"closed, saying so", ProviderReply::json(user).closing()},
                                         {"closed without a word", ProviderReply::json(user).dropping()}}) {
    gw->store.clear();
    gw->store.on("FindAccounts", Reply::message(accounts({acc("a1", true)})));
    provider->on("/api/user", c.profile);
    provider->on("/api/user/emails", ProviderReply::json(primary));
    size_t seen = provider->requests().size();
    auto r = post(sign_in_body("code", "gh-client"));
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
    auto reqs = provider->requests();
    ASSERT_EQ(reqs.size(), seen + 3) << c.name;
    EXPECT_EQ(reqs[seen + 2].path(), "/api/user/emails") << c.name;
    EXPECT_NE(reqs[seen + 2].connection, reqs[seen + 1].connection) << c.name;
    ASSERT_EQ(gw->store.calls("FindAccounts").size(), 1u) << c.name;
    EXPECT_EQ(gw->store.calls("FindAccounts")[0].parsed<store::FindAccountsRequest>().filter().email(),
              "p@example.com")
        << c.name;
  }
}

TEST_F(TokenIdp, UnsuccessfulOutcomesMakeNoStoreCall) {
  struct Case {
    std::string name;
    ProviderReply token, user;
  };
  const std::vector<Case> cases = {
      {"code refused with 200", ProviderReply::json(R"({"error":"bad_verification_code","error_description":"x"})"),
       ProviderReply::json(user_json("1", "\"a\"", "\"a@b\""))},
      {"code refused with 400", ProviderReply::json(R"({"error":"invalid_grant"})", 400),
       ProviderReply::json(user_json("1", "\"a\"", "\"a@b\""))},
      {"token answer not JSON", ProviderReply::json("<html>"), ProviderReply::json(user_json("1", "\"a\"", "\"a@b\""))},
      {"token that would split a header line", ProviderReply::json(R"({"access_token":"t\r\nx-injected: 1"})"),
       ProviderReply::json(user_json("1", "\"a\"", "\"a@b\""))},
      {"lookup refused", ProviderReply::json(kGithubToken),
       ProviderReply::json(R"({"message":"Bad credentials"})", 401)},
      {"user without id", ProviderReply::json(kGithubToken), ProviderReply::json(R"({"name":"a","email":"a@b"})")},
      {"no e-mail", ProviderReply::json(kGithubToken), ProviderReply::json(user_json("1", "\"a\"", "null"))},
      {"empty e-mail", ProviderReply::json(kGithubToken), ProviderReply::json(user_json("1", "\"a\"", "\"\""))},
  };
  for (const auto& c : cases) {
    gw->store.clear();
    provider->on("/login/oauth/access_token", c.token);
    provider->on("/api/user", c.user);
    size_t mark = gw->process->err().size();
    auto r = post(sign_in_body("code", "gh-client"));
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_EQ(r.body, "") << c.name;
    EXPECT_FALSE(r.has("content-type")) << c.name;
    EXPECT_TRUE(gw->store.calls().empty()) << c.name;
    std::string log = log_since(*gw, mark);
    EXPECT_NE(log.find("after_successful_authorization_code_grant()"), std::string::npos) << c.name;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << c.name << log;
  }
}

TEST_F(TokenIdp, StoreFailuresEndTheSignInWithAnEmpty500) {
  const auto unconfirmed_then_none = accounts({acc("a1", false)});
  store::FindLinkedAccountsResponse one_link;
  one_link.add_linked_accounts()->set_id("l1");
  struct Case {
    std::string failing;
    store::FindAccountsResponse found;
    std::optional<store::FindLinkedAccountsResponse> links;
    std::string line;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"FindAccounts", accounts({}), std::nullopt, "Failed searching for accounts err=", {"FindAccounts"}},
      {"DeleteAccount",
       unconfirmed_then_none,
       std::nullopt,
       "Failed deleting unconfirmed user to make room for a new one e=",
       {"FindAccounts", "DeleteAccount"}},
      {"CreateAccount", accounts({}), std::nullopt, "Failed creating account err=", {"FindAccounts", "CreateAccount"}},
      {"FindLinkedAccounts",
       accounts({acc("a1", true)}),
       std::nullopt,
       "Failed looking up linked accounts err=",
       {"FindAccounts", "FindLinkedAccounts"}},
      {"CreateLinkedAccount",
       accounts({acc("a1", true)}),
       std::nullopt,
       "Failed creating linked account err=",
       {"FindAccounts", "FindLinkedAccounts", "CreateLinkedAccount"}},
      {"UpdateLinkedAccount",
       accounts({acc("a1", true)}),
       one_link,
       "Failed updating linked account err=",
       {"FindAccounts", "FindLinkedAccounts", "UpdateLinkedAccount"}},
  };
  for (const auto& c : cases) {
    gw->store.clear();
    if (c.failing != "FindAccounts") gw->store.on("FindAccounts", Reply::message(c.found));
    if (c.links) gw->store.on("FindLinkedAccounts", Reply::message(*c.links));
    gw->store.on(c.failing, Reply::error(grpc::StatusCode::UNAVAILABLE, "store \"down\""));
    size_t mark = gw->process->err().size();
    auto r = post(sign_in_body("code", "gh-client"));
    EXPECT_EQ(r.status, 500) << c.failing;
    EXPECT_EQ(r.body, "") << c.failing;
    EXPECT_EQ(methods(gw->store.calls()), c.calls) << c.failing;
    std::string log = log_since(*gw, mark);
    std::string expected = "ERROR tarvex_rest_server_new::v1::tokens::create_token_for_authorization_code_grant] " +
                           c.line + "code: Unavailable, message: \"store \\\"down\\\"\", details: [], metadata: {}\n";
    EXPECT_NE(log.find(expected), std::string::npos) << c.failing << "\n" << log;
  }
  // A created account without a record is a failure too, and no link is made.
  gw->store.clear();
  gw->store.on("FindAccounts", Reply::message(accounts({})));
  gw->store.on("CreateAccount", Reply::message(store::CreateAccountResponse{}));
  auto r = post(sign_in_body("code", "gh-client"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(methods(gw->store.calls()), (std::vector<std::string>{"FindAccounts", "CreateAccount"}));
  // A failure of token issue reaches the client as it is.
  gw->store.clear();
  gw->store.on("FindAccounts", Reply::message(accounts({acc("a1", true)})));
  gw->store.on("CreateTokens", Reply::error(grpc::StatusCode::PERMISSION_DENIED, "no tokens today"));
  r = post(sign_in_body("code", "gh-client"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "no tokens today");
}

// The two lines that show a back end's status, the metrics line's diagnostic form and the
// sign-in lines' text form, write the details and trailing metadata that came with it.
TEST_F(TokenIdp, AFailedStatusIsLoggedWithItsDetailsAndMetadata) {
  struct Case {
    std::string name;
    std::string details;
    std::vector<std::pair<std::string, std::string>> trailers;
    std::string diagnostic;  // between the message and ", source: None }"
    std::string text;        // after the message
  };
  const std::vector<Case> cases = {
      {"plain", "", {}, "", ", details: [], metadata: {}"},
      {"details",
       std::string("\x08\x0e\x12\x01m", 5),
       {},
       ", details: [8, 14, 18, 1, 109]",
       ", details: [8, 14, 18, 1, 109], metadata: {}"},
      // In gRPC's order: by key.
      {"trailing metadata",
       "",
       {{"x-note", "hello"}, {"x-id", "7"}},
       R"(, metadata: {"x-id": "7", "x-note": "hello"})",
       R"(, details: [], metadata: {"x-id": "7", "x-note": "hello"})"},
      {"a -bin value with controls and a NUL",
       "",
       {{"x-raw-bin", std::string("\x1b\n\x7f\0", 4)}},
       R"(, metadata: {"x-raw-bin": "Gwp/AA"})",
       R"(, details: [], metadata: {"x-raw-bin": "Gwp/AA"})"},
      {"a quote and a backslash",
       "",
       {{"x-note", R"(say "hi" \ bye)"}},
       R"(, metadata: {"x-note": "say \"hi\" \\ bye"})",
       R"(, details: [], metadata: {"x-note": "say \"hi\" \\ bye"})"},
  };
  for (const auto& c : cases) {
    Reply failed;
    failed.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "m", c.details);
    failed.trailers = c.trailers;
    gw->store.clear();
    gw->user.clear();
    gw->store.on("FindAccounts", failed);
    gw->user.on("StreamAccountMetrics", failed);
    size_t mark = gw->process->err().size();
    WsClient ws(gw->port);
    ws.open("/v1/users/u/metricsStream");
    ws.auth("t");
    EXPECT_TRUE(ws.ended()) << c.name;
    auto r = post(sign_in_body("code", "gh-client"));
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_EQ(r.body, "") << c.name;
    std::string log = log_since(*gw, mark);
    std::string metrics = R"(ERROR tarvex_rest_server_new::v1::user_metrics] Failed requesting metrics: )"
                          R"(Status { code: Unavailable, message: "m")" +
                          c.diagnostic + ", source: None }\n";
    std::string sign_in = "ERROR tarvex_rest_server_new::v1::tokens::create_token_for_authorization_code_grant] "
                          R"(Failed searching for accounts err=code: Unavailable, message: "m")" +
                          c.text + "\n";
    EXPECT_NE(log.find(metrics), std::string::npos) << c.name << "\n" << log;
    EXPECT_NE(log.find(sign_in), std::string::npos) << c.name << "\n" << log;
    auto raw = std::find_if(log.begin(), log.end(), [](unsigned char b) { return (b < 0x20 && b != '\n') || b == 0x7f; });
    EXPECT_EQ(raw, log.end()) << c.name << ": a raw control byte in\n" << log;
  }
  // An answer is the message alone, whatever came with the status.
  Reply both;
  both.status = grpc::Status(grpc::StatusCode::NOT_FOUND, "no team", std::string("\x08\x05", 2));
  both.trailers = {{"x-note", "hello"}};
  gw->user.on("FindTeam", both);
  auto r = gw->get("/v1/teams/t1", {{"authorization", "Bearer t"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no team");
  EXPECT_FALSE(r.has("content-type"));
  EXPECT_FALSE(r.has("x-note"));
}

// Settings are read per request: each case is a gateway of its own.
// A client that leaves while its sign-in waits on the provider ends that request at once, at
// either step, and the sign-in goes no further.
TEST_F(TokenIdp, AClientThatLeavesEndsTheProviderRequest) {
  const std::string hung = "/api/user";
  for (const std::string& step : {std::string("/login/oauth/access_token"), hung}) {
    provider->on(step, ProviderReply{200, step == hung ? user_json("1", "null", "null") : kGithubToken, 0ms, true});
    const size_t abandoned = provider->abandoned();
    {
      HttpClient client(gw->port);
      const std::string body = sign_in_body("abc", "gh-client");
      client.send_raw("POST /v1/tokenAuth HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
      auto until = std::chrono::steady_clock::now() + 5s;
      auto waiting = [&] {
        auto reqs = provider->requests();
        return !reqs.empty() && reqs.back().path() == step;
      };
      while (!waiting() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(waiting()) << step;
    }  // the client closes its socket here
    auto until = std::chrono::steady_clock::now() + 5s;
    while (provider->abandoned() == abandoned && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(provider->abandoned(), abandoned + 1) << step;
    EXPECT_TRUE(gw->store.calls_but_noop().empty()) << step;
    script_provider(user_json("4242", "\"Jane Doe\"", "\"jane@example.com\""));
  }
}

TEST(TokenIdpSettings, ProviderChoiceAndSettings) {
  FakeProvider provider;
  provider.on("/login/oauth/access_token", ProviderReply::json(kGithubToken));
  provider.on("/api/user", ProviderReply::json(user_json("1", "\"a\"", "\"a@b\"")));
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;  // nullopt: unset
    std::string client_id;
    int status;
    std::string body;
    std::string log_line;  // "" for no ERROR line at all
    bool reaches_provider;
  };
  const std::string gh_prefix = "ERROR tarvex_rest_server_new::v1::tokens::github] ";
  const std::string gl_prefix = "ERROR tarvex_rest_server_new::v1::tokens::gitlab] ";
  const std::vector<Case> cases = {
      {"no client ids",
       {{"GITHUB_CLIENT_ID", std::nullopt}, {"GITLAB_CLIENT_ID", std::nullopt}},
       "gh-client",
       400,
       "Unsupported IdP",
       "",
       false},
      {"client id in another case", {}, "GH-CLIENT", 400, "Unsupported IdP", "", false},
      {"GitHub first when both match",
       {{"GITLAB_CLIENT_ID", "gh-client"}, {"GITLAB_CLIENT_SECRET", std::nullopt}},
       "gh-client",
       500,
       "",
       "",
       true},
      {"empty client id matches an empty setting", {{"GITHUB_CLIENT_ID", ""}}, "", 500, "", "", true},
      {"GitHub secret missing",
       {{"GITHUB_CLIENT_SECRET", std::nullopt}},
       "gh-client",
       500,
       "environment variable not found",
       gh_prefix + "Client is attempting a GitHub IdP login, but GITHUB_CLIENT_SECRET is not configured\n",
       false},
      {"GitHub secret not unicode",
       {{"GITHUB_CLIENT_SECRET", "s\xFF"}},
       "gh-client",
       500,
       "environment variable was not valid unicode",
       gh_prefix + "Client is attempting a GitHub IdP login, but GITHUB_CLIENT_SECRET is not configured\n",
       false},
      {"GitHub redirect missing",
       {{"GITHUB_REDIRECT_URL", std::nullopt}},
       "gh-client",
       500,
       "environment variable not found",
       gh_prefix + "Client is attempting a GitHub IdP login, but GITHUB_REDIRECT_URL is not configured\n",
       false},
      {"GitLab redirect missing",
       {{"GITLAB_REDIRECT_URL", std::nullopt}},
       "gl-client",
       500,
       "environment variable not found",
       gl_prefix + "Client is attempting a GitLab IdP login, but GITLAB_REDIRECT_URL is not configured\n",
       false},
      {"redirect with a bad port",
       {{"GITHUB_REDIRECT_URL", "https://console.example:99999/cb"}},
       "gh-client",
       500,
       "invalid port number",
       "",
       false},
      {"redirect without a host", {{"GITLAB_REDIRECT_URL", "HTTP://"}}, "gl-client", 500, "empty host", "", false},
      {"GitLab base with a bad port",
       {{"GITLAB_BASE_URL", "https://gitlab.example:99999/"}},
       "gl-client",
       500,
       "invalid port number",
       "",
       false},
      {"GitHub API base with a blank",
       {{"GITHUB_API_URL", "https://api.git hub.com"}},
       "gh-client",
       500,
       "invalid domain character",
       "",
       false},
      {"GitLab base in the clear",
       {{"GITLAB_BASE_URL", "http://127.0.0.1:1"}},
       "gl-client",
       500,
       "identity provider endpoints must use https",
       "",
       false},
  };
  for (const auto& c : cases) {
    auto env = idp_env(provider);
    for (auto& [k, v] : c.env) {
      if (v)
        env[k] = *v;
      else
        env.erase(k);
    }
    Gateway gw(env);
    size_t seen = provider.requests().size();
    size_t mark = gw.process->err().size();
    auto r = gw.request("POST", "/v1/tokenAuth", {{"content-type", "application/json"}},
                        R"({"code":"abc","client_id":")" + c.client_id + "\"}");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_FALSE(r.has("content-type")) << c.name;
    EXPECT_EQ(provider.requests().size() > seen, c.reaches_provider) << c.name;
    std::string log = log_since(gw, mark);
    if (c.log_line.empty()) {
      EXPECT_EQ(log.find("ERROR"), std::string::npos) << c.name << log;
    } else {
      EXPECT_NE(log.find(c.log_line), std::string::npos) << c.name << log;
    }
    EXPECT_EQ(log.find("s\xFF"), std::string::npos);
    EXPECT_EQ(log.find("secret-value"), std::string::npos) << c.name;
    if (!c.reaches_provider) {
      EXPECT_EQ(methods(gw.store.calls()), (std::vector<std::string>{"Noop"})) << c.name;
    }
  }
}

TEST(TokenIdpSettings, RedirectUrlOutsideHttpIsTakenAsItIs) {
  FakeProvider provider;
  provider.on("/login/oauth/access_token", ProviderReply::json(R"({"error":"bad_verification_code"})"));
  auto env = idp_env(provider);
  env["GITHUB_REDIRECT_URL"] = "myapp:/callback?x= y";
  Gateway gw(env);
  auto r = gw.request("POST", "/v1/tokenAuth", {{"content-type", "application/json"}},
                      R"({"code":"abc","client_id":"gh-client"})");
  EXPECT_EQ(r.status, 500);
  ASSERT_EQ(provider.requests().size(), 1u);
  EXPECT_EQ(provider.requests()[0].form().at("redirect_uri"), "myapp:/callback?x= y");
}

TEST(TokenIdpTransport, CertificatesAreVerified) {
  struct Case {
    std::string name;
    std::string names;  // of the provider's certificate
    bool trust_test_ca;
  };
  for (const auto& c : std::vector<Case>{{"unknown authority", "IP:127.0.0.1", false},
                                         {"certificate for another host", "DNS:other.example", true}}) {
    FakeProvider provider(c.names);
    provider.on("/login/oauth/access_token", ProviderReply::json(kGithubToken));
    auto env = idp_env(provider);
    if (!c.trust_test_ca) env.erase("SSL_CERT_FILE");
    Gateway gw(env);
    auto r = gw.request("POST", "/v1/tokenAuth", {{"content-type", "application/json"}},
                        R"({"code":"abc","client_id":"gh-client"})");
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_EQ(r.body, "") << c.name;
    EXPECT_TRUE(provider.requests().empty()) << c.name << ": the request went out";
    EXPECT_EQ(methods(gw.store.calls()), (std::vector<std::string>{"Noop"})) << c.name;
  }
}

TEST(TokenIdpTransport, TimeLimits) {
  struct Case {
    std::string name;
    std::chrono::seconds at_least, below;
  };
  FakeProvider hanging;
  hanging.on("/login/oauth/access_token", ProviderReply{200, kGithubToken, 0ms, true});
  StalledListener stalled;
  for (const auto& c : std::vector<Case>{{"connect", 5s, 9s}, {"request", 30s, 36s}}) {
    auto env = idp_env(hanging);
    if (c.name == "connect") env["GITHUB_OAUTH_URL"] = "https://127.0.0.1:" + std::to_string(stalled.port());
    Gateway gw(env);
    const std::string body = R"({"code":"abc","client_id":"gh-client"})";
    HttpClient client(gw.port);
    auto start = std::chrono::steady_clock::now();
    client.send_raw("POST /v1/tokenAuth HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
    auto answer = client.read_response(60s);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(answer) << c.name;
    const HttpResponse& r = *answer;
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_EQ(r.body, "") << c.name;
    EXPECT_GE(took, c.at_least - 100ms) << c.name;
    EXPECT_LT(took, c.below) << c.name;
    EXPECT_EQ(methods(gw.store.calls()), (std::vector<std::string>{"Noop"})) << c.name;
  }
}

}  // namespace
}  // namespace tarvex::testing
