// The metrics WebSockets and the device metrics text through the binary, a raw WebSocket
// client and the fake's streams. The session's clock is shortened (ping every 200 ms,
// heartbeat limit 400 ms, both on the tests' time scale) except in the one real timing run.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <csignal>
#include <functional>
#include <thread>

#include "support/gateway.hpp"
#include "support/ws_client.hpp"
#include "tarvex/user/v1/chassis_rpc.pb.h"
#include "tarvex/user/v1/common_rpc.pb.h"
#include "tarvex/user/v1/devices_rpc.pb.h"
#include "tarvex/user/v1/files_rpc.pb.h"

namespace tarvex::testing {
namespace {

namespace uv1 = tarvex::user::v1;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The ping period reaches the gateway through its environment in SetUpTestSuite, and the heartbeat
// limit is twice it. Requests carry it in seconds, so 200 ms appears as an interval of 0.2.
const std::chrono::milliseconds kPing = scaled(200ms);
const std::chrono::milliseconds kLimit = 2 * kPing;
// The limit as the session's INFO line prints it.
std::string limit_text() {
  // A whole number of seconds prints as seconds and anything else as milliseconds. For example,
  // 400 ms gives "400ms" and 2000 ms gives "2s", so the expected INFO line follows whatever
  // scaled() returns.
  return kLimit.count() % 1000 == 0 ? std::to_string(kLimit.count() / 1000) + "s" : std::to_string(kLimit.count()) + "ms";
}
const std::string kTeamStream = "/v1/teams/t-1/metricsStream";
// The exact JSON text of team_item(). Every 64-bit count is quoted as a string, so UINT64_MAX
// appears as its full decimal digits rather than as a rounded number.
const std::string kTeamItem =
    R"({"deviceCount":"3","onlineDeviceCount":"2","onlineCoresCount":"8","onlineFilesystemBytes":"100",)"
    R"("onlineMemoryBytes":"18446744073709551615"})";

// Only the device count varies, which lets a test tell items apart by their first key. With the
// default of 3 the item renders as kTeamItem.
uv1::StreamTeamMetricsResponse team_item(uint64_t devices = 3) {
  uv1::StreamTeamMetricsResponse m;
  m.set_device_count(devices);
  m.set_online_device_count(2);
  m.set_online_cores_count(8);
  m.set_online_filesystem_bytes(100);
  m.set_online_memory_bytes(UINT64_MAX);
  return m;
}

// All tests in the suite share one gateway process started with the shortened ping. SetUp clears
// the fake user service before each test, because the call and cancel counts the tests assert on
// assume that test's own calls only.
class Metrics : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gw = new Gateway(std::map<std::string, std::string>{{"TARVEX_TEST_WS_PING_MS", std::to_string(kPing.count())}});
  }
  static void TearDownTestSuite() { delete gw; }
  void SetUp() override { gw->user.clear(); }
  static Gateway* gw;

