/*
 * Reads WebSocket authorization: `receive_bearer_token` reads frames until a text message arrives,
 * then `parse_auth_msg` reads its AuthMsg envelope and strips the "Bearer " prefix.
 */
#include "pattern/ws_common.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "json/codec.hpp"
#include "json/envelope.hpp"

namespace tarvex::v1::ws_common {

namespace asio = boost::asio;
namespace beast = boost::beast;

Expected<std::string> parse_auth_msg(std::string_view text) {
  std::string value;
  // The envelope reader calls this on the value of "authorization" to fill `value`.
  auto read_string = [&](json::Tokenizer& t) { return json::read_string_value(t, value); };
  if (auto err = json::read_envelope(text, json::Envelope{"authorization", "AuthMsg"}, read_string))
    return StatusError(grpc::StatusCode::INVALID_ARGUMENT, "invalid AuthMsg: " + json::format_error(*err));
  if (!value.starts_with("Bearer "))
    return StatusError(grpc::StatusCode::UNAUTHENTICATED, "A bearer token is required");
  // Seven is the length of "Bearer ", so "Bearer abc" gives "abc" and "Bearer " alone gives an
  // empty token.
  return value.substr(7);
}

asio::awaitable<Expected<std::string>> receive_bearer_token(WsStream& ws) {
  beast::flat_buffer buf;
  for (;;) {
    // Clearing on each pass keeps a dropped binary frame from prefixing the next text message.
    buf.clear();
    auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    // A close frame fails with no message; any other read error is INTERNAL with its text.
    if (ec == beast::websocket::error::closed) co_return StatusError(grpc::StatusCode::INVALID_ARGUMENT, "");
    if (ec) co_return StatusError(grpc::StatusCode::INTERNAL, ec.message());
    if (!ws.got_text()) continue;  // binary messages are dropped
    auto data = buf.cdata();
    co_return parse_auth_msg(std::string_view(static_cast<const char*>(data.data()), data.size()));
  }
}

}  // namespace tarvex::v1::ws_common
