// Connection-level defences: request framing, read deadlines, interim answers and the
// headers every answer carries.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway.hpp"
#include "support/resource_checks.hpp"
#include "tarvex/user/v1/teams_rpc.pb.h"

namespace tarvex::testing {
namespace {

using namespace std::chrono_literals;
namespace uv1 = tarvex::user::v1;

class Connections : public GatewaySuite {};

constexpr const char* kSmuggled = "GET /v1/health HTTP/1.1\r\nhost: x\r\n\r\n";

// A transfer coding the gateway cannot frame is refused and the connection closed, so a
// body can never be read as the next request.
TEST_F(Connections, FramingRefusalsCloseTheConnection) {
  struct Case {
    const char* what;
    const char* headers;
    int status;
  };
  for (auto c : std::vector<Case>{
           {"not chunked", "transfer-encoding: xchunked\r\n", 400},
           {"chunked not last", "transfer-encoding: chunked, identity\r\n", 400},
           {"only gzip", "transfer-encoding: gzip\r\n", 400},
           {"folded", "transfer-encoding: identity\r\n chunked-ish\r\n", 400},
           {"unknown coding before chunked", "transfer-encoding: gzip, chunked\r\n", 501},
           {"two fields", "transfer-encoding: identity\r\ntransfer-encoding: chunked\r\n", 501},
           {"two fields, the first empty", "transfer-encoding: \r\ntransfer-encoding: chunked\r\n", 501},
           {"two fields, a coding in the first", "transfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n", 501},
           {"two fields, chunked twice", "transfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n", 400},
           {"two fields, a coding after chunked", "transfer-encoding: chunked\r\ntransfer-encoding: gzip\r\n", 400},
           {"length and chunked", "content-length: 5\r\ntransfer-encoding: chunked\r\n", 400},
       }) {
    for (const char* target : {"/v1/health", "/v1/teams"}) {
      HttpClient client(gw->port);
      client.send_raw(std::string(target[4] == 'h' ? "GET " : "POST ") + target +
                      " HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n" + c.headers + "\r\n" + kSmuggled);
      auto r = client.read_response(3s);
      ASSERT_TRUE(r) << c.what << " " << target;
      EXPECT_EQ(r->status, c.status) << c.what << " " << target;
      EXPECT_EQ(r->header("connection"), "close") << c.what << " " << target;
      EXPECT_FALSE(client.read_response(500ms)) << "smuggled request answered: " << c.what << " " << target;
      EXPECT_TRUE(client.closed()) << c.what << " " << target;
    }
  }
  // Plain chunked framing still works, and the connection goes on.
  HttpClient client(gw->port);
  client.send_raw("GET /v1/health HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n");
  auto r = client.read_response(3s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(client.get("/v1/health").status, 200);
}

// A head or a body that stops arriving is cut after 5 s of silence with 408.
TEST_F(Connections, StalledReadsAreAnswered408AndClosed) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<std::unique_ptr<HttpClient>> clients;
  std::vector<std::string> what;
  for (const auto& c : std::vector<Case>{
           {"head", "GET /v1/health HTTP/1.1\r\nhost: x\r\n"},
           {"body", "POST /v1/teams HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: 20\r\n\r\n{"},
           {"chunked body", "POST /v1/teams HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                            "transfer-encoding: chunked\r\n\r\n1\r\n{\r\n"},
           {"unmatched route's body", "POST /v1/nowhere HTTP/1.1\r\nhost: x\r\ncontent-length: 20\r\n\r\n{"},
       }) {
    // All stall at once, so the suite waits out the limit only once.
    clients.push_back(std::make_unique<HttpClient>(gw->port));
    clients.back()->send_raw(c.bytes);
    what.push_back(c.what);
  }
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < clients.size(); ++i) {
    auto r = clients[i]->read_response(15s);
    ASSERT_TRUE(r) << what[i];
    EXPECT_EQ(r->status, 408) << what[i];
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4s) << what[i];
    EXPECT_TRUE(clients[i]->closed()) << what[i];
  }
}

// The read limit is on silence, not on the whole body: bodies that keep arriving in small
// pieces for longer than the limit (18 KiB over 7 s, so that one read's 16 KiB take longer
// than the limit too) are read to their end, whatever their framing, and answered as usual.
TEST_F(Connections, ABodyThatKeepsArrivingIsReadWhole) {
  gw->user.clear();
  uv1::CreateTeamResponse created;
  created.mutable_team()->set_id("t1");
  gw->user.always("CreateTeam", Reply::message(created));
  const std::string body = R"({"pad":")" + std::string(18 << 10, 'x') + R"(","team":{"name":"n"}})";
  struct Case {
    const char* what;
    std::string head;
    bool chunked;
    int status;
  };
  const std::vector<Case> cases = {
      {"declared length",
       "POST /v1/teams HTTP/1.1\r\nhost: x\r\nauthorization: Bearer t\r\ncontent-type: application/json\r\n"
       "content-length: " + std::to_string(body.size()) + "\r\n\r\n",
       false, 200},
      {"chunked",
       "POST /v1/teams HTTP/1.1\r\nhost: x\r\nauthorization: Bearer t\r\ncontent-type: application/json\r\n"
       "transfer-encoding: chunked\r\n\r\n",
       true, 200},
      {"unmatched route's body",
       "POST /v1/nowhere HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n",
       false, 404},
  };
  // All at once, so the suite waits only once.
  std::vector<std::optional<HttpResponse>> answers(cases.size());
  std::vector<std::thread> senders;
  for (size_t i = 0; i < cases.size(); ++i) {
    senders.emplace_back([&, i] {
      const Case& c = cases[i];
      HttpClient client(gw->port);
      client.send_raw(c.head);
      constexpr size_t kPiece = 1024;
      for (size_t at = 0; at < body.size(); at += kPiece) {
        std::this_thread::sleep_for(380ms);
        std::string piece = body.substr(at, kPiece);
        if (c.chunked) piece = chunk_of(piece);
        client.send_raw(piece);
      }
      if (c.chunked) client.send_raw("0\r\n\r\n");
      answers[i] = client.read_response(5s);
    });
  }
  for (auto& t : senders) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(answers[i]) << cases[i].what;
    EXPECT_EQ(answers[i]->status, cases[i].status) << cases[i].what << ": " << answers[i]->body;
  }
  EXPECT_EQ(gw->user.calls("CreateTeam").size(), 2u);
}

// A body no route takes is dropped while it is short, and the connection goes on; a longer
// one, even one that never ends, is answered 404 at once and the connection closes after a
// bounded amount more.
TEST_F(Connections, ABodyNoRouteTakesIsDroppedOnlyWhileShort) {
  struct Short {
    const char* what;
    std::string request;
  };
  const std::string small(1000, 's'), bound(1 << 20, 'b');
  for (const auto& c : std::vector<Short>{
           {"small", "POST /v1/nowhere HTTP/1.1\r\nhost: x\r\ncontent-length: 1000\r\n\r\n" + small},
           {"as long as the bound", "PUT /v1/health HTTP/1.1\r\nhost: x\r\ncontent-length: 1048576\r\n\r\n" + bound},
           {"small chunked", "POST /v1/nowhere HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n3e8\r\n" + small +
                                 "\r\n0\r\n\r\n"},
       }) {
    HttpClient client(gw->port);
    client.send_raw(c.request);
    auto r = client.read_response(10s);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 404) << c.what;
    EXPECT_EQ(r->body, "") << c.what;
    EXPECT_FALSE(r->has("connection")) << c.what;
    EXPECT_EQ(client.get("/v1/health").status, 200) << c.what;
  }

