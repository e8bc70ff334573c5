#pragma once
// The WebSocket counterpart of `authorize`: the bearer token comes in the first text frame.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/status_error.hpp"
#include "http/websocket.hpp"

namespace tarvex::v1::ws_common {

using WsStream = http::websocket::Stream;

// Waits for the first text message, an AuthMsg {"authorization":"Bearer <token>"} (or
// ["Bearer <token>"]), and gives the token. Binary messages are dropped; a close frame
// fails with code 3 and no message. Beast answers pings itself.
boost::asio::awaitable<Expected<std::string>> receive_bearer_token(WsStream& ws);

// The token out of an AuthMsg text, or why it is not one.
Expected<std::string> parse_auth_msg(std::string_view text);

}  // namespace tarvex::v1::ws_common
