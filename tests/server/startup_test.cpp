// Start-up through the real binary: flags, log filter, back-end checks, the port, signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "support/gateway.hpp"

namespace tarvex::testing {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> env_for(const FakeBackend& store, const FakeBackend& user, int port) {
  return {{"STORE_URL", store.url()}, {"USER_URL", user.url()}, {"PORT", std::to_string(port)}, {"JWT_SECRET", "k"}};
}

struct Refused {
  std::vector<std::string> args;
};

TEST(CommandLine, RefusesBadArgumentsBeforeAnyLogLine) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--debug=1"}, {"-d", "-d"}, {"--trace", "--trace"}, {"unknown"}, {"--nope"}, {"-x"}}) {
    Process p(TARVEX_SERVER_BIN, args, {{"STORE_URL", "http://127.0.0.1:1"}});
    EXPECT_EQ(p.wait_exit(), 1) << args[0];
    EXPECT_EQ(p.err().find("Failed connecting"), std::string::npos) << args[0];
    EXPECT_EQ(p.err().find("] "), std::string::npos) << "a log line was written for " << args[0];
  }
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
  for (const char* flag : {"-V", "--version"}) {
    Process p(TARVEX_SERVER_BIN, {flag}, {});
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(p.out(), "tarvex-rest-server-new 2.2.7\n");
  }
  for (const char* flag : {"-h", "--help"}) {
    Process p(TARVEX_SERVER_BIN, {flag}, {});
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_NE(p.out().find("tarvex-rest-server-new"), std::string::npos);
  }
}

TEST(Startup, LogsBothConnectionsThenListens) {
  FakeBackend store, user;
  int port = free_port();
  Process p(TARVEX_SERVER_BIN, {}, env_for(store, user, port));
  ASSERT_TRUE(p.wait_for("Listening on")) << p.err();
  auto lines = p.lines();
  ASSERT_EQ(lines.size(), 3u) << p.err();
  std::regex ts(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  tarvex_rest_server_new\] )");
  for (auto& l : lines) EXPECT_TRUE(std::regex_search(l, ts)) << l;
  EXPECT_NE(lines[0].find("] Connected to store service store_url=" + store.url()), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("] Connected to user service user_url=" + user.url()), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("] Listening on 0.0.0.0:" + std::to_string(port) + " for http"), std::string::npos);
  // Store first, then User, each with one Noop.
  ASSERT_EQ(store.calls().size(), 1u);
  EXPECT_EQ(store.calls()[0].method, "/tarvex.store.v1.Store/Noop");
  EXPECT_EQ(store.calls()[0].request, "");
  ASSERT_EQ(user.calls().size(), 1u);
  EXPECT_EQ(user.calls()[0].method, "/tarvex.user.v1.User/Noop");
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0);
}

// Without a usable signing key the process still serves, but says once why sign-ins fail.
TEST(Startup, WarnsOnceWithoutASigningKey) {
  FakeBackend store, user;
  for (const char* key : {"unset", "", "\xff"}) {
    int port = free_port();
    auto env = env_for(store, user, port);
    if (std::string(key) == "unset")
      env.erase("JWT_SECRET");
    else
      env["JWT_SECRET"] = key;
    Process p(TARVEX_SERVER_BIN, {}, env);
    ASSERT_TRUE(p.wait_for("Listening on")) << p.err();
    auto lines = p.lines();
    ASSERT_EQ(lines.size(), 4u) << p.err();
    EXPECT_NE(lines[2].find(" WARN  tarvex_rest_server_new] JWT_SECRET is unset, empty or not UTF-8: every sign-in and "
                            "token refresh is answered 503"),
              std::string::npos)
        << lines[2];
    HttpClient c(port);
    auto r = c.request("POST", "/v1/tokenRefresh", {{"content-type", "application/json"}},
                       R"({"token":"t","refresh_token":"r"})");
    EXPECT_EQ(r.status, 503) << key;
    EXPECT_EQ(r.body, *key == '\xff' ? "environment variable was not valid unicode" : "environment variable not found")
        << key;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
  }
}

