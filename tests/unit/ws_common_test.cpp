// receive_bearer_token over a real in-process WebSocket pair.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>

#include "pattern/ws_common.hpp"

namespace tarvex {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

using ClientScript = std::function<asio::awaitable<void>(ws::stream<beast::tcp_stream>&)>;

// Runs the server side's wait against a client that plays `script`.
Expected<std::string> exchange(ClientScript script) {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::optional<Expected<std::string>> result;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto sock = co_await acceptor.async_accept(asio::use_awaitable);
    v1::ws_common::WsStream server(beast::tcp_stream(std::move(sock)));
    co_await server.async_accept(asio::use_awaitable);
    result.emplace(co_await v1::ws_common::receive_bearer_token(server));
  }, asio::detached);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    ws::stream<beast::tcp_stream> client(ctx);
    co_await client.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    co_await client.async_handshake("localhost", "/", asio::use_awaitable);
    co_await script(client);
    // Keep the connection until the server has decided.
    beast::flat_buffer b;
    co_await client.async_read(b, asio::as_tuple(asio::use_awaitable));
  }, asio::detached);
  ctx.run_for(std::chrono::seconds(5));
  return result.value_or(Expected<std::string>(StatusError(grpc::StatusCode::DEADLINE_EXCEEDED, "no result")));
}

TEST(ReceiveBearerToken, TakesTheTokenAfterPingsAndBinaryFrames) {
  auto r = exchange([](ws::stream<beast::tcp_stream>& c) -> asio::awaitable<void> {
    co_await c.async_ping({}, asio::use_awaitable);
    c.binary(true);
    std::string bin = "\x01\x02";
    co_await c.async_write(asio::buffer(bin), asio::use_awaitable);
    c.text(true);
    std::string msg = R"({"other":[1,{"deep":null}],"authorization":"Bearer tok.en"})";
    co_await c.async_write(asio::buffer(msg), asio::use_awaitable);
  });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "tok.en");
}

TEST(ReceiveBearerToken, AuthMsgForms) {
  struct Case {
    std::string text;
    std::optional<std::string> token;
  };
  for (auto& c : std::vector<Case>{{R"(["Bearer abc"])", "abc"},
                                   {R"({"authorization":"Bearer "})", ""},
                                   {R"(  {"authorization":"Bearer x"}  )", "x"},
                                   {R"({"authorization":"Basic abc"})", std::nullopt},
                                   {R"({"authorization":"bearer abc"})", std::nullopt},
                                   {R"({"other":"Bearer abc"})", std::nullopt},
                                   {R"({"authorization":"Bearer a","authorization":"Bearer b"})", std::nullopt},
                                   {R"({"authorization":7})", std::nullopt},
                                   {R"(["Bearer a","Bearer b"])", std::nullopt},
                                   {"not json", std::nullopt},
                                   {R"({"authorization":"Bearer a"} x)", std::nullopt}}) {
    auto r = v1::ws_common::parse_auth_msg(c.text);
    EXPECT_EQ(r.ok(), c.token.has_value()) << c.text;
    if (r.ok() && c.token) {
      EXPECT_EQ(*r, *c.token) << c.text;
    }
  }
  // Through the socket, the first text frame decides; a later one is never read.
  auto r = exchange([](ws::stream<beast::tcp_stream>& c) -> asio::awaitable<void> {
    c.text(true);
    std::string bad = R"({"authorization":"Token x"})", good = R"({"authorization":"Bearer y"})";
    co_await c.async_write(asio::buffer(bad), asio::use_awaitable);
    co_await c.async_write(asio::buffer(good), asio::use_awaitable);
  });
  EXPECT_FALSE(r.ok());
}

TEST(ReceiveBearerToken, CloseBeforeTheToken) {
  auto r = exchange([](ws::stream<beast::tcp_stream>& c) -> asio::awaitable<void> {
    co_await c.async_close(ws::close_code::normal, asio::use_awaitable);
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(r.error().message(), "");
}

TEST(ReceiveBearerToken, StreamEndingBeforeTheTokenFails) {
  auto r = exchange([](ws::stream<beast::tcp_stream>& c) -> asio::awaitable<void> {
    c.next_layer().socket().shutdown(tcp::socket::shutdown_both);
    co_return;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

}  // namespace
}  // namespace tarvex