  constexpr size_t kMost = 1u << 30;  // what the client would push without end, bounded here
  for (bool chunked : {false, true}) {
    const char* what = chunked ? "chunked" : "declared length";
    HttpClient client(gw->port);
    client.send_raw(std::string("POST /v1/nowhere HTTP/1.1\r\nhost: x\r\n") +
                    (chunked ? "transfer-encoding: chunked\r\n" : "content-length: 100000000000\r\n") + "\r\n");
    std::atomic<size_t> pushed{0};
    std::thread push([&] {
      const std::string piece = chunked ? "10000\r\n" + std::string(65536, 'z') + "\r\n" : std::string(65536, 'z');
      while (pushed < kMost) {
        ssize_t n = ::send(client.fd(), piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        pushed += static_cast<size_t>(n);
      }
    });
    auto r = client.read_response(15s);
    push.join();
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, 404) << what;
    EXPECT_EQ(r->header("connection"), "close") << what;
    // Socket buffers on both sides take some: far less than the client would push.
    EXPECT_LT(pushed.load(), kMost / 8) << what;
  }
  EXPECT_EQ(gw->get("/v1/health").status, 200);
}

TEST_F(Connections, ExpectContinue) {
  const std::string head =
      "POST /v1/teams HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\nexpect: 100-continue\r\n";
  {
    // The interim answer comes before the body is sent; then the body is read as usual.
    HttpClient client(gw->port);
    client.send_raw(head + "content-length: 2\r\n\r\n");
    auto interim = client.read_response(2s);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    client.send_raw("{}");
    auto r = client.read_response(3s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "Json deserialize error: missing field `team` at line 1 column 2");
  }
  {
    // A head that already decides the answer gets it at once, without the interim answer.
    HttpClient client(gw->port);
    client.send_raw(head + "content-length: 2097153\r\n\r\n");
    auto r = client.read_response(2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  {
    HttpClient client(gw->port);
    client.send_raw("POST /v1/teams HTTP/1.1\r\nhost: x\r\ncontent-type: text/plain\r\nexpect: 100-continue\r\n"
                    "content-length: 2\r\n\r\n");
    auto r = client.read_response(2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "Content type error");
  }
}

// A status message as long as an HTTP head allows (an echoed id, percent-encoded on the
// wire) reaches the client whole and costs no other call its connection.
TEST_F(Connections, LongStatusMessagesFailNoOtherCall) {
  const std::string id(30000, 'x');
  gw->user.on("FindTeam", Reply::error(grpc::StatusCode::NOT_FOUND, "no Team with id \"" + id + "\""));
  gw->user.on("FindTeam", Reply::error(grpc::StatusCode::NOT_FOUND, std::string(20000, '\xe9')));
  auto r = gw->get("/v1/teams/" + id, {kBearer});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no Team with id \"" + id + "\"");
  EXPECT_EQ(gw->get("/v1/teams/t", {kBearer}).status, 404);
  EXPECT_EQ(gw->get("/v1/health").status, 200);
}

TEST_F(Connections, EveryAnswerForbidsSniffing) {
  std::vector<HttpResponse> answers = {
      gw->get("/v1/health"),
      gw->get("/v1/nowhere"),
      gw->get("/v1/info"),
      gw->request("POST", "/v1/teams", {kJson}, "{"),
      gw->get("/v1/teams"),  // no credentials: a plain-text error
  };
  for (const auto& r : answers) EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << r.status;
}

// Waits up to 5 s for `done`.
template <class F>
bool eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return done();
}