TEST(Startup, FilterComesFromTheFlagsOnly) {
  FakeBackend store, user;
  struct Case {
    std::vector<std::string> args;
    bool trace_lines;
    bool timestamps;
  };
  for (const Case& c : std::vector<Case>{{{"-d", "-t"}, true, true}, {{"-s"}, false, false}, {{}, false, true}}) {
    int port = free_port();
    auto env = env_for(store, user, port);
    env["TARVEX_LOG"] = "trace";  // set from outside: must not take effect
    Process p(TARVEX_SERVER_BIN, c.args, env);
    ASSERT_TRUE(p.wait_for("Listening on")) << p.err();
    http_request(port, "GET", "/v1/info");
    bool got_trace = p.wait_for("TRACE tarvex_rest_server_new::v1::info] get()", 1s);
    EXPECT_EQ(got_trace, c.trace_lines);
    EXPECT_EQ(p.lines()[0].starts_with("[INFO  tarvex_rest_server_new] "), !c.timestamps) << p.lines()[0];
    p.signal(SIGINT);
    EXPECT_EQ(p.wait_exit(), 0);
  }
}

TEST(Startup, BackEndFailures) {
  FakeBackend up;
  FakeBackend failing;
  failing.always("Noop", Reply::error(grpc::StatusCode::INTERNAL, "nope"));
  int closed = free_port();  // nothing listens there
  std::string down = "http://127.0.0.1:" + std::to_string(closed);
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> expect;      // substrings, in order
    std::vector<std::string> not_expect;
  };
  std::vector<Case> cases = {
      {"store url empty", {{"STORE_URL", ""}}, {"Error: "}, {"ERROR", "Connected"}},
      {"store url not a uri", {{"STORE_URL", "not a uri"}}, {"Error: "}, {"ERROR"}},
      {"store url without host", {{"STORE_URL", "http://:3001"}}, {"Error: "}, {"ERROR"}},
      {"store down", {{"STORE_URL", down}, {"USER_URL", up.url()}},
       {"ERROR tarvex_rest_server_new] Failed connecting to store service", "Error: "}, {"user service"}},
      {"store noop fails", {{"STORE_URL", failing.url()}, {"USER_URL", up.url()}}, {"Error: "}, {"ERROR", "Connected"}},
      {"user down", {{"STORE_URL", up.url()}, {"USER_URL", down}},
       {"Connected to store service", "ERROR tarvex_rest_server_new] Failed connecting to user service", "Error: "},
       {"Listening"}},
      {"user noop fails", {{"STORE_URL", up.url()}, {"USER_URL", failing.url()}},
       {"Connected to store service", "Error: "}, {"ERROR", "Connected to user", "Listening"}},
  };
  for (auto& c : cases) {
    Process p(TARVEX_SERVER_BIN, {}, c.env);
    EXPECT_EQ(p.wait_exit(), 1) << c.name;
    std::string err = p.err();
    size_t at = 0;
    for (auto& e : c.expect) {
      size_t f = err.find(e, at);
      EXPECT_NE(f, std::string::npos) << c.name << ": missing " << e << " in\n" << err;
      if (f != std::string::npos) at = f;
    }
    for (auto& e : c.not_expect) EXPECT_EQ(err.find(e), std::string::npos) << c.name << ": unexpected " << e;
  }
  // The failing store was never followed by a User check.
  for (auto& call : up.calls()) EXPECT_NE(call.method, "/tarvex.user.v1.User/Noop");
}

