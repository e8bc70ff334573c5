// POST /v1/tokenAuth: the grant choice, the password grant and token issue, through the
// binary with a scripted Store.
#include <gtest/gtest.h>

#include "support/gateway.hpp"
#include "support/token_checks.hpp"
#include "tarvex/store/v1/store.pb.h"

namespace tarvex::testing {
namespace {

namespace store = tarvex::store::v1;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The JWT signing key given to the shared gateway as JWT_SECRET. It carries non-ASCII bytes so
// that key handling is exercised past plain ASCII. decode_token checks signatures against this
// exact string, and the issue test checks that it never appears in the log.
const std::string kSecret = "pw-test-secret \xC3\xA9";
// Default headers for post(). Without this content type a body is refused as plain text before the
// handler runs, as the text/plain case in RefusedBodiesNeverReachTheHandler shows.
const Headers kJson = {{"content-type", "application/json"}};

// Builds the reply the scripted Store gives for FindAccounts, keeping the given order. An empty
// list models an unknown user. Order matters because the handler compares only the first account's
// hash.
store::FindAccountsResponse accounts_reply(std::initializer_list<store::Account> accounts) {
  store::FindAccountsResponse r;
  for (auto& a : accounts) *r.add_accounts() = a;
  return r;
}

// Every account is named "alice", which the expected log lines ("username=alice") rely on.
// confirmed defaults to true, so a right password reaches token issue unless a case passes false.
store::Account account(const std::string& id, const std::string& hash, bool confirmed = true) {
  store::Account a;
  a.set_id(id);
  a.set_username("alice");
  a.set_email_confirmed(confirmed);
  a.set_hashed_password(hash);
  return a;
}

// One gateway process serves every test in the suite. SetUp wipes the scripted replies and
// recorded calls of both the Store and the user service, so each test scripts its own. Loops
// inside a test clear the Store again per case, because recorded calls accumulate.
class TokenAuth : public ::testing::Test {
 protected:
  // The gateway is started once with kSecret and owned through the static pointer.
  // TearDownTestSuite deletes it.
  static void SetUpTestSuite() { gw = new Gateway({{"JWT_SECRET", kSecret}}); }
  static void TearDownTestSuite() { delete gw; }
  void SetUp() override {
    gw->store.clear();
    gw->user.clear();
  }
  // Always targets /v1/tokenAuth. Pass other headers only to test content-type handling.
  static HttpResponse post(const std::string& body, const Headers& h = kJson) {
    return gw->request("POST", "/v1/tokenAuth", h, body);
  }
  static Gateway* gw;
};
// Stays null until SetUpTestSuite runs, so no test may use gw outside the fixture.
Gateway* TokenAuth::gw = nullptr;

// The grant is picked from which members are present and non-null. Neither a code without a client
// id nor a user name without a password is a grant, and both get a bare 400. An unknown IdP is
// refused before any Store call.
TEST_F(TokenAuth, GrantIsChosenByTheMembersPresent) {
  // The reply set with always() keeps answering after the clear() made at each case. The cases
  // that expect login_failed depend on this, since FindAccounts must still return no accounts.
  gw->store.always("FindAccounts", Reply::message(accounts_reply({})));
  struct Case {
    std::string body;
    int status;
    std::string answer;
    std::vector<std::string> store_calls;
  };
  // The answer for a user the Store does not find. Its error code differs from the server_error
  // given for a wrong password, though the description is the same.
  const std::string login_failed = R"({"error":"invalid_client_id","error_description":"Login failed"})";
  // A worked trace: {"username":"","password":""} counts as present and reaches FindAccounts,
  // while {"username":null,...} counts as absent and makes no Store call. The four-element array
  // fills the fields by position. Unknown members such as "other" are ignored.
  const std::vector<Case> cases = {
      {"{}", 400, "", {}},
      {R"({"username":"alice"})", 400, "", {}},
      {R"({"password":"pw"})", 400, "", {}},
      {R"({"code":"c"})", 400, "", {}},
      {R"({"client_id":"c"})", 400, "", {}},
      {R"({"username":null,"password":"pw"})", 400, "", {}},
      // A code with a client id wins over a user name with a password.
      {R"({"code":"c","client_id":"nobody","username":"alice","password":"pw"})", 400, "Unsupported IdP", {}},
      {R"({"username":"","password":""})", 400, login_failed, {"FindAccounts"}},
      {R"(["c",null,"pw","alice"])", 400, login_failed, {"FindAccounts"}},
      {R"({"username":"alice","password":"pw","other":[{"deep":1}]})", 400, login_failed, {"FindAccounts"}},
  };
  // Each case checks the status, the exact body, and that no content-type header is sent even when
  // the body is JSON. It also checks the exact sequence of Store methods called.
  for (const auto& c : cases) {
    gw->store.clear();
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
    EXPECT_FALSE(r.has("content-type")) << c.body;
    EXPECT_EQ(methods(gw->store.calls()), c.store_calls) << c.body;
  }
  // The user name goes to the Store as it came.
  gw->store.clear();
  // The padded, capitalised name must reach the Store untouched, with no trimming or case folding.
  // The lookup filters by username alone, with no email filter and no field mask.
  post(R"({"username":" Alice ","password":"pw"})");
  ASSERT_EQ(gw->store.calls().size(), 1u);
  auto req = gw->store.calls()[0].parsed<store::FindAccountsRequest>();
  EXPECT_TRUE(req.filter().has_username());
  EXPECT_EQ(req.filter().username(), " Alice ");
  EXPECT_FALSE(req.filter().has_email());
  EXPECT_FALSE(req.has_field_mask());
  // The password grant never calls the user service.
  EXPECT_TRUE(gw->user.calls().empty());
}

// Bodies that fail JSON decoding, or that come with another content type, are answered as plain
// text before the handler starts. The messages give a line and column. For example, in {"code":1}
// the integer ends at column 9.
TEST_F(TokenAuth, RefusedBodiesNeverReachTheHandler) {
  struct Case {
    std::string body;
    Headers headers;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"code":1})", kJson, 400,
       "Json deserialize error: invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"username":"a","username":"b"})", kJson, 400,
       "Json deserialize error: duplicate field `username` at line 1 column 26"},
      {R"([null,null])", kJson, 400,
       "Json deserialize error: invalid length 2, expected struct JsonOAuthParams with 4 elements at line 1 column 11"},
      {R"([null,null,null,null,null])", kJson, 400, "Json deserialize error: trailing characters at line 1 column 22"},
      {R"("x")", kJson, 400,
       "Json deserialize error: invalid type: string \"x\", expected struct JsonOAuthParams at line 1 column 3"},
      {R"({"username":"a")", kJson, 400, "Json deserialize error: EOF while parsing an object at line 1 column 15"},
      {R"({"username":"a","password":"b"})", {{"content-type", "text/plain"}}, 400, "Content type error"},
  };
  // mark is the current length of the process's stderr. log_since reads only what was written
  // after it, so earlier tests' lines cannot satisfy or break these checks.
  size_t mark = gw->process->err().size();
  for (const auto& c : cases) {
    auto r = post(c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
    // Refused bodies carry text/plain; charset=utf-8. Answers from the handler itself carry no
    // content type.
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.body;
  }
  EXPECT_TRUE(gw->store.calls().empty());
  // The create_token trace line is written on entry to the handler, so its absence shows that the
  // handler never ran.
  EXPECT_EQ(log_since(*gw, mark).find("create_token"), std::string::npos);
}