// A client that goes away while its request waits on the back end cancels the call, and the
// handler goes no further: a departed client's POST creates nothing.
TEST_F(Connections, AClientThatLeavesCancelsItsCall) {
  struct Case {
    const char* what;
    std::string request;
    const char* waits_on;
    const char* never;  // a call that must not follow
  };
  const std::string body = R"({"team":{"name":"n"}})";
  for (const auto& c : std::vector<Case>{
           {"a read", "GET /v1/teams/t1 HTTP/1.1\r\nhost: x\r\nauthorization: Bearer t\r\n\r\n", "FindTeam", ""},
           {"a create",
            "POST /v1/teams HTTP/1.1\r\nhost: x\r\nauthorization: Bearer t\r\ncontent-type: application/json\r\n"
            "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
            "ValidateTeam", "CreateTeam"},
       }) {
    gw->user.clear();
    Reply hang;
    hang.hang = true;
    gw->user.on(c.waits_on, hang);
    {
      HttpClient client(gw->port);
      client.send_raw(c.request);
      ASSERT_TRUE(eventually([&] { return !gw->user.calls(c.waits_on).empty(); })) << c.what;
    }  // the client closes its socket here
    EXPECT_TRUE(eventually([&] { return gw->user.cancelled(c.waits_on) == 1; })) << c.what;
    std::this_thread::sleep_for(100ms);
    if (*c.never) {
      EXPECT_TRUE(gw->user.calls(c.never).empty()) << c.what;
    }
    // The worker goes on serving.
    EXPECT_EQ(gw->get("/v1/health").status, 200) << c.what;
  }
}

