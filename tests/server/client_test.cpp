// The back-end client layer against a real gRPC server: size limit, missing and extra
// messages, the wire check, unknown fields, credentials and streams.
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/client.hpp"
#include "support/fake_backend.hpp"
#include "support/slowdown.hpp"
#include "tarvex/user/v1/accounts_rpc.pb.h"
#include "tarvex/user/v1/common_rpc.pb.h"
#include "tarvex/user/v1/files_rpc.pb.h"

namespace tarvex::testing {
namespace {

namespace asio = boost::asio;
namespace uv1 = tarvex::user::v1;

// How the tests' io_contexts run: as a worker does (its own completion queue), or plainly,
// so that completions come from the shared queue's thread.
bool g_own_loop = false;

// Runs the context until its work is done, either through the backend's own loop or through the
// plain io_context run.
void drive(asio::io_context& ctx) {
  if (g_own_loop)
    backend::run(ctx);
  else
    ctx.run();
}

// The tests' io_context, as a worker's, is never destroyed: the thread that posted the
// completion which ended a coroutine may still be waking the context after it has run.
asio::io_context& test_context() {
  // Allocated once and never freed, for the reason given above.
  static auto* ctx = new asio::io_context;
  // The context stops each time its work runs out; restart lets the next run use it again.
  ctx->restart();
  return *ctx;
}

// Runs one coroutine to its end.
template <class T, class F>
T run(F f) {
  asio::io_context& ctx = test_context();
  // Held in an optional so the result type need not be default-constructible.
  std::optional<T> out;
  // The completion handler rethrows any exception from the coroutine, so it leaves drive() and
  // fails the test instead of being lost.
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await f()); }, [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  drive(ctx);
  return std::move(*out);
}

// Makes one Noop call and waits for its result.
Expected<uv1::NoopResponse> noop(const backend::Client& c) {
  return run<Expected<uv1::NoopResponse>>([&]() -> asio::awaitable<Expected<uv1::NoopResponse>> {
    co_return co_await c.unary<uv1::NoopResponse>("Noop", uv1::NoopRequest{});
  });
}

// A length-delimited field 15 (unknown to every reply) of `total` bytes in all.
std::string unknown_field_of_size(size_t total) {
  // Holds the length as a varint forced to four bytes.
  std::string varint;
  // Subtracting the tag and length bytes makes the whole field exactly total bytes. For example,
  // total 4194304 gives n 4194299.
  size_t n = total - 1 - 4;  // tag, four-byte length
  // The continuation bit is set on the first three bytes even when fewer would do, so the length
  // always takes four bytes and the size stays exact.
  for (int i = 0; i < 4; ++i) varint.push_back(static_cast<char>(((n >> (7 * i)) & 0x7f) | (i < 3 ? 0x80 : 0)));
  return std::string("\x7a", 1) + varint + std::string(n, 'x');
}

// Runs each test twice: the parameter picks how drive() runs the context.
class ClientTest : public ::testing::TestWithParam<bool> {
 protected:
  // Calls fail at once while the channel is not connected; connected first, as the
  // gateway's channels are at start, a call fails only for what the test sets up.
  void SetUp() override {
    // Set before any call so drive() uses this run's loop.
    g_own_loop = GetParam();
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + scaled(std::chrono::seconds(10))));
  }
  // Declared before channel so the fake server is started and has a port when the channel is made.
  FakeBackend fake;
  // Connects to the fake server on loopback without TLS.
  backend::Channel channel = backend::make_channel("127.0.0.1:" + std::to_string(fake.port()), grpc::InsecureChannelCredentials());

  // A client with no credentials, so calls carry no authorization metadata.
  backend::Client plain() { return backend::Client(channel, backend::kUserService); }

  Expected<uv1::FindAccountsResponse> find_accounts(const backend::Client& c) {
    return run<Expected<uv1::FindAccountsResponse>>([&]() -> asio::awaitable<Expected<uv1::FindAccountsResponse>> {
      co_return co_await c.unary<uv1::FindAccountsResponse>("FindAccounts", uv1::FindAccountsRequest{});
    });
  }
};