// Each case scripts one FindAccounts reply and posts {"username":"alice","password":...}. It then
// checks the answer, the Store calls and the log lines written since mark.
TEST_F(TokenAuth, PasswordGrantOutcomes) {
  // bcrypt_hash output starts with "$2b$04$". Checks below search the log for that prefix, and
  // other cases splice the hash at fixed offsets.
  const std::string hash = bcrypt_hash("correct horse");
  // 80 bytes is past bcrypt's 72-byte limit. long_hash lets cases show that only the first 72
  // bytes are compared.
  const std::string long_password(80, 'p');
  const std::string long_hash = bcrypt_hash(long_password);
  store::Account deleted = account("acc-del", hash);
  // Setting deleted_at at all marks the account deleted, even with a value of 0 seconds. It is
  // presence that counts, giving inactive_user.
  deleted.mutable_deleted_at()->set_seconds(0);
  struct Case {
    std::string name;
    store::FindAccountsResponse reply;
    std::string password;
    int status;
    // An empty answer on a 400 means the body must only start with the invalid bcrypt hash prefix,
    // as checked in the loop below.
    std::string answer;        // exact, unless empty
    std::string content_type;  // "" for none
    std::string log_line;      // a line that must be written, "" for none
    std::vector<std::string> calls;
  };
  // Used where the exact fault text after the prefix is not pinned, as for the DES-style hash.
  const std::string bad_hash = "invalid bcrypt hash: ";
  // Notable rules: the password is checked before confirmation, so an unconfirmed account with a
  // wrong password gets plain "Login failed". A hash that is not UTF-8 gets a plain-text error
  // rather than JSON. $2y$ is accepted. "72 p's + different" matches the hash of 80 p's.
  std::vector<Case> cases = {
      {"unknown user",
       accounts_reply({}),
       "pw-xyzzy",
       400,
       R"({"error":"invalid_client_id","error_description":"Login failed"})",
       "",
       "",
       {"FindAccounts"}},
      {"wrong password",
       accounts_reply({account("acc-1", hash)}),
       "wrong-pw-123",
       400,
       R"({"error":"server_error","error_description":"Login failed"})",
       "",
       "ERROR tarvex_rest_server_new::v1::tokens::create_token_for_password_grant] Invalid password presented "
       "username=alice",
       {"FindAccounts"}},
      {"empty hash, as a provider sign-in leaves it",
       accounts_reply({account("acc-1", "")}),
       "pw-xyzzy",
       400,
       R"({"error":"server_error","error_description":"invalid bcrypt hash: empty"})",
       "",
       "ERROR tarvex_rest_server_new::v1::tokens::create_token_for_password_grant] Failed validating password "
       "e=invalid bcrypt hash: empty",
       {"FindAccounts"}},
      {"old DES hash",
       accounts_reply({account("acc-1", "abJnggxhB/yWI")}),
       "pw-xyzzy",
       400,
       "",
       "",
       "Failed validating password e=" + bad_hash,
       {"FindAccounts"}},
      {"unknown scheme",
       accounts_reply({account("acc-1", "$6$" + hash.substr(3))}),
       "pw-xyzzy",
       400,
       R"({"error":"server_error","error_description":"invalid bcrypt hash: unknown prefix"})",
       "",
       "Failed validating password e=invalid bcrypt hash: unknown prefix",
       {"FindAccounts"}},
      {"bad cost",
       accounts_reply({account("acc-1", "$2b$99" + hash.substr(6))}),
       "pw-xyzzy",
       400,
       R"({"error":"server_error","error_description":"invalid bcrypt hash: invalid cost"})",
       "",
       "Failed validating password e=invalid bcrypt hash: invalid cost",
       {"FindAccounts"}},
      {"hash not utf-8",
       accounts_reply({account("acc-1", "$2b$\xC3(")}),
       "pw-xyzzy",
       400,
       "invalid utf-8 sequence of 1 bytes from index 4",
       "text/plain; charset=utf-8",
       "",
       {"FindAccounts"}},
      {"hash cut inside a character",
       accounts_reply({account("acc-1", "ab\xE2\x82")}),
       "pw-xyzzy",
       400,
       "incomplete utf-8 byte sequence from index 2",
       "text/plain; charset=utf-8",
       "",
       {"FindAccounts"}},
      {"unconfirmed, right password",
       accounts_reply({account("acc-1", hash, false)}),
       "correct horse",
       400,
       R"({"error":"authorization_pending","error_description":"This account has not yet confirmed its email address"})",
       "",
       "WARN  tarvex_rest_server_new::v1::tokens::create_token_for_password_grant] Email address not yet confirmed "
       "username=alice",
       {"FindAccounts"}},
      {"unconfirmed, wrong password: nothing about the confirmation",
       accounts_reply({account("acc-1", hash, false)}),
       "wrong-pw-123",
       400,
       R"({"error":"server_error","error_description":"Login failed"})",
       "",
       "Invalid password presented",
       {"FindAccounts"}},
      {"deleted account",
       accounts_reply({deleted}),
       "correct horse",
       400,
       R"({"error":"inactive_user","error_description":"No such user"})",
       "",
       "",
       {"FindAccounts"}},
      {"only the first account counts",
       accounts_reply({account("acc-1", bcrypt_hash("other")), account("acc-2", hash)}),
       "correct horse",
       400,
       R"({"error":"server_error","error_description":"Login failed"})",
       "",
       "Invalid password presented username=alice",
       {"FindAccounts"}},
      {"success",
       accounts_reply({account("acc-1", hash)}),
       "correct horse",
       200,
       "",
       "application/json",
       "",
       {"FindAccounts", "CreateTokens", "TrackActiveAccount"}},
      {"$2y$ hashes work too",
       accounts_reply({account("acc-1", "$2y$" + hash.substr(4))}),
       "correct horse",
       200,
       "",
       "application/json",
       "",
       {"FindAccounts", "CreateTokens", "TrackActiveAccount"}},
      {"only 72 bytes count",
       accounts_reply({account("acc-1", long_hash)}),
       std::string(72, 'p') + "different",
       200,
       "",
       "application/json",
       "",
       {"FindAccounts", "CreateTokens", "TrackActiveAccount"}},
  };
  // A NUL among the first 72 bytes counts like any other byte; past them, nothing does.
  const std::string wrong = R"({"error":"server_error","error_description":"Login failed"})";
  // Expected Store calls when the lookup succeeds but no token is issued.
  const std::vector<std::string> found = {"FindAccounts"};
  // Expected Store calls for a successful sign-in: lookup, token record, then activity tracking.
  const std::vector<std::string> signed_in = {"FindAccounts", "CreateTokens", "TrackActiveAccount"};
  cases.push_back({"the right password and a NUL", accounts_reply({account("acc-1", bcrypt_hash("pw-right"))}),
                   "pw-right\\u0000junk", 400, wrong, "", "Invalid password presented username=alice", found});
  // A leading NUL does not end the password, so it does not match the hash of the empty password.
  cases.push_back({"a NUL first, against the empty password's hash", accounts_reply({account("acc-1", bcrypt_hash(""))}),
                   "\\u0000anything", 400, wrong, "", "Invalid password presented username=alice", found});
  // 71 p's plus a NUL is exactly 72 bytes. The NUL is the last compared byte, so it does not match
  // the hash of 71 p's.
  cases.push_back({"a NUL as the 72nd byte", accounts_reply({account("acc-1", bcrypt_hash(std::string(71, 'p')))}),
                   std::string(71, 'p') + "\\u0000", 400, wrong, "", "Invalid password presented", found});
  // Here the NUL is byte 73 and is never compared. The first 72 bytes equal those of the 80 p's
  // behind long_hash, so sign-in succeeds.
  cases.push_back({"a NUL past 72 bytes", accounts_reply({account("acc-1", long_hash)}),
                   std::string(72, 'p') + "\\u0000junk", 200, "", "application/json", "", signed_in});
  // At any length: the library takes no phrase of 512 bytes or more.
  for (size_t n : std::initializer_list<size_t>{511, 512, 4096, 100000}) {
    // n bytes in total, whose first 72 are the right ones. For example, n=100000 still gets 200,
    // because the bytes after the 72nd are never compared.
    cases.push_back({"the right 72 bytes of " + std::to_string(n),
                     accounts_reply({account("acc-1", long_hash)}),
                     std::string(72, 'p') + std::string(n - 72, 'B'),
                     200,
                     "",
                     "application/json",
                     "",
                     {"FindAccounts", "CreateTokens", "TrackActiveAccount"}});
    // A wrong password of the same length must end in "Login failed", not in a hash or length
    // error.
    cases.push_back({"a wrong password of " + std::to_string(n),
                     accounts_reply({account("acc-1", long_hash)}),
                     std::string(n, 'B'),
                     400,
                     R"({"error":"server_error","error_description":"Login failed"})",
                     "",
                     "Invalid password presented username=alice",
                     {"FindAccounts"}});
  }
  for (const auto& c : cases) {
    gw->store.clear();
    // on() scripts the reply for this case only; it is set again after every clear().
    gw->store.on("FindAccounts", Reply::message(c.reply));
    size_t mark = gw->process->err().size();
    std::string body = R"({"username":"alice","password":")" + c.password + "\"}";
    auto r = post(body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // With no exact answer set, a 400 must at least name an invalid bcrypt hash. This covers the
    // DES-style hash, whose fault text is not pinned.
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.name;
    } else if (c.status == 400) {
      EXPECT_TRUE(r.body.starts_with(R"({"error":"server_error","error_description":"invalid bcrypt hash: )"))
          << c.name << r.body;
    }
    if (c.content_type.empty()) {
      EXPECT_FALSE(r.has("content-type")) << c.name;
    } else {
      EXPECT_EQ(r.header("content-type"), c.content_type) << c.name;
    }
    EXPECT_EQ(methods(gw->store.calls()), c.calls) << c.name;
    std::string log = log_since(*gw, mark);
    // Every case, failing or not, must log both trace lines. The entry trace shows the user name
    // quoted, and absent for code and client_id.
    EXPECT_NE(log.find("TRACE tarvex_rest_server_new::v1::tokens::create_token] create_token(code: absent, "
                       "client_id: absent, username: \"alice\")"),
              std::string::npos)
        << c.name << log;
    EXPECT_NE(log.find("TRACE tarvex_rest_server_new::v1::tokens::create_token_for_password_grant] "
                       "create_token_for_password_grant()"),
              std::string::npos)
        << c.name;
    // Unless the case expects a hash fault, none may be logged. This keeps a wrong password from
    // being reported as a bad hash.
    if (c.log_line.find("Failed validating") == std::string::npos) {
      EXPECT_EQ(log.find("Failed validating"), std::string::npos) << c.name << ": the hash was blamed";
    }
    if (!c.log_line.empty()) {
      EXPECT_NE(log.find(c.log_line), std::string::npos) << c.name << "\n" << log;
    } else {
      // Cases with no expected line, such as success, unknown user, deleted, and the UTF-8 faults,
      // must log nothing at ERROR or WARN.
      EXPECT_EQ(log.find("ERROR"), std::string::npos) << c.name << log;
      EXPECT_EQ(log.find("WARN"), std::string::npos) << c.name << log;
    }
    // The search uses the password as written in the body, so for the NUL cases it looks for the
    // escaped text.
    EXPECT_EQ(log.find(c.password), std::string::npos) << c.name << ": the password was logged";
    // No hash prefix may reach the log, and no "$2" fragment may reach the answer.
    EXPECT_EQ(log.find("$2b$04$"), std::string::npos) << c.name << ": the hash was logged";
    EXPECT_EQ(r.body.find("$2"), std::string::npos) << c.name << ": the hash was answered";
  }
}

