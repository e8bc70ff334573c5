// The confirm-email and accept-invite links, and the redirect to the console's registration page.
#include <gtest/gtest.h>

#include "support/gateway.hpp"
#include "tarvex/user/v1/accounts_rpc.pb.h"
#include "tarvex/user/v1/teams_rpc.pb.h"

namespace tarvex::testing {
namespace {

namespace uv1 = tarvex::user::v1;

// Builds a reply whose only set field is suggest_redirect_to_registration, which turns the
// accept-invite answer from JSON into a 302 to the console's registration page.
Reply suggest_registration() {
  uv1::AfterAcceptInviteResponse r;
  r.set_suggest_redirect_to_registration(true);
  return Reply::message(r);
}

// Copies the user service's recorded calls but skips every method ending in "/Noop", so the counts
// below see only calls that a request caused; one accept-invite GET gives a size of 1.
std::vector<RecordedCall> user_calls(const Gateway& gw) {
  std::vector<RecordedCall> out;
  for (auto& c : gw.user.calls())
    if (!c.method.ends_with("/Noop")) out.push_back(c);
  return out;
}

// The console address is read per request, but from the gateway's own environment: each
// setting needs its own gateway.
TEST(AccountsActions, RedirectFollowsTheConsoleAddress) {
  // console is the CONSOLE_URL value, with nullopt meaning the variable is absent rather than
  // empty. location_or_body is the expected Location header when status is 302, and the expected
  // body otherwise.
  struct Case {
    std::optional<std::string> console;
    int status;
    std::string location_or_body;
  };
  // From the address the redirect keeps only the scheme, userinfo, host and a non-default port,
  // all normalized: lower case, ":443" dropped on https, IPv6 compressed to "[::1]", a Unicode
  // host turned into punycode, outer whitespace trimmed. Path, query and fragment are replaced by
  // /register?invite=<id>. An address that does not parse answers 400 with the parser's message. A
  // missing or non-UTF-8 variable answers 503.
  const std::vector<Case> cases = {
      {"https://console.example.com/app/?x=1#frag", 302, "https://console.example.com/register?invite=inv-1"},
      {"https://console.example.com", 302, "https://console.example.com/register?invite=inv-1"},
      {"https://console.example.com/", 302, "https://console.example.com/register?invite=inv-1"},
      {"https://console.example.com/app/", 302, "https://console.example.com/register?invite=inv-1"},
      {"HTTPS://Console.Example.COM:443/app", 302, "https://console.example.com/register?invite=inv-1"},
      {"http://console.example.com:8080/app?y#z", 302, "http://console.example.com:8080/register?invite=inv-1"},
      {"http://u:p@10.0.0.1:80", 302, "http://u:p@10.0.0.1/register?invite=inv-1"},
      {"http://[0:0::1]:3000/x", 302, "http://[::1]:3000/register?invite=inv-1"},
      {"  http://B\xC3\xBC" "cher.example/\t", 302, "http://xn--bcher-kva.example/register?invite=inv-1"},
      {"console.example.com", 400, "relative URL without a base"},
      {"", 400, "relative URL without a base"},
      {"mailto:admin@example.com", 400, "relative URL with a cannot-be-a-base base"},
      {"http://", 400, "empty host"},
      {"http://console:99999", 400, "invalid port number"},
      {"http://[::1", 400, "invalid IPv6 address"},
      {"http://1.2.3.256", 400, "invalid IPv4 address"},
      {"http://a b", 400, "invalid domain character"},
      {std::nullopt, 503, "environment variable not found"},
      {"http://a\xFF\"b'c\\\x01", 503, "environment variable was not valid unicode: \"http://a\\xFF\\\"b\\'c\\\\\\u{1}\""},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env;
    // Setting nothing leaves CONSOLE_URL out of the environment, which is a different case from
    // the "" row.
    if (c.console) env["CONSOLE_URL"] = *c.console;
    Gateway gw(env);
    gw.user.always("AfterAcceptInvite", suggest_registration());
    auto r = gw.get("/v1/actionAcceptInvites/inv-1");
    // Labels each failure with the address under test, or "(unset)".
    const std::string what = c.console.value_or("(unset)");
    EXPECT_EQ(r.status, c.status) << what;
    // A redirect has an empty body. An error carries its message as the body and no Location.
    if (c.status == 302) {
      EXPECT_EQ(r.header("location"), c.location_or_body) << what;
      EXPECT_EQ(r.body, "") << what;
    } else {
      EXPECT_EQ(r.body, c.location_or_body) << what;
      EXPECT_FALSE(r.has("location")) << what;
    }
    // Neither kind of answer carries a content type.
    EXPECT_FALSE(r.has("content-type")) << what;
    // The hook has run whatever became of the redirect.
    auto calls = user_calls(gw);
    ASSERT_EQ(calls.size(), 1u) << what;
    // The path segment reaches the hook as the request id.
    EXPECT_EQ(calls[0].parsed<uv1::AfterAcceptInviteRequest>().id(), "inv-1");
  }
}

// One gateway is shared by every test in the suite. It is created once with a console address that
// has a path and a query, and deleted after the last test. SetUp clears the recorded calls because
// the gateway and its records outlive each test.
class AccountsActionLinks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gw = new Gateway(std::map<std::string, std::string>{{"CONSOLE_URL", "https://console.example.com/app?x=1"}}); }
  static void TearDownTestSuite() { delete gw; }
  void SetUp() override { gw->user.clear(); }
  static Gateway* gw;
};
Gateway* AccountsActionLinks::gw = nullptr;

