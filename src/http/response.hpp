#pragma once
// What a handler answers. The connection adds content-length and date; nothing else is implied.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/buffer.hpp"

namespace tarvex::http {

struct Response {
  explicit Response(unsigned s = 200) : status(s) {}
  unsigned status;
  std::string reason;  // the status line's phrase when not the standard one
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body written in place (the JSON answers of records): sent instead of `body` when it
  // holds bytes, as they lie.
  Buffer written;
  // An answer that may carry no body at all (204, 304): no content-length either.
  bool no_body = false;

  Response& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  static Response json(std::string body, unsigned status = 200) {
    Response r(status);
    r.header("content-type", "application/json");
    r.body = std::move(body);
    return r;
  }
  static Response json(Buffer body, unsigned status = 200) {
    Response r(status);
    r.header("content-type", "application/json");
    r.written = std::move(body);
    return r;
  }
  static Response text(unsigned status, std::string body) {
    Response r(status);
    r.header("content-type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
  }
  // The framework's own answers for a body that cannot be read as its record, and for a
  // record that cannot be written.
  static Response deserialize_error(std::string_view why) {
    return text(400, "Json deserialize error: " + std::string(why));
  }
  static Response serialize_error(std::string_view why) {
    return text(500, "Json serialize error: " + std::string(why));
  }
  static Response empty(unsigned status) {
    Response r(status);
    if (status == 204 || status == 304 || status < 200) r.no_body = true;
    return r;
  }
};

}  // namespace tarvex::http
