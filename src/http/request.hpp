#pragma once
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::http {

namespace beast = boost::beast;

struct Request {
  beast::http::request_header<> head;
  std::string_view path;   // the target up to "?"
  std::string_view query;  // after the first "?", or empty
  bool has_query = false;
  std::string body;        // decoded, for the routes that take a JSON body

  // First occurrence, name matched without regard to case.
  std::optional<std::string_view> header(std::string_view name) const {
    auto it = head.find(name);
    if (it == head.end()) return std::nullopt;
    return it->value();
  }
};

struct Worker;

// The connection a WebSocket handler takes over.
struct Connection {
  beast::tcp_stream& stream;
  beast::flat_buffer& buffer;
  Worker& worker;      // for a `Held` that keeps the taken connection on its books
  bool taken = false;  // the handler owns the socket now; the connection loop ends
};

}  // namespace tarvex::http