TEST_F(AccountsActionLinks, IdsTravelDecodedAndComeBackEncodedOnlyInTheLocation) {
  struct Case {
    std::string path_id;  // as written in the request target
    std::string id;       // decoded: what the service and the JSON answers see
    std::string query;    // of the Location
    std::string json;     // the id as a JSON string
  };
  // Example: "x%20y+z" decodes to "x y+z", because '+' in a path stays literal. The Location query
  // then re-encodes it by form rules, space as '+' and '+' as "%2B", giving "invite=x+y%2Bz".
  // "%FF" is not UTF-8 and becomes U+FFFD, bytes EF BF BD. The CR LF row stays encoded inside the
  // one query value.
  const std::vector<Case> cases = {
      {"abc", "abc", "invite=abc", R"("abc")"},
      {"a%26b%3Dc%2Fd", "a&b=c/d", "invite=a%26b%3Dc%2Fd", R"("a&b=c/d")"},
      {"x%20y+z", "x y+z", "invite=x+y%2Bz", R"("x y+z")"},
      {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9", "invite=%C3%A9t%C3%A9", "\"\xC3\xA9t\xC3\xA9\""},
      {"a%23b%3Fc", "a#b?c", "invite=a%23b%3Fc", R"("a#b?c")"},
      {"a%0D%0ALocation:%20evil", "a\r\nLocation: evil", "invite=a%0D%0ALocation%3A+evil", R"("a\r\nLocation: evil")"},
      {"%FF", "\xEF\xBF\xBD", "invite=%EF%BF%BD", "\"\xEF\xBF\xBD\""},
      {"*-._~%22%25", "*-._~\"%", "invite=*-._%7E%22%25", R"("*-._~\"%")"},
  };
  for (const Case& c : cases) {
    // Cleared per case so that exactly this case's three calls are counted.
    gw->user.clear();
    gw->user.always("AfterAcceptInvite", suggest_registration());
    auto r = gw->get("/v1/actionAcceptInvites/" + c.path_id);
    EXPECT_EQ(r.status, 302) << c.path_id;
    EXPECT_EQ(r.header("location"), "https://console.example.com/register?" + c.query) << c.path_id;
    // Counting Location headers by name shows that the decoded CR LF did not produce a second
    // header.
    int locations = 0;
    for (auto& [name, value] : r.headers) locations += name == "location";
    EXPECT_EQ(locations, 1) << c.path_id;

    // Empty bytes read as a response with no suggestion, so the same route now answers 200 JSON
    // carrying the decoded id.
    gw->user.always("AfterAcceptInvite", Reply::bytes(""));
    r = gw->get("/v1/actionAcceptInvites/" + c.path_id);
    EXPECT_EQ(r.status, 200) << c.path_id;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, "{\"actionAcceptInvite\":{\"id\":" + c.json + "}}") << c.path_id;

    r = gw->get("/v1/actionConfirmEmails/" + c.path_id);
    EXPECT_EQ(r.status, 200) << c.path_id;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, "{\"actionConfirmEmail\":{\"id\":" + c.json + "}}") << c.path_id;

    auto calls = user_calls(*gw);
    // In request order: two accept-invite hooks, then the confirm-email hook, all given the
    // decoded id.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].parsed<uv1::AfterAcceptInviteRequest>().id(), c.id);
    EXPECT_EQ(calls[1].parsed<uv1::AfterAcceptInviteRequest>().id(), c.id);
    EXPECT_EQ(calls[2].method, "/tarvex.user.v1.User/AfterConfirmEmail");
    EXPECT_EQ(calls[2].parsed<uv1::AfterConfirmEmailRequest>().id(), c.id);
  }
}