TEST_F(TokenAuth, NoUserNameCanBreakALogLine) {
  const std::string hash = bcrypt_hash("pw");
  struct Case {
    // Each name is posted twice against an unconfirmed account: a wrong password gives the ERROR
    // line, and the right one gives the WARN line.
    std::string json;    // the user name as the body gives it
    std::string logged;  // as its log lines show it
    // raw holds the unescaped bytes that must not appear in the log. It is empty where nothing
    // needs escaping.
    std::string raw;     // what must not reach the log as it is
  };
  const std::vector<Case> cases = {
      {R"(x\u0085[2000-01-01T00:00:00Z INFO  tarvex_rest_server_new] FORGED\u009b2J)",
       R"(x\u{85}[2000-01-01T00:00:00Z INFO  tarvex_rest_server_new] FORGED\u{9b}2J)", "\xc2\x85"},
      {R"(a\u2028b\u2029c)", R"(a\u{2028}b\u{2029}c)", "\xe2\x80\xa8"},
      {R"(\u001b[31mred\u007f)", R"(\x1B[31mred\x7F)", "\x1b"},
      {R"(line\nbreak\r)", R"(line\nbreak\r)", "line\n"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93", ""},
  };
  for (const auto& c : cases) {
    // A wrong password, then the right one for an unconfirmed account: the ERROR and WARN lines.
    for (auto [password, line] : {std::pair{"wrong", "ERROR tarvex_rest_server_new::v1::tokens::"
                                                     "create_token_for_password_grant] Invalid password presented "},
                                  std::pair{"pw", "WARN  tarvex_rest_server_new::v1::tokens::"
                                                  "create_token_for_password_grant] Email address not yet confirmed "}}) {
      gw->store.clear();
      gw->store.on("FindAccounts", Reply::message(accounts_reply({account("acc-1", hash, false)})));
      size_t mark = gw->process->err().size();
      auto r = post(R"({"username":")" + c.json + R"(","password":")" + password + "\"}");
      EXPECT_EQ(r.status, 400) << c.json;
      std::string expected = std::string(line) + "username=" + c.logged + "\n";
      // The line may be written after the response arrives, hence the wait. The expected text ends
      // in a newline, which proves nothing else follows the escaped name on that line.
      ASSERT_TRUE(gw->process->wait_for(expected, std::chrono::seconds(5))) << c.json << "\n" << log_since(*gw, mark);
      std::string log = log_since(*gw, mark);
      if (!c.raw.empty()) {
        EXPECT_EQ(log.find(c.raw), std::string::npos) << c.json;
      }
    }
  }
}