// Checks each way a reply can fail, or unexpectedly succeed, and the status code and message the
// client reports.
TEST_P(ClientTest, ReplyFailures) {
  uv1::FindAccountsResponse two;
  two.add_accounts()->set_id("a1");
  std::string first = two.SerializeAsString();
  struct Case {
    std::string name;
    Reply reply;
    grpc::StatusCode code;
    std::string message;  // empty: success
  };
  // Two messages for one unary call; the second must still decode.
  Reply two_messages{{first, std::string("\x0a\x02\x0a\x00", 4)}};
  // The second message holds a string whose byte is not UTF-8, so it fails decoding although the
  // first was fine.
  Reply bad_second{{first, std::string("\x0a\x03\x12\x01\xff", 5)}};
  // A message followed by a failing status; the status wins.
  Reply status_after_message{{first}, grpc::Status(grpc::StatusCode::ABORTED, "late")};
  // The size limit is 4194304 bytes: a reply of exactly that size decodes, one more byte gives
  // OUT_OF_RANGE.
  std::vector<Case> cases = {
      {"no message", Reply::none(), grpc::StatusCode::INTERNAL, "Missing response message."},
      {"service status", Reply::error(grpc::StatusCode::NOT_FOUND, "no such thing"), grpc::StatusCode::NOT_FOUND,
       "no such thing"},
      {"two messages: the first counts", two_messages, grpc::StatusCode::OK, ""},
      {"a bad second message fails the call", bad_second, grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: Account.email: FindAccountsResponse.accounts: invalid string value: data "
       "is not UTF-8 encoded"},
      {"failing trailers after the message", status_after_message, grpc::StatusCode::ABORTED, "late"},
      {"exactly the limit", Reply::bytes(unknown_field_of_size(4194304)), grpc::StatusCode::OK, ""},
      {"one byte over", Reply::bytes(unknown_field_of_size(4194305)), grpc::StatusCode::OUT_OF_RANGE,
       "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
      {"wrong wire type", Reply::bytes(std::string("\x0a\x02\x10\x01", 4)), grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: Account.email: FindAccountsResponse.accounts: invalid wire type: Varint "
       "(expected LengthDelimited)"},
      {"truncated", Reply::bytes(std::string("\x0a\x05\x0a\x01", 4)), grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: FindAccountsResponse.accounts: buffer underflow"},
      // An unknown group (field 15) holding a field number 0: refused as at the top level.
      {"zero tag inside a group", Reply::bytes(std::string("\x7b\x00\x00\x7c", 4)), grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: invalid tag value: 0"},
  };
  for (auto& c : cases) {
    // on() replaces the handler each pass, so each case sees only its own reply.
    fake.on("FindAccounts", c.reply);
    auto r = find_accounts(plain());
    // An empty message marks a case that must succeed.
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().message());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// Checks that a decode error names each nesting level, innermost first.
TEST_P(ClientTest, DecodeErrorNamesEveryLevelInnermostFirst) {
  // linked_accounts[0].identity.email holds a byte that is not UTF-8.
  std::string identity = std::string("\x0a\x01\xff", 3);
  // Length bytes are single bytes, which holds while each part stays under 128 bytes.
  std::string account = "\x12" + std::string(1, static_cast<char>(identity.size())) + identity;
  std::string reply = "\x0a" + std::string(1, static_cast<char>(account.size())) + account;
  fake.on("FindLinkedAccounts", Reply::bytes(reply));
  auto r = run<Expected<uv1::FindLinkedAccountsResponse>>([&]() -> asio::awaitable<Expected<uv1::FindLinkedAccountsResponse>> {
    co_return co_await plain().unary<uv1::FindLinkedAccountsResponse>("FindLinkedAccounts", uv1::FindLinkedAccountsRequest{});
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed to decode Protobuf message: Identity.email: LinkedAccount.identity: "
            "FindLinkedAccountsResponse.linked_accounts: invalid string value: data is not UTF-8 encoded");
}

// Checks that unknown fields are dropped both inside an account and at the top level, and that a
// field set twice keeps its last value.
TEST_P(ClientTest, UnknownFieldsAreDroppedAndRepeatsKeepTheLastValue) {
  // accounts[0] = {id "a", field 99 varint, id "b"}
  std::string account = std::string("\x0a\x01" "a" "\x98\x06\x07" "\x0a\x01" "b", 9);
  // A trailing unknown varint field is added at the top level.
  std::string reply = "\x0a" + std::string(1, static_cast<char>(account.size())) + account + "\x78\x01";
  fake.on("FindAccounts", Reply::bytes(reply));
  auto r = find_accounts(plain());
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->accounts_size(), 1);
  EXPECT_EQ(r->accounts(0).id(), "b");
  // Serializing again shows only the last id; no unknown field is kept.
  EXPECT_EQ(r->SerializeAsString(), std::string("\x0a\x03\x0a\x01" "b", 5));
}

// Checks that an empty request goes out as zero bytes on the full method path and with no
// authorization header.
TEST_P(ClientTest, EmptyRequestSendsZeroBytes) {
  auto r = noop(plain());
  EXPECT_TRUE(r.ok());
  auto calls = fake.calls("Noop");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/tarvex.user.v1.User/Noop");
  EXPECT_EQ(calls[0].request, "");
  EXPECT_FALSE(calls[0].header("authorization"));
}

// Checks which credential texts go out as authorization metadata and which fail locally.
TEST_P(ClientTest, CredentialsTravelAsAuthorizationMetadata) {
  struct Case {
    std::string creds;
    bool sent;
  };
  // Spaces and the empty string are sent; tabs, line feeds, DEL and non-ASCII bytes are refused.
  for (auto c : std::vector<Case>{{"abc", true},
                                  {"", true},
                                  {" two blanks", true},
                                  {"tab\there", false},
                                  {"line\nfeed", false},
                                  {"del\x7f", false},
                                  {"caf\xc3\xa9", false}}) {
    fake.clear();
    // Credentials are given as a scheme and a value, sent as "Bearer " plus the value, so the
    // empty value sends "Bearer ".
    backend::Client client(channel, backend::kUserService, backend::Credentials{"Bearer", c.creds});
    auto r = noop(client);
    if (c.sent) {
      ASSERT_TRUE(r.ok()) << c.creds;
      ASSERT_EQ(fake.calls().size(), 1u);
      EXPECT_EQ(fake.calls()[0].header("authorization"), "Bearer " + c.creds);
    } else {
      ASSERT_FALSE(r.ok()) << c.creds;
      EXPECT_EQ(r.error().code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(r.error().message(), "failed to parse metadata value");
      // A refused value fails with INVALID_ARGUMENT before the call is made; the server sees no
      // call.
      EXPECT_TRUE(fake.calls().empty()) << "nothing may be sent";
    }
  }
}

// What a stream read collected: item counts in order, the error that ended it if any, and whether
// it ended cleanly.
struct StreamResult {
  std::vector<uint64_t> counts;
  std::optional<StatusError> error;
  bool ended = false;
};

// Reads up to max_items items; stopping early returns from the coroutine and drops the open
// stream.
StreamResult read_stream(const backend::Client& client, int max_items = 100) {
  return run<StreamResult>([&]() -> asio::awaitable<StreamResult> {
    StreamResult out;
    uv1::StreamTeamMetricsRequest req;
    req.set_id("t1");
    auto s = co_await client.stream("StreamTeamMetrics", req);
    // An error can come from opening the stream as well as from a later read.
    if (!s) {
      out.error = s.error();
      co_return out;
    }
    for (int i = 0; i < max_items; ++i) {
      uv1::StreamTeamMetricsResponse item;
      auto n = co_await (*s)->next(item);
      if (!n) {
        out.error = n.error();
        co_return out;
      }
      // A successful read that returns false is the clean end of the stream.
      if (!*n) {
        out.ended = true;
        co_return out;
      }
      out.counts.push_back(item.device_count());
    }
    co_return out;
  });
}

// Checks reading a stream in full, a bad item partway, a failing status after items, and an error
// with no items.
TEST_P(ClientTest, ServerStreams) {
  auto item = [](uint64_t n) {
    uv1::StreamTeamMetricsResponse m;
    m.set_device_count(n);
    return m.SerializeAsString();
  };
  Reply items{{item(1), item(2), item(3)}};
  // A pause between items so each read waits on the server.
  items.between = std::chrono::milliseconds(20);
  fake.on("StreamTeamMetrics", items);
  auto r = read_stream(plain());
  EXPECT_EQ(r.counts, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(r.ended);
  EXPECT_FALSE(r.error);

  // The second item does not decode; the first is kept and the read fails.
  Reply broken{{item(7), std::string("\x08\x01\x0a", 3)}};
  fake.on("StreamTeamMetrics", broken);
  r = read_stream(plain());
  EXPECT_EQ(r.counts, (std::vector<uint64_t>{7}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(r.error->message().starts_with("failed to decode Protobuf message: "));

  // A stream that fails after an item keeps what came with its status.
  Reply failing{{item(1)}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone", "\x08\x0e")};
  failing.trailers = {{"x-note", "later"}};
  fake.on("StreamTeamMetrics", failing);
  r = read_stream(plain());
  EXPECT_EQ(r.counts, (std::vector<uint64_t>{1}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "gone");
  EXPECT_EQ(r.error->details(), "\x08\x0e");
  EXPECT_EQ(r.error->metadata(), (StatusError::Metadata{{"x-note", "later"}}));

  // An error before any item: no counts and the status code passed through.
  fake.on("StreamTeamMetrics", Reply::error(grpc::StatusCode::PERMISSION_DENIED, "no"));
  r = read_stream(plain());
  EXPECT_TRUE(r.counts.empty());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code(), grpc::StatusCode::PERMISSION_DENIED);
}

// Checks that dropping a stream midway cancels it and leaves the channel usable.
TEST_P(ClientTest, DroppingAStreamCancelsIt) {
  Reply endless;
  // Enough empty items at 5 ms apart that the stream is still running when the reader stops after
  // three.
  for (int i = 0; i < 1000; ++i) endless.messages.push_back("");
  endless.between = std::chrono::milliseconds(5);
  fake.on("StreamTeamMetrics", endless);
  auto r = read_stream(plain(), 3);
  EXPECT_EQ(r.counts.size(), 3u);
  // The channel stays usable after the cancelled stream.
  auto n = noop(plain());
  EXPECT_TRUE(n.ok());
}

// Both coroutines share one context and are spawned before it runs.
TEST_P(ClientTest, CallsOutTogetherEachCompleteAndTheLoopServesItsOtherWork) {
  // A slow call, and meanwhile a timer followed by a fast call: the fast one must not wait
  // for the slow one, and the loop must keep running its own work while calls are out.
  Reply slow = Reply::bytes("");
  // Scaled so the delay stays long relative to the timer on slower runs.
  slow.delay = scaled(std::chrono::milliseconds(500));
  fake.on("FindAccounts", slow);
  asio::io_context& ctx = test_context();
  std::vector<std::string> order;
  auto client = plain();
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto r = co_await client.unary<uv1::FindAccountsResponse>("FindAccounts", uv1::FindAccountsRequest{});
        order.push_back(r.ok() ? "slow" : "slow failed");
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // 20 ms is well inside the slow call's delay, so the timer must fire while the slow call
        // is out.
        asio::steady_timer t(ctx, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        order.push_back("timer");
        auto r = co_await client.unary<uv1::NoopResponse>("Noop", uv1::NoopRequest{});
        order.push_back(r.ok() ? "fast" : "fast failed");
      },
      asio::detached);
  drive(ctx);
  // The fast call finishing before the slow one shows calls do not wait on each other in either
  // loop mode.
  EXPECT_EQ(order, (std::vector<std::string>{"timer", "fast", "slow"}));
}

// Names each run by its parameter: true runs on the worker's own queue, false on the shared one.
INSTANTIATE_TEST_SUITE_P(Loops, ClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OwnQueue" : "SharedQueue"; });

}  // namespace
}  // namespace tarvex::testing