// A NOT_FOUND from the hook answers 404, with the status message as a plain body and no content
// type. PERMISSION_DENIED answers 403. Each route is requested twice, first with a bearer header
// and then without one.
TEST_F(AccountsActionLinks, HookFailuresAndEntryLines) {
  // The log belongs to the shared gateway, so the count starts from the lines that existed before
  // this test.
  size_t mark = gw->process->lines().size();
  for (const char* route : {"/v1/actionAcceptInvites/i%201", "/v1/actionConfirmEmails/i%201"}) {
    gw->user.clear();
    gw->user.always("AfterAcceptInvite", Reply::error(grpc::StatusCode::NOT_FOUND, "no such invite"));
    gw->user.always("AfterConfirmEmail", Reply::error(grpc::StatusCode::NOT_FOUND, "no such invite"));
    auto r = gw->get(route, {{"authorization", "Bearer t"}});
    EXPECT_EQ(r.status, 404) << route;
    EXPECT_EQ(r.body, "no such invite");
    EXPECT_FALSE(r.has("content-type"));
    gw->user.always("AfterAcceptInvite", Reply::error(grpc::StatusCode::PERMISSION_DENIED, "expired"));
    gw->user.always("AfterConfirmEmail", Reply::error(grpc::StatusCode::PERMISSION_DENIED, "expired"));
    EXPECT_EQ(gw->get(route).status, 403) << route;
  }
  auto lines = gw->process->lines();
  // Counts the lines from the mark onward that end with want.
  auto count = [&](const std::string& want) {
    int n = 0;
    for (size_t i = mark; i < lines.size(); ++i) n += lines[i].ends_with(want);
    return n;
  };
  // One trace line per request, showing the decoded id "i 1". The line appears even when the hook
  // fails, and with or without authorization.
  EXPECT_EQ(count("TRACE tarvex_rest_server_new::v1::action_accept_invites] get(i 1)"), 2);
  EXPECT_EQ(count("TRACE tarvex_rest_server_new::v1::action_confirm_emails] get(i 1)"), 2);
}

// Without a suggestion the console address is never looked at, so its absence changes nothing.
TEST(AccountsActions, NoSuggestionNeedsNoConsole) {
  // No CONSOLE_URL is passed here, unlike the tests above, yet a false suggestion still answers
  // 200 with the id.
  Gateway gw;
  uv1::AfterAcceptInviteResponse no;
  no.set_suggest_redirect_to_registration(false);
  gw.user.always("AfterAcceptInvite", Reply::message(no));
  auto r = gw.get("/v1/actionAcceptInvites/i1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"actionAcceptInvite":{"id":"i1"}})");
}

}  // namespace
}  // namespace tarvex::testing