// A successful sign-in returns a token and a refresh token, both HS256-signed with kSecret. The
// pair is recorded in the Store with its lifetimes, and the account is then marked active.
TEST_F(TokenAuth, IssuedPairIsSignedRecordedAndTracked) {
  gw->store.on("FindAccounts", Reply::message(accounts_reply({account("acc-1", bcrypt_hash("pw"))})));
  size_t mark = gw->process->err().size();
  // before and after bracket the request to whole seconds, so exp must equal one of them plus
  // 28800. For example, with before=1000 and after=1001, exp is 29800 or 29801.
  long long before = unix_now();
  auto r = post(R"({"username":"alice","password":"pw"})");
  long long after = unix_now();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  const std::string prefix = R"({"token":")";
  ASSERT_TRUE(r.body.starts_with(prefix)) << r.body;
  const std::string middle = R"(","refresh_token":")";
  auto mid = r.body.find(middle);
  ASSERT_NE(mid, std::string::npos);
  // The token is the text between the opening prefix and the refresh member.
  std::string token = r.body.substr(prefix.size(), mid - prefix.size());
  // The refresh token runs from after the middle part up to the closing quote and brace, the last
  // two characters.
  std::string refresh = r.body.substr(mid + middle.size(), r.body.size() - mid - middle.size() - 2);
  // Rebuilding the body from its parts proves the answer has exactly these two members and nothing
  // more.
  EXPECT_EQ(r.body, prefix + token + middle + refresh + "\"}");

  for (const std::string& t : {token, refresh}) {
    auto d = decode_token(t, kSecret);
    ASSERT_TRUE(d) << t;
    EXPECT_TRUE(d->signed_with_key) << t;
    EXPECT_EQ(d->header, R"({"typ":"JWT","alg":"HS256"})");
    bool in_window = false;
    for (long long s = before; s <= after; ++s)
      in_window |= d->claims == R"({"exp":)" + std::to_string(s + 28800) + R"(,"user":"acc-1"})";
    EXPECT_TRUE(in_window) << d->claims;
  }

  auto calls = gw->store.calls();
  ASSERT_EQ(methods(calls), (std::vector<std::string>{"FindAccounts", "CreateTokens", "TrackActiveAccount"}));
  auto create = calls[1].parsed<store::CreateTokensRequest>();
  EXPECT_EQ(create.token(), token);
  EXPECT_EQ(create.refresh_token(), refresh);
  ASSERT_TRUE(create.has_token_lifetime());
  EXPECT_EQ(create.token_lifetime().seconds(), 900);
  EXPECT_EQ(create.token_lifetime().nanos(), 0);
  EXPECT_EQ(create.refresh_token_lifetime().seconds(), 34560);
  EXPECT_EQ(calls[2].parsed<store::TrackActiveAccountRequest>().id(), "acc-1");
  // No Store call forwards an authorization header.
  for (auto& c : calls) EXPECT_FALSE(c.header("authorization")) << c.method;

  std::string log = log_since(*gw, mark);
  EXPECT_NE(
      log.find("TRACE tarvex_rest_server_new::v1::tokens::generate_and_store_tokens] generate_and_store_tokens()\n"),
      std::string::npos)
      << log;
  // Neither token, the signing key, nor the password in its quoted JSON form may appear in the
  // log.
  for (const std::string& secret : {token, refresh, kSecret, std::string("\"pw\"")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// A Store error is answered with its message as the body, with no content type and no ERROR line.
// The status comes from the gRPC code: UNAVAILABLE gives 503, NOT_FOUND 404 and ALREADY_EXISTS
// 500. Calls stop at the one that fails.
TEST_F(TokenAuth, StoreFailuresAnswerThroughTheStatusTable) {
  const auto found = Reply::message(accounts_reply({account("acc-1", bcrypt_hash("pw"))}));
  struct Case {
    std::string name;
    std::string failing;
    grpc::StatusCode code;
    int status;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"find", "FindAccounts", grpc::StatusCode::UNAVAILABLE, 503, {"FindAccounts"}},
      {"create tokens", "CreateTokens", grpc::StatusCode::UNAVAILABLE, 503, {"FindAccounts", "CreateTokens"}},
      {"track",
       "TrackActiveAccount",
       grpc::StatusCode::NOT_FOUND,
       404,
       {"FindAccounts", "CreateTokens", "TrackActiveAccount"}},
      {"already exists", "CreateTokens", grpc::StatusCode::ALREADY_EXISTS, 500, {"FindAccounts", "CreateTokens"}},
  };
  for (const auto& c : cases) {
    gw->store.clear();
    // The lookup must succeed for a later call to be reached, unless the lookup itself is the
    // failing call.
    if (c.failing != "FindAccounts") gw->store.on("FindAccounts", found);
    gw->store.on(c.failing, Reply::error(c.code, "store says \xC3\xA9 no"));
    size_t mark = gw->process->err().size();
    auto r = post(R"({"username":"alice","password":"pw"})");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, "store says \xC3\xA9 no") << c.name;
    EXPECT_FALSE(r.has("content-type")) << c.name;
    EXPECT_EQ(methods(gw->store.calls()), c.calls) << c.name;
    EXPECT_EQ(log_since(*gw, mark).find("ERROR"), std::string::npos) << c.name;
  }
}