  // Marks the current end of the gateway's output, so later log searches ignore lines left by
  // earlier tests.
  size_t log_mark() const { return gw->process->lines().size(); }
  // Polls the output from the mark every 20 ms until the wait passes. The do-while scans at least
  // once, so a wait of 0ms is a single immediate check, used for absence checks after an earlier
  // wait has already let lines arrive.
  bool logged_since(size_t mark, const std::string& text, std::chrono::milliseconds wait = scaled(3s)) const {
    auto until = std::chrono::steady_clock::now() + wait;
    do {
      auto l = gw->process->lines();
      for (size_t i = mark; i < l.size(); ++i)
        if (l[i].find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  // Waits until the fake has seen `n` calls of `rpc`.
  std::vector<RecordedCall> await_calls(const std::string& rpc, size_t n = 1) const {
    // After the deadline the calls seen so far are returned even if there are fewer than n, so
    // callers assert on the size.
    auto until = std::chrono::steady_clock::now() + scaled(3s);
    while (gw->user.calls(rpc).size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return gw->user.calls(rpc);
  }
  // Waits until the fake has seen `n` calls of `rpc` cancelled.
  size_t await_cancelled(const std::string& rpc, size_t n = 1) const {
    // The cancel count is cumulative for the rpc, so callers pass the running total they expect
    // rather than 1 per case.
    auto until = std::chrono::steady_clock::now() + scaled(5s);
    while (gw->user.cancelled(rpc) < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return gw->user.cancelled(rpc);
  }
  // An open team stream whose back end sends one item and then stays silent.
  void open_team(WsClient& c) {
    // Both replies are built from team_item(), so the first frame read back is kTeamItem's text.
    gw->user.on("StreamTeamMetrics", Reply{{team_item().SerializeAsString(), team_item().SerializeAsString()}, grpc::Status::OK, 0ms, 60s});
    c.open(kTeamStream);
    c.auth("tok");
    // Pings may precede the first item, so they are skipped. The assertion only leaves this helper
    // on failure, and callers carry on regardless.
    WsFrame f = c.next_non_ping();
    ASSERT_EQ(f.kind, WsFrame::Text) << f.payload;
  }
};
Gateway* Metrics::gw = nullptr;

// --- the upgrade ---------------------------------------------------------------------------

TEST_F(Metrics, HandshakeChecksRunInOrderAndRefuseWithTheirReasonPhrases) {
  // One upgrade attempt: the headers sent, and the status and reason phrase expected back.
  struct Case {
    Headers headers;
    int status;
    std::string reason;
  };
  // A complete, acceptable upgrade; the key is RFC 6455's sample nonce. Each case removes or
  // replaces one of these headers.
  const Headers ok = {{"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-version", "13"},
                      {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // Drops one header by exact lowercase name and keeps the others in order.
  auto without = [&](const std::string& name) {
    Headers h;
    for (auto& kv : ok)
      if (kv.first != name) h.push_back(kv);
    return h;
  };
  // Replaces a header by appending the new value last, so the header named in a failure message is
  // the one the case varies.
  auto with = [&](const std::string& name, const std::string& value) {
    Headers h = without(name);
    h.emplace_back(name, value);
    return h;
  };
  // Refusals come first, in the order the server checks them: with no headers at all, the Upgrade
  // check is the one reported. Upgrade is compared as a whole token, so trailing bytes fail.
  // Acceptances show that case is ignored, Connection may be a list, versions 7 and 8 pass, any
  // key passes and an Authorization header is not needed.
  const std::vector<Case> cases = {
      {{}, 400, "No WebSocket Upgrade header found"},
      {without("upgrade"), 400, "No WebSocket Upgrade header found"},
      {with("upgrade", "h2c"), 400, "No WebSocket Upgrade header found"},
      {with("upgrade", "websocket\xc3\xa9"), 400, "No WebSocket Upgrade header found"},
      {without("connection"), 400, "No Connection upgrade"},
      {with("connection", "keep-alive"), 400, "No Connection upgrade"},
      {without("sec-websocket-version"), 400, "WebSocket version header is required"},
      {with("sec-websocket-version", "12"), 400, "Unsupported WebSocket version"},
      {without("sec-websocket-key"), 400, "Handshake error"},
      {without("connection"), 400, "No Connection upgrade"},
      {with("upgrade", "WebSocket"), 101, "Switching Protocols"},
      {with("connection", "keep-alive, UPGRADE"), 101, "Switching Protocols"},
      {with("sec-websocket-version", "8"), 101, "Switching Protocols"},
      {with("sec-websocket-version", "7"), 101, "Switching Protocols"},
      {with("sec-websocket-key", "any key at all, longer than Beast would take"), 101, "Switching Protocols"},
      {with("authorization", "Bearer ignored"), 101, "Switching Protocols"},
  };
  for (auto& c : cases) {
    size_t mark = log_mark();
    WsClient client(gw->port);
    // %20 in the path is decoded before the handler logs the id, so the trace shows "c 1". That
    // trace is expected even for refused upgrades.
    WsHandshake h = client.handshake("/v1/chasses/c%201/metricsStream", c.headers);
    // Labels failures with the expected reason and the last header's name; an empty header list
    // gets no name.
    std::string what = c.reason + " / " + (c.headers.empty() ? "" : c.headers.back().first);
    EXPECT_EQ(h.status, c.status) << what;
    EXPECT_EQ(h.reason, c.reason) << what;
    EXPECT_TRUE(logged_since(mark, "TRACE tarvex_rest_server_new::v1::chassis_metrics] get_ws(c 1)")) << what;
    // A refusal carries no body; a missing Content-Length counts as zero.
    if (c.status == 400) {
      EXPECT_EQ(h.header("content-length").value_or("0"), "0") << what;
    } else {
      EXPECT_EQ(h.header("upgrade"), "websocket");
      EXPECT_EQ(h.header("connection"), "upgrade");
    }
  }
  // No case sends a token, so none may reach the back end.
  EXPECT_TRUE(gw->user.calls("StreamChassisMetrics").empty());
}

TEST_F(Metrics, TheAcceptValueFollowsTheKeyAndOtherMethodsOrAnEmptyIdAreUnmatched) {
  WsClient c(gw->port);
  WsHandshake h = c.handshake("/v1/teams/t/metricsStream");
  EXPECT_EQ(h.status, 101);
  // The key sent by default is RFC 6455's sample, whose accept value is known.
  EXPECT_EQ(h.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // RFC 6455's own example
  // Only GET upgrades match the route, and an empty id between the slashes matches nothing.
  EXPECT_EQ(gw->request("POST", "/v1/teams/t/metricsStream").status, 404);
  EXPECT_EQ(gw->request("DELETE", "/v1/teams/t/metricsStream").status, 404);
  EXPECT_EQ(gw->get("/v1/teams//metricsStream").status, 404);
}

// --- the token -----------------------------------------------------------------------------

TEST_F(Metrics, EachRouteCallsItsStreamWithTheTokenTheIdAndTheInterval) {
  // Each route carries an id with an encoded slash, which must reach the back end decoded as
  // "x/1".
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"/v1/chasses/x%2F1/metricsStream", "StreamChassisMetrics"},
      {"/v1/devices/x%2F1/metricsStream", "StreamDeviceMetrics"},
      {"/v1/facilities/x%2F1/metricsStream", "StreamFacilityMetrics"},
      {"/v1/teams/x%2F1/metricsStream", "StreamTeamMetrics"},
      {"/v1/users/x%2F1/metricsStream", "StreamAccountMetrics"},
  };
  for (auto& [target, rpc] : routes) {
    // Reply::none() makes the stream end at once, which the test checks through the empty close
    // frame.
    gw->user.on(rpc, Reply::none());
    WsClient c(gw->port);
    c.open(target);
    c.auth("tok.en");
    auto calls = await_calls(rpc);
    ASSERT_EQ(calls.size(), 1u) << rpc;
    EXPECT_EQ(calls[0].header("authorization"), "Bearer tok.en");
    // The request is parsed as the team request for every route; the interval field is compared as
    // a float, so 0.2f is the float nearest 0.2.
    auto req = calls[0].parsed<uv1::StreamTeamMetricsRequest>();  // all five share the shape
    EXPECT_EQ(req.id(), "x/1");
    EXPECT_EQ(req.interval(), 0.2f);
    WsFrame f = c.next_non_ping();
    // An empty close payload means the close carries no status code.
    EXPECT_EQ(f.kind, WsFrame::Close) << rpc;  // the stream ended at once
    EXPECT_EQ(f.payload, "");
  }
}

TEST_F(Metrics, PingsAndBinaryFramesBeforeTheTokenAreSkippedAndTheArrayFormIsTaken) {
  // Two sessions open in this test, each making its own call.
  gw->user.always("StreamTeamMetrics", Reply::none());
  WsClient c(gw->port);
  c.open(kTeamStream);
  // Control and binary frames before the token are passed over; the token is only taken from text.
  // The JSON array holding the header value is accepted as well as the object form.
  c.send(WsFrame::Ping, "abc");
  c.send(WsFrame::Binary, "\x01\x02");
  c.text(R"(["Bearer arr"])");
  auto calls = await_calls("StreamTeamMetrics");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("authorization"), "Bearer arr");
  // An empty token is a token.
  WsClient e(gw->port);
  e.open(kTeamStream);
  // An empty token still sends "Bearer " with its trailing space. value_or("none") would expose a
  // missing header instead.
  e.auth("");
  calls = await_calls("StreamTeamMetrics", 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].header("authorization").value_or("none"), "Bearer ");
}

TEST_F(Metrics, AFailedHandOverEndsTheConnectionWithoutACloseFrameOrALogLine) {
  struct Case {
    std::string what;
    std::function<void(WsClient&)> play;
  };
  // Wrong scheme, text that is not the token message, a close before any token, and silence. The
  // last ends only through the session's token deadline, so the three-second bound below also
  // holds that deadline under it in this configuration.
  const std::vector<Case> cases = {
      {"wrong scheme", [](WsClient& c) { c.text(R"({"authorization":"Basic dXNlcjpwdw=="})"); }},
      {"not an AuthMsg", [](WsClient& c) { c.text("hello"); }},
      {"close first", [](WsClient& c) { c.close(1000, "bye"); }},
      {"client goes quiet (token deadline)", [](WsClient&) {}},
  };
  for (auto& k : cases) {
    size_t mark = log_mark();
    WsClient c(gw->port);
    c.open(kTeamStream);
    k.play(c);
    auto start = std::chrono::steady_clock::now();
    // End means the socket closed without a close frame; timed_out tells a real end apart from
    // next() giving up.
    WsFrame f = c.next(scaled(5s));
    EXPECT_EQ(f.kind, WsFrame::End) << k.what << ": " << f.payload;
    EXPECT_FALSE(c.timed_out()) << k.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(3s)) << k.what;
    // Handover failures are silent, unlike the logged metadata and back-end refusals in the next
    // test.
    EXPECT_FALSE(logged_since(mark, "Failed requesting", 50ms)) << k.what;
  }
  EXPECT_TRUE(gw->user.calls("StreamTeamMetrics").empty());
}

TEST_F(Metrics, ATokenThatCannotBeMetadataOrARefusedCallIsLoggedAndEndsWithoutACloseFrame) {
  size_t mark = log_mark();
  WsClient c(gw->port);
  c.open(kTeamStream);
  // A newline cannot be carried in gRPC metadata, so the call fails before reaching the fake, and
  // the error is logged with the team_metrics target.
  c.text(R"({"authorization":"Bearer a\nb"})");
  EXPECT_TRUE(c.ended());
  EXPECT_TRUE(logged_since(mark, R"(ERROR tarvex_rest_server_new::v1::team_metrics] Failed requesting metrics: )"
                                 R"(Status { code: InvalidArgument, message: "failed to parse metadata value", source: None })"));
  EXPECT_TRUE(gw->user.calls("StreamTeamMetrics").empty());

  // A refusal from the back end is logged with its code and message, and the connection ends
  // without a close frame.
  gw->user.on("StreamAccountMetrics", Reply::error(grpc::StatusCode::NOT_FOUND, "no user \"u\""));
  WsClient u(gw->port);
  u.open("/v1/users/u/metricsStream");
  u.auth("t");
  EXPECT_TRUE(u.ended());
  EXPECT_TRUE(logged_since(mark, R"(ERROR tarvex_rest_server_new::v1::user_metrics] Failed requesting metrics: )"
                                 R"(Status { code: NotFound, message: "no user \"u\"", source: None })"));
  // Disconnected is only logged for sessions whose stream opened, and neither session here got
  // that far.
  EXPECT_FALSE(logged_since(mark, "Disconnected", 200ms));
}

// A back end that never answers the opening holds nobody: the client's leaving, in any of its
// forms, ends the session and cancels the call, with no log line and no close frame.
TEST_F(Metrics, AClientThatLeavesWhileTheStreamOpensCancelsTheCall) {
  struct Case {
    std::string what;
    std::function<void(WsClient&)> leave;
  };
  // A clean close frame, a half-close, and an abrupt teardown of the client's socket.
  const std::vector<Case> cases = {
      {"close frame", [](WsClient& c) { c.close(1000, "bye"); }},
      {"end of its sending side", [](WsClient& c) { ::shutdown(c.fd(), SHUT_WR); }},
      {"reset", [](WsClient& c) {
         // A zero linger time makes the socket's eventual close reset the connection instead of
         // ending it in order.
         linger hard{1, 0};
         ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
         ::shutdown(c.fd(), SHUT_RDWR);
       }},
  };
  // The hanging reply never answers the opening, so the session sits waiting on the back end.
  Reply hang;
  hang.hang = true;
  // Calls and cancels accumulate across cases because the fake is not cleared inside this test, so
  // n tracks the running totals.
  size_t n = 0;
  for (auto& k : cases) {
    gw->user.on("StreamTeamMetrics", hang);
    size_t mark = log_mark();
    WsClient c(gw->port);
    c.open(kTeamStream);
    c.auth("tok");
    ASSERT_EQ(await_calls("StreamTeamMetrics", ++n).size(), n) << k.what;
    // The ping makes the session read its client while it waits; its Pong may come back before the
    // end, so one Pong is skipped.
    c.send(WsFrame::Ping, "p");  // the session reads its client while it waits
    k.leave(c);
    EXPECT_EQ(await_cancelled("StreamTeamMetrics", n), n) << k.what;
    // The reset socket can no longer be read, so only the other two cases check for End.
    if (k.what != "reset") {
      WsFrame f = c.next_non_ping();
      if (f.kind == WsFrame::Pong) f = c.next_non_ping();
      EXPECT_EQ(f.kind, WsFrame::End) << k.what << ": " << f.payload;
      EXPECT_FALSE(c.timed_out()) << k.what;
    }
    EXPECT_FALSE(logged_since(mark, "Failed requesting", 100ms)) << k.what;
    EXPECT_FALSE(logged_since(mark, "Disconnected", 0ms)) << k.what;
  }
  // The gateway still serves plain requests after all three departures.
  EXPECT_EQ(gw->get("/v1/health").status, 200);
}

// --- the session ---------------------------------------------------------------------------

TEST_F(Metrics, ItemsArriveAsOneTextFrameEachInOrderThenAnEmptyCloseWhenTheStreamEnds) {
  // Three items with device counts 1, 2 and 3, after which the stream ends with OK.
  gw->user.on("StreamTeamMetrics", Reply{{team_item(1).SerializeAsString(), team_item(2).SerializeAsString(),
                                          team_item().SerializeAsString()}});
  size_t mark = log_mark();
  WsClient c(gw->port);
  c.open(kTeamStream);
  c.auth("t");
  std::vector<std::string> texts;
  WsFrame f;
  while ((f = c.next_non_ping()).kind == WsFrame::Text) texts.push_back(f.payload);
  ASSERT_EQ(texts.size(), 3u);
  // The first 18 characters are exactly `{"deviceCount":"1"`, enough to tell the items apart.
  EXPECT_EQ(texts[0].substr(0, 18), R"({"deviceCount":"1")");
  EXPECT_EQ(texts[1].substr(0, 18), R"({"deviceCount":"2")");
  EXPECT_EQ(texts[2], kTeamItem);
  EXPECT_EQ(f.kind, WsFrame::Close);
  EXPECT_EQ(f.payload, "");
  // A stream ending on its own logs Disconnected at DEBUG. No heartbeat line appears because the
  // end comes before the limit.
  EXPECT_TRUE(logged_since(mark, "DEBUG tarvex_rest_server_new::v1::team_metrics] Disconnected"));
  EXPECT_FALSE(logged_since(mark, "heartbeat", 0ms));
}

// Device items repeat the team counts with zero defaults shown, then add their own keys. Map
// values print as doubles, so 1200 becomes 1200.0.
TEST_F(Metrics, DeviceAndChassisItemsCarryTheirOwnKeys) {
  uv1::StreamDeviceMetricsResponse d;
  d.set_device_count(1);
  d.set_device_temp_c(41.5);
  (*d.mutable_oem())["fan"] = 1200;
  gw->user.on("StreamDeviceMetrics", Reply{{d.SerializeAsString()}});
  WsClient c(gw->port);
  c.open("/v1/devices/d/metricsStream");
  c.auth("t");
  WsFrame f = c.next_non_ping();
  EXPECT_EQ(f.payload, R"({"deviceCount":"1","onlineDeviceCount":"0","onlineCoresCount":"0","onlineFilesystemBytes":"0",)"
                       R"("onlineMemoryBytes":"0","deviceTempC":41.5,"oem":{"fan":1200.0}})");
  uv1::StreamChassisMetricsResponse ch;
  // An infinite temperature has no JSON number and prints as null; unset doubles print as 0.0 and
  // empty maps as {}.
  ch.set_devices_max_temp_c(std::numeric_limits<double>::infinity());
  gw->user.on("StreamChassisMetrics", Reply{{ch.SerializeAsString()}});
  WsClient k(gw->port);
  k.open("/v1/chasses/c/metricsStream");
  k.auth("t");
  f = k.next_non_ping();
  EXPECT_NE(f.payload.find(R"("oem":{},"currentTempsByDeviceC":{},"devicesMinTempC":0.0,"devicesMeanTempC":0.0,)"
                           R"("devicesMaxTempC":null})"),
            std::string::npos)
      << f.payload;
}

TEST_F(Metrics, AStreamThatFailsMidwayIsNotLoggedAndClosesWithoutCode) {
  Reply r{{team_item().SerializeAsString()}};
  // The item is delivered first, then the stream fails with INTERNAL. The session closes with no
  // code and logs the error nowhere.
  r.status = grpc::Status(grpc::StatusCode::INTERNAL, "boom");
  gw->user.on("StreamTeamMetrics", r);
  size_t mark = log_mark();
  WsClient c(gw->port);
  c.open(kTeamStream);
  c.auth("t");
  EXPECT_EQ(c.next_non_ping().payload, kTeamItem);
  WsFrame f = c.next_non_ping();
  EXPECT_EQ(f.kind, WsFrame::Close);
  EXPECT_EQ(f.payload, "");
  EXPECT_TRUE(logged_since(mark, "Disconnected"));
  EXPECT_FALSE(logged_since(mark, "boom", 0ms));
  EXPECT_FALSE(logged_since(mark, "ERROR", 0ms));
}

TEST_F(Metrics, ASilentClientIsPingedThenDroppedAtTheFirstTickPastTheLimit) {
  size_t mark = log_mark();
  WsClient c(gw->port);
  // The limit runs from the stream's opening, which comes before its first item reaches us.
  auto opened = std::chrono::steady_clock::now();
  open_team(c);
  int pings = 0;
  WsFrame f;
  // Pings carry no payload. The wait per frame is generous so a slow gateway is not mistaken for a
  // drop.
  while ((f = c.next(5 * kLimit)).kind == WsFrame::Ping) {
    EXPECT_EQ(f.payload, "");
    ++pings;
  }
  auto took = std::chrono::steady_clock::now() - opened;
  EXPECT_EQ(f.kind, WsFrame::Close);
  EXPECT_EQ(f.payload, "");
  EXPECT_GE(pings, 1);
  // The drop falls at the first tick past the limit: no earlier than the limit (50 ms allowed for
  // timing), and before three limits.
  EXPECT_GE(took, kLimit - 50ms);
  EXPECT_LT(took, 3 * kLimit);
  EXPECT_TRUE(logged_since(mark, "INFO  tarvex_rest_server_new::v1::team_metrics] client has not sent heartbeat in "
                                 "over " + limit_text() + "; disconnecting"));
  EXPECT_TRUE(logged_since(mark, "Disconnected"));
  // The client never answers the close either: ticks fall while the session waits for it,
  // and the session must still let go of its back-end stream.
  EXPECT_EQ(await_cancelled("StreamTeamMetrics"), 1u);
}

// Answering each ping with a matching pong keeps the session alive past four limits.
TEST_F(Metrics, PongsAndPingsKeepTheSessionAndPingsAreEchoed) {
  WsClient c(gw->port);
  open_team(c);
  // The ping payload holds a NUL, built with an explicit length so the echo can be checked byte
  // for byte.
  c.send(WsFrame::Ping, std::string("a\x00z", 3));
  bool echoed = false;
  auto until = std::chrono::steady_clock::now() + 4 * kLimit;
  while (std::chrono::steady_clock::now() < until) {
    WsFrame f = c.next(kLimit);
    ASSERT_NE(f.kind, WsFrame::Close) << "dropped although it answered";
    ASSERT_NE(f.kind, WsFrame::End);
    // Pongs answer the server's pings; the server's pong is compared against the payload sent.
    if (f.kind == WsFrame::Ping) c.send(WsFrame::Pong, f.payload);
    if (f.kind == WsFrame::Pong) echoed = f.payload == std::string("a\x00z", 3);
  }
  EXPECT_TRUE(echoed);
  // Text, including a second AuthMsg, changes nothing.
  c.auth("other");
  c.close(1000, "done");
  WsFrame f = c.next_non_ping();
  EXPECT_EQ(f.close_code(), 1000u);
  EXPECT_EQ(gw->user.calls("StreamTeamMetrics").size(), 1u);
}

TEST_F(Metrics, CloseCodesThatMayBeSentAreEchoedWithTheirReasonOthersAnswer1002) {
  struct Case {
    std::string payload;  // of the client's close frame
    std::string answer;   // of the server's
  };
  // Writes the code as two big-endian bytes followed by the reason. For example, 1000 is 0x03 0xE8
  // and 1009 is 0x03 0xF1.
  auto code = [](unsigned c, const std::string& reason = "") {
    return std::string{static_cast<char>(c >> 8), static_cast<char>(c & 0xff)} + reason;
  };
  // Codes 1000, 1001, 1011 and 3000–4999 are echoed with their reason, and an empty payload is
  // echoed empty. Codes below 1000, 1005, 1006, 1012, 1013, 2999 and 5000 get 1002, as do a reason
  // that is not UTF-8 and a one-byte payload.
  const std::vector<Case> cases = {
      {code(1000, "short description"), code(1000, "short description")},
      {code(1001), code(1001)},
      {code(1011, "x"), code(1011, "x")},
      {code(3000, "app"), code(3000, "app")},
      {code(4999), code(4999)},
      {"", ""},
      {code(999), code(1002)},
      {code(1005), code(1002)},
      {code(1006), code(1002)},
      {code(1012), code(1002)},
      {code(1013), code(1002)},
      {code(2999), code(1002)},
      {code(5000), code(1002)},
      {code(1000, "\xff\xfe"), code(1002)},
      {"\x03", code(1002)},
  };
  for (auto& k : cases) {
    size_t mark = log_mark();
    WsClient c(gw->port);
    open_team(c);
    c.send(WsFrame::Close, k.payload);
    WsFrame f = c.next_non_ping();
    EXPECT_EQ(f.kind, WsFrame::Close);
    EXPECT_EQ(f.payload, k.answer) << "client sent " << ::testing::PrintToString(k.payload);
    // The server ends the connection after its answering close without waiting further.
    EXPECT_TRUE(c.ended());
    EXPECT_TRUE(logged_since(mark, "team_metrics] Disconnected"));
    // The session ended through the close, not through the heartbeat limit.
    EXPECT_FALSE(logged_since(mark, "heartbeat", 0ms)) << ::testing::PrintToString(k.payload);
  }
}

// A frame over 65,536 bytes of payload is the client's protocol error: before the token the
// connection ends without a close frame, after it the close frame has no code. A message
// over that in all, of frames within it, is closed with 1009.
TEST_F(Metrics, AFrameOverTheLimitIsAProtocolErrorAMessageOverItIsClosedWith1009) {
  enum When { WithTheRequest, BeforeTheToken, AfterTheToken };
  enum Answer { Ignored, NoCloseFrame, CloseWithoutCode, Close1009, Close1000 };
  // A single final text frame one byte over 65,536, used in several cases.
  const std::string over = ws_frame(1, std::string(65537, 'a'));
  struct Case {
    std::string what;
    When when;
    std::vector<std::string> writes;  // the client's bytes, written one after another
    Answer answer;
  };
  // Exactly 65,536 bytes pass and 65,537 fail as a frame, even when it is a continuation or its
  // head is split. Two 40,000-byte fragments each pass but total 80,000, so the message is closed
  // with 1009, even before the token. The close payload 0x03E8 is 1000, which is answered before
  // the oversized frame behind it.
  const std::vector<Case> cases = {
      {"a frame at the limit", AfterTheToken, {ws_frame(1, std::string(65536, 'a'))}, Ignored},
      {"a frame at the limit before the token", BeforeTheToken, {ws_frame(2, std::string(65536, 'a'))}, Ignored},
      {"a frame over it with the upgrade request", WithTheRequest, {over}, NoCloseFrame},
      {"a frame over it before the token", BeforeTheToken, {over}, NoCloseFrame},
      {"its head split over two writes, before the token", BeforeTheToken, {over.substr(0, 3), over.substr(3)}, NoCloseFrame},
      {"a frame over it after the token", AfterTheToken, {over}, CloseWithoutCode},
      {"a binary frame over it after the token", AfterTheToken, {ws_frame(2, std::string(100000, 'b'))}, CloseWithoutCode},
      {"its head split over two writes, after the token", AfterTheToken, {over.substr(0, 3), over.substr(3)}, CloseWithoutCode},
      {"a continuation over it", AfterTheToken,
       {ws_frame(1, "a", false) + ws_frame(0, std::string(65537, 'b'))}, CloseWithoutCode},
      {"fragments within it, over it in all", AfterTheToken,
       {ws_frame(1, std::string(40000, 'a'), false) + ws_frame(0, std::string(40000, 'b'))}, Close1009},
      {"fragments within it, over it in all, before the token", BeforeTheToken,
       {ws_frame(1, std::string(40000, 'a'), false) + ws_frame(0, std::string(40000, 'b'))}, Close1009},
      // What comes first in the same write is answered first.
      {"fragments over it in all, then a frame over it", AfterTheToken,
       {ws_frame(1, std::string(40000, 'a'), false) + ws_frame(0, std::string(40000, 'b'), false) + over}, Close1009},
      {"a close frame, then a frame over it", AfterTheToken, {ws_frame(8, "\x03\xe8") + over}, Close1000},
  };
  for (auto& k : cases) {
    gw->user.clear();
    size_t mark = log_mark();
    WsClient c(gw->port);
    if (k.when == WithTheRequest) {
      // The bytes ride in the same write as the upgrade request, so the server meets them in the
      // handshake read.
      ASSERT_EQ(c.handshake(kTeamStream, std::nullopt, k.writes[0]).status, 101) << k.what;
    } else {
      if (k.when == AfterTheToken) open_team(c);
      if (k.when == BeforeTheToken) c.open(kTeamStream);
      for (auto& w : k.writes) {
        c.send_raw(w);
        // The pause lets the server read each write on its own, exercising a frame head split
        // across reads.
        std::this_thread::sleep_for(20ms);
      }
    }
    // The ping is a probe: a Pong proves the earlier bytes were accepted and the connection is
    // still live.
    c.send(WsFrame::Ping, "still");
    WsFrame f = c.next_non_ping();
    switch (k.answer) {
      case Ignored:
        EXPECT_EQ(f.kind, WsFrame::Pong) << k.what;
        EXPECT_EQ(f.payload, "still") << k.what;
        if (k.when == AfterTheToken) c.close(1000);  // its end logged here, not in the next case
        break;
      case NoCloseFrame:
        EXPECT_EQ(f.kind, WsFrame::End) << k.what << ": " << f.payload;
        EXPECT_FALSE(c.timed_out()) << k.what;
        break;
      case CloseWithoutCode:
        EXPECT_EQ(f.kind, WsFrame::Close) << k.what;
        EXPECT_EQ(f.payload, "") << k.what;
        EXPECT_TRUE(c.ended()) << k.what;
        break;
      case Close1009:
      case Close1000:
        EXPECT_EQ(f.kind, WsFrame::Close) << k.what;
        EXPECT_EQ(f.close_code(), k.answer == Close1009 ? 1009u : 1000u) << k.what;
        EXPECT_EQ(f.close_reason(), "") << k.what;
        EXPECT_TRUE(c.ended()) << k.what;
        break;
    }
    // Before the token no call is made, and apart from the get_ws trace no team_metrics line may
    // appear. The pause gives late lines time to show.
    if (k.when != AfterTheToken) {
      EXPECT_TRUE(gw->user.calls("StreamTeamMetrics").empty()) << k.what;
      std::this_thread::sleep_for(100ms);
      auto lines = gw->process->lines();
      for (size_t i = mark; i < lines.size(); ++i)
        if (lines[i].find("team_metrics]") != std::string::npos && lines[i].find("] get_ws(") == std::string::npos)
          ADD_FAILURE() << k.what << ": " << lines[i];
    } else {
      EXPECT_TRUE(logged_since(mark, "DEBUG tarvex_rest_server_new::v1::team_metrics] Disconnected")) << k.what;
    }
  }
}

TEST_F(Metrics, AMessageIsCappedInFramesToo) {
  // A message of `frames` empty frames, `between` after each but the last.
  auto message = [](size_t frames, bool fin, const std::string& between = "") {
    std::string m = ws_frame(1, "", frames == 1 && fin);
    for (size_t i = 1; i < frames; ++i) m += between + ws_frame(0, "", fin && i + 1 == frames);
    return m;
  };
  enum When { WithTheRequest, BeforeTheToken, AfterTheToken };
  struct Case {
    std::string what;
    When when;
    std::string frames;
    bool refused;
  };
  // A message may hold 1,024 frames; the 1,025th is refused whether or not it ends the message.
  // Control frames between fragments are not counted, and each new message starts the count again.
  const std::vector<Case> cases = {
      {"1024 frames", AfterTheToken, message(1024, true), false},
      {"1024 frames, pings between", AfterTheToken, message(1024, true, ws_frame(9, "p")), false},
      {"three messages of 1000", AfterTheToken, message(1000, true) + message(1000, true) + message(1000, true), false},
      {"a 1025th frame", AfterTheToken, message(1025, false), true},
      {"a 1025th frame that ends it", AfterTheToken, message(1025, true), true},
      {"a 1025th frame, pongs between", AfterTheToken, message(1025, false, ws_frame(10, "")), true},
      {"a 1025th frame before the token", BeforeTheToken, message(1025, false), true},
      {"a 1025th frame with the upgrade request", WithTheRequest, message(1025, false), true},
  };
  for (auto& k : cases) {
    gw->user.clear();
    WsClient c(gw->port);
    if (k.when == WithTheRequest) {
      ASSERT_EQ(c.handshake(kTeamStream, std::nullopt, k.frames).status, 101) << k.what;
    } else {
      if (k.when == AfterTheToken) open_team(c);
      if (k.when == BeforeTheToken) c.open(kTeamStream);
      c.send_raw(k.frames);
    }
    c.send(WsFrame::Ping, "still");
    WsFrame f;
    // Skips the pongs answering the interleaved pings, whose payload is "p", to reach the reply to
    // the probe.
    while ((f = c.next_non_ping()).kind == WsFrame::Pong && f.payload == "p") {
    }
    if (k.refused) {
      EXPECT_EQ(f.kind, WsFrame::Close) << k.what;
      // 0x03F1 is 1009, with no reason bytes after it.
      EXPECT_EQ(f.payload, std::string("\x03\xf1", 2)) << k.what;  // 1009, no reason
      EXPECT_TRUE(c.ended()) << k.what;
    } else {
      EXPECT_EQ(f.kind, WsFrame::Pong) << k.what;
      EXPECT_EQ(f.payload, "still") << k.what;
    }
    if (k.when != AfterTheToken) {
      EXPECT_TRUE(gw->user.calls("StreamTeamMetrics").empty()) << k.what;
    }
  }
}

TEST_F(Metrics, AClientThatStopsReadingIsDroppedAndItsStreamCancelled) {
  // Items far larger than the socket buffers: the sends stall once they are full.
  uv1::StreamDeviceMetricsResponse big;
  (*big.mutable_oem())[std::string(1 << 20, 'k')] = 1;
  Reply r;
  for (int i = 0; i < 40; ++i) r.messages.push_back(big.SerializeAsString());
  r.between = 1ms;
  gw->user.on("StreamDeviceMetrics", r);
  size_t mark = log_mark();
  WsClient c(gw->port);
  c.open("/v1/devices/d/metricsStream");
  c.auth("t");
  // The client never reads, so only the log shows the drop; the wait is long because the stall
  // must be detected first.
  EXPECT_TRUE(logged_since(mark, "device_metrics] Disconnected", scaled(10s)));
}

// --- the device metrics text ---------------------------------------------------------------

TEST_F(Metrics, TheDeviceMetricsTextIsTheReplyByteForByteWithoutAContentType) {
  uv1::DeviceTunnelCollectMetricsResponse reply;
  // The text includes bytes outside ASCII, which must pass through unchanged.
  reply.set_metrics_in_prometheus_line_format("# TYPE up gauge\nup{a=\"b\"} 1\n\xc3\xa9\n");
  gw->user.on("DeviceTunnelCollectMetrics", Reply::message(reply));
  size_t mark = log_mark();
  // Basic credentials are accepted here and forwarded as they are; the id's %20 reaches the back
  // end decoded.
  HttpResponse r = gw->get("/v1/devices/d%201/metrics", {{"authorization", "Basic dXNlcjpwdw=="}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, reply.metrics_in_prometheus_line_format());
  EXPECT_FALSE(r.has("content-type"));
  auto calls = gw->user.calls("DeviceTunnelCollectMetrics");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("authorization"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(calls[0].parsed<uv1::DeviceTunnelCollectMetricsRequest>().device_id(), "d 1");
  EXPECT_TRUE(logged_since(mark, "TRACE tarvex_rest_server_new::v1::device_metrics] get(d 1)"));

  // An empty reply is still 200 with an empty body.
  gw->user.on("DeviceTunnelCollectMetrics", Reply::message(uv1::DeviceTunnelCollectMetricsResponse{}));
  r = gw->get("/v1/devices/d/metrics", {{"authorization", "Bearer t"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // A back-end NOT_FOUND becomes a 404 whose body is the status message.
  gw->user.on("DeviceTunnelCollectMetrics", Reply::error(grpc::StatusCode::NOT_FOUND, "no device"));
  r = gw->get("/v1/devices/d/metrics", {{"authorization", "Bearer t"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no device");
}

TEST_F(Metrics, TheDeviceMetricsTextNeedsCredentials) {
  // Without credentials the request is refused before any call reaches the back end.
  HttpResponse r = gw->get("/v1/devices/d/metrics");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "Authorization is required");
  EXPECT_TRUE(gw->user.calls("DeviceTunnelCollectMetrics").empty());
  // An extra path segment does not match the route.
  EXPECT_EQ(gw->get("/v1/devices/d/x/metrics", {{"authorization", "Bearer t"}}).status, 404);
}

// --- the real clock ------------------------------------------------------------------------

TEST(MetricsRealClock, PingsFallEveryFiveSecondsAndASilentClientGoesAtTen) {
  // This gateway has no shortened ping, so its session uses the standard five-second ping and
  // ten-second limit.
  Gateway gw;
  gw.user.on("StreamTeamMetrics", Reply{{team_item().SerializeAsString(), team_item().SerializeAsString()},
                                        grpc::Status::OK, 0ms, 60s});
  WsClient c(gw.port);
  c.open(kTeamStream);
  c.auth("t");
  // The session's clock starts when the stream opens, which its first frame (the first ping
  // or item) marks: under a sanitizer the opening alone can take seconds.
  WsFrame f = c.next(scaled(12s));
  auto opened = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count(); };
  std::vector<double> pings;
  // Records when each ping falls, up to the close or the end of the connection.
  for (; f.kind != WsFrame::Close && f.kind != WsFrame::End; f = c.next(scaled(12s)))
    if (f.kind == WsFrame::Ping) pings.push_back(since());
  double closed = since();
  EXPECT_EQ(f.kind, WsFrame::Close);
  // Pings at about 0 s and 5 s, then the close at 10 s: the drop comes at the first tick past the
  // limit, not exactly at it.
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_LT(pings[0], 0.5);
  EXPECT_NEAR(pings[1], 5.0, 0.5);
  EXPECT_NEAR(closed, 10.0, 0.5);
  // In the log the limit is printed as whole seconds.
  EXPECT_TRUE(gw.process->wait_for("client has not sent heartbeat in over 10s; disconnecting", scaled(1s)));
}

// A graceful stop says goodbye to every open session with 1001 (going away): one streaming,
// one still waiting for its token and one whose stream the back end never opens, whose call
// the stop cancels. The process ends once they have closed, long before the stop's 30 s
// limit. The standard timing: a session waits 10 s for its token.
TEST(MetricsStop, TerminateClosesEverySessionWithGoingAway) {
  Gateway g;
  // The streaming session gets the first reply. The hanging reply is registered after it for the
  // opening session's call, which the back end never answers.
  g.user.on("StreamTeamMetrics",
            Reply{{team_item().SerializeAsString(), team_item().SerializeAsString()}, grpc::Status::OK, 0ms, 60s});
  Reply hang;
  hang.hang = true;
  g.user.on("StreamTeamMetrics", hang);
  WsClient streaming(g.port);
  streaming.open(kTeamStream);
  streaming.auth("tok");
  ASSERT_EQ(streaming.next_non_ping().kind, WsFrame::Text);
  WsClient waiting(g.port);
  waiting.open(kTeamStream);
  WsClient opening(g.port);
  opening.open(kTeamStream);
  opening.auth("tok");
  // Only two sessions send a token, so two calls are expected; the waiting session makes none.
  auto until = std::chrono::steady_clock::now() + scaled(5s);
  while (g.user.calls("StreamTeamMetrics").size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(g.user.calls("StreamTeamMetrics").size(), 2u);

  auto stop = std::chrono::steady_clock::now();
  g.process->signal(SIGTERM);
  // Each session, whatever its state, must get a close with 1001. The client answers in kind,
  // after which the server ends the connection.
  for (WsClient* c : {&streaming, &waiting, &opening}) {
    const char* what = c == &waiting ? "waiting" : c == &opening ? "opening" : "streaming";
    WsFrame f = c->next_non_ping(scaled(10s));
    ASSERT_EQ(f.kind, WsFrame::Close) << what;
    EXPECT_EQ(f.close_code(), 1001u) << what;
    c->close(1001);
    EXPECT_TRUE(c->ended()) << what;
  }
  until = std::chrono::steady_clock::now() + scaled(5s);
  // The stop cancels both back-end calls: the open stream and the one never answered.
  while (g.user.cancelled("StreamTeamMetrics") < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(g.user.cancelled("StreamTeamMetrics"), 2u);
  EXPECT_EQ(g.process->wait_exit(), 0);
  // The process must exit well before the stop's 30-second limit, showing it ended once the
  // sessions closed.
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 15s);
}

}  // namespace
}  // namespace tarvex::testing