TEST(Startup, TheErrorLineKeepsOutsideTextOnItsOneLine) {
  const std::string forged = "\n[2000-01-01T00:00:00Z INFO  tarvex_rest_server_new] FORGED";
  FakeBackend up;
  FakeBackend failing;
  failing.always("Noop", Reply::error(grpc::StatusCode::INTERNAL,
                                      "no \"store\"" + forged + "\x1b[2J\xc2\x85\xe2\x80\xa8\x9b\\"));
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string line;  // the whole last line
  };
  const std::vector<Case> cases = {
      {"a back end's message",
       {{"STORE_URL", failing.url()}, {"USER_URL", up.url()}},
       R"(Error: status: 13, message: "no \"store\"\n[2000-01-01T00:00:00Z INFO  tarvex_rest_server_new] FORGED)"
       R"(\u{1b}[2J\u{85}\u{2028}\x9B\\")"},
      {"a file name",
       {{"SSL_CERT_FILE", "/nonexistent" + forged + "\x1b[2J"}},
       R"(Error: no native root CA certificates found in /nonexistent\n[2000-01-01T00:00:00Z INFO  )"
       R"(tarvex_rest_server_new] FORGED\x1B[2J)"},
      {"a port",
       {{"STORE_URL", up.url()}, {"USER_URL", up.url()}, {"PORT", "80" + forged + "\xe2\x80\xa9"}},
       R"(Error: invalid socket address syntax: 0.0.0.0:80\n[2000-01-01T00:00:00Z INFO  tarvex_rest_server_new] FORGED)"
       R"(\u{2029})"},
  };
  for (const auto& c : cases) {
    Process p(TARVEX_SERVER_BIN, {}, c.env);
    EXPECT_EQ(p.wait_exit(), 1) << c.name;
    const std::string err = p.err();
    ASSERT_FALSE(p.lines().empty()) << c.name;
    EXPECT_EQ(p.lines().back(), c.line) << c.name;
    EXPECT_EQ(err.find("\n[2000"), std::string::npos) << c.name << err;
    for (const char* raw : {"\x1b", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9", "\x9b"})
      EXPECT_EQ(err.find(raw), std::string::npos) << c.name << err;
  }
}

TEST(Startup, PortText) {
  FakeBackend store, user;
  for (const char* bad : {"abc", "", "65536", "-1", " 80"}) {
    auto env = env_for(store, user, 0);
    env["PORT"] = bad;
    Process p(TARVEX_SERVER_BIN, {}, env);
    EXPECT_EQ(p.wait_exit(), 1) << bad;
    EXPECT_NE(p.err().find("Connected to user service"), std::string::npos);
    EXPECT_NE(p.err().find("Error: "), std::string::npos);
  }
  int port = free_port();
  auto env = env_for(store, user, port);
  env["PORT"] = "0" + std::to_string(port);  // leading zero
  Process p(TARVEX_SERVER_BIN, {}, env);
  ASSERT_TRUE(p.wait_for("Listening on 0.0.0.0:" + std::to_string(port) + " for http")) << p.err();
  EXPECT_EQ(http_request(port, "GET", "/v1/health").status, 200);
}

TEST(Startup, PortInUse) {
  FakeBackend store, user;
  Gateway g;
  Process p(TARVEX_SERVER_BIN, {}, env_for(store, user, g.port));
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_NE(p.err().find("Error: "), std::string::npos);
}

TEST(Signals, TerminateLetsTheRequestInFlightFinish) {
  Gateway g;
  Reply slow = Reply::bytes("");
  slow.delay = 1500ms;
  g.user.always("Noop", slow);
  const size_t checks = g.user.calls("Noop").size();  // the start-up one
  HttpClient c(g.port);
  c.send_raw("GET /v1/health HTTP/1.1\r\nhost: x\r\n\r\n");
  // In flight once its check has reached the back end, however slowly the gateway runs.
  auto until = std::chrono::steady_clock::now() + scaled(5s);
  while (g.user.calls("Noop").size() == checks && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(g.user.calls("Noop").size(), checks);
  g.process->signal(SIGTERM);
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(g.process->wait_exit(), 0);
}

TEST(Signals, InterruptEndsAtOnce) {
  Gateway g;
  Reply slow = Reply::bytes("");
  slow.delay = 5000ms;
  g.user.always("Noop", slow);
  HttpClient c(g.port);
  c.send_raw("GET /v1/health HTTP/1.1\r\nhost: x\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  g.process->signal(SIGINT);
  EXPECT_EQ(g.process->wait_exit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(c.read_response(500ms));
}

}  // namespace
}  // namespace tarvex::testing