// Each environment gets its own Gateway: no JWT_SECRET, an empty one, or one that is not valid
// unicode. Both issuing and refreshing must answer 503.
TEST(TokenAuthSecret, NoTokenIsSignedOrVerifiedWithoutAKey) {
  // Signed with the empty key: it must not pass for a token when the key is empty.
  const std::string empty_key_token = make_token(
      R"({"typ":"JWT","alg":"HS256"})", R"({"exp":)" + std::to_string(unix_now() + 100) + R"(,"user":"a"})", "");
  for (auto env : std::vector<std::map<std::string, std::string>>{{}, {{"JWT_SECRET", ""}}, {{"JWT_SECRET", "\xFF"}}}) {
    Gateway gw(env);
    // The || short-circuits, so operator[] never inserts a key into the empty map. An empty value
    // gives the same text as a missing one.
    std::string text = env.empty() || env["JWT_SECRET"].empty() ? "environment variable not found"
                                                                : "environment variable was not valid unicode";
    gw.store.always("FindAccounts", Reply::message(accounts_reply({account("acc-1", bcrypt_hash("pw"))})));
    auto r = gw.request("POST", "/v1/tokenAuth", kJson, R"({"username":"alice","password":"pw"})");
    // The lookup still happens and the 503 comes after it, because the key is needed only when
    // signing.
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, text);
    // A fresh Gateway's recorded calls begin with a Noop before the request's FindAccounts.
    EXPECT_EQ(methods(gw.store.calls()), (std::vector<std::string>{"Noop", "FindAccounts"}));

    // A token signed with the empty key must not be accepted. The refresh also ends in 503 and
    // adds no Store calls.
    r = gw.request("POST", "/v1/tokenRefresh", kJson, R"({"token":"","refresh_token":")" + empty_key_token + "\"}");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, text);
    EXPECT_EQ(methods(gw.store.calls()), (std::vector<std::string>{"Noop", "FindAccounts"}));
    // The invalid secret byte is never echoed to stderr.
    EXPECT_EQ(gw.process->err().find("\xFF"), std::string::npos);
  }
}