// A client that stays, even one that sends its next request early, is answered in full.
TEST_F(Connections, APipelinedRequestDoesNotCancelTheCall) {
  gw->user.clear();
  Reply slow = Reply::error(grpc::StatusCode::NOT_FOUND, "no Team with id \"t1\"");
  slow.delay = 300ms;
  gw->user.on("FindTeam", slow);
  HttpClient client(gw->port);
  const std::string get = "GET /v1/teams/t1 HTTP/1.1\r\nhost: x\r\nauthorization: Bearer t\r\n\r\n";
  client.send_raw(get);
  ASSERT_TRUE(eventually([&] { return !gw->user.calls("FindTeam").empty(); }));
  client.send_raw("GET /v1/health HTTP/1.1\r\nhost: x\r\n\r\n");
  auto first = client.read_response(3s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 404);
  EXPECT_EQ(first->body, "no Team with id \"t1\"");
  auto second = client.read_response(3s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(gw->user.cancelled("FindTeam"), 0u);
}

// Clients that leave just as their limit passes: the worker finds each one's end and the
// expiry of its limit in one look, and runs the end first, which ends the connection. The
// expiry, queued behind it, must touch nothing of what is gone (a build with the address
// sanitizer stops at once if it does). SIGSTOP holds the worker across the limit.
TEST(ConnectionLimits, ClientsThatLeaveAsTheirLimitPassesLeaveNothingBehind) {
  Gateway g({}, {}, 1);
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(std::make_unique<HttpClient>(g.port));
  std::this_thread::sleep_for(4500ms);  // into the 5 s a new connection has for its head
  g.process->signal(SIGSTOP);
  std::this_thread::sleep_for(1500ms);
  clients.clear();
  std::this_thread::sleep_for(200ms);
  g.process->signal(SIGCONT);
  try {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(g.get("/v1/health").status, 200);
  } catch (const std::exception& e) {
    g.process->wait_exit(30s);
    std::string err = g.process->err();
    FAIL() << e.what() << "\n" << err.substr(std::min(err.size(), err.find("ERROR: AddressSanitizer")));
  }
  g.process->signal(SIGTERM);
  EXPECT_EQ(g.process->wait_exit(), 0);
}

// The interim answer goes where the client waits for it with a body still to send, and
// only there; after the final answer the connection goes on, with no interim answer left over.
TEST_F(Connections, ContinueOnlyWhereABodyIsAwaited) {
  const std::string team = R"({"team":{"name":"n"}})";
  const std::string create = "POST /v1/teams HTTP/1.1\r\nhost: x\r\nauthorization: Bearer t\r\n"
                             "content-type: application/json\r\n";
  const std::string length = "content-length: " + std::to_string(team.size()) + "\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;
    std::string body;
    bool interim;
    int status;
    bool created;
    bool goes_on = true;  // the connection, after the answer
  };
  const std::vector<Case> cases = {
      {"a create", create + "expect: 100-continue\r\n" + length, team, true, 200, true},
      {"chunked, in other letter case", create + "expect: 100-Continue\r\ntransfer-encoding: chunked\r\n\r\n",
       chunk_of(team) + "0\r\n\r\n", true, 200, true},
      {"a route that takes no body", "GET /v1/health HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\n" + length,
       team, true, 200, false},
      {"no route", "POST /v1/nowhere HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\n" + length, team, true, 404,
       false},
      {"no body to send", create + "expect: 100-continue\r\ncontent-length: 0\r\n\r\n", "", false, 400, false},
      {"another expectation", create + "expect: something-else\r\n" + length, team, false, 200, true},
      // HTTP/1.0 knows no interim answer: the body is awaited without one.
      {"HTTP/1.0", "POST /v1/teams HTTP/1.0" + create.substr(create.find("\r\n")) + "expect: 100-continue\r\n" + length,
       team, false, 200, true, false},
  };
  for (const auto& c : cases) {
    gw->user.clear();
    uv1::CreateTeamResponse created;
    created.mutable_team()->set_id("t1");
    gw->user.on("CreateTeam", Reply::message(created));
    HttpClient client(gw->port);
    client.send_raw(c.head);
    if (c.interim) {
      auto interim = client.read_response(3s);
      ASSERT_TRUE(interim) << c.what << ": no interim answer before the body";
      EXPECT_EQ(interim->status, 100) << c.what;
      EXPECT_TRUE(interim->headers.empty()) << c.what;
    }
    client.send_raw(c.body);
    auto r = client.read_response(3s);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
    auto calls = gw->user.calls("CreateTeam");
    ASSERT_EQ(calls.size(), c.created ? 1u : 0u) << c.what;
    if (c.created) {
      EXPECT_EQ(calls[0].parsed<uv1::CreateTeamRequest>().team().name(), "n") << c.what;
    }
    if (c.goes_on) {
      EXPECT_EQ(client.get("/v1/health").status, 200) << c.what;
    } else {
      EXPECT_TRUE(client.closed()) << c.what;
    }
  }
}

}  // namespace
}  // namespace tarvex::testing