// Only a hash of the usual bcrypt shape is checked: libxcrypt would take a $2x$ one, and
// the right password with it.
TEST_F(TokenAuth, HashesOfAnotherShapeAreRefused) {
  const std::string hash = bcrypt_hash("pw");  // "$2b$04$" and 53 characters
  // The 53 characters after "$2b$04$": the 22-character salt, then the 31-character hash.
  const std::string tail = hash.substr(7);
  struct Case {
    std::string name;
    std::string hash;
    std::string fault;
  };
  // The accepted shape is $2b$ or $2y$, a two-digit cost from 04 to 31, a $, and 53 characters of
  // bcrypt's alphabet, 60 in all. The "$2$" and one-digit-cost cases are padded back to 60 so that
  // only the named fault applies.
  const std::vector<Case> cases = {
      {"$2x$, the old bug-compatible scheme", "$2x$04$" + tail, "unknown prefix"},
      {"$2$, the first scheme", "$2$04$" + tail + ".", "unknown prefix"},
      {"upper-case scheme letter", "$2B$04$" + tail, "unknown prefix"},
      {"cost below 4", "$2b$03$" + tail, "invalid cost"},
      {"cost above 31", "$2b$32$" + tail, "invalid cost"},
      {"a letter in the cost", "$2b$1a$" + tail, "invalid cost"},
      {"a one-digit cost", "$2b$4$" + tail + ".", "invalid cost"},
      {"no $ after the cost", "$2b$045" + tail, "invalid cost"},
      {"one character short", hash.substr(0, 59), "wrong length"},
      {"one character over", hash + ".", "wrong length"},
      {"a character outside bcrypt's alphabet", hash.substr(0, 40) + "+" + hash.substr(41), "invalid encoding"},
      {"a trailing space", hash.substr(0, 59) + " ", "invalid encoding"},
  };
  for (const auto& c : cases) {
    gw->store.clear();
    gw->store.on("FindAccounts", Reply::message(accounts_reply({account("acc-1", c.hash)})));
    size_t mark = gw->process->err().size();
    auto r = post(R"({"username":"alice","password":"pw"})");
    // The same text appears in the JSON answer and in the ERROR log line.
    const std::string fault = "invalid bcrypt hash: " + c.fault;
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, R"({"error":"server_error","error_description":")" + fault + "\"}") << c.name;
    EXPECT_FALSE(r.has("content-type")) << c.name;
    EXPECT_EQ(methods(gw->store.calls()), (std::vector<std::string>{"FindAccounts"})) << c.name;
    std::string log = log_since(*gw, mark);
    EXPECT_NE(log.find("ERROR tarvex_rest_server_new::v1::tokens::create_token_for_password_grant] Failed validating "
                       "password e=" + fault + "\n"),
              std::string::npos)
        << c.name << "\n" << log;
    // The salt part of the hash must not appear in the log.
    EXPECT_EQ(log.find(tail.substr(0, 22)), std::string::npos) << c.name << ": the hash was logged";
  }
}

}  // namespace
}  // namespace tarvex::testing
