#pragma once
// What a handler answers. The connection adds content-length and date; nothing else is implied.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/buffer.hpp"

namespace tarvex::http {

// A body made while it is sent: the connection writes the head at once, then each piece as
// one chunk of the chunked transfer coding. It asks for the next piece only once the last
// one is written, so a slow client holds back the source instead of filling memory.
class BodySource {
 public:
  enum class Next {
    Piece,   // `out` holds the next bytes (an empty piece adds nothing)
    End,     // complete: the last-chunk follows
    Broken,  // cannot be completed: the connection ends without the last-chunk
  };
  virtual ~BodySource() = default;
  // A client that leaves cancels the wait: the coroutine's terminal cancellation.
  virtual boost::asio::awaitable<Next> next(std::string& out) = 0;
};

// The longest value a field of a streamed answer's head can carry (beast's field limit).
inline constexpr std::size_t kMaxFieldValue = 65533;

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
  // Set: the body comes from here, in chunked transfer coding, and `body` is not sent.
  std::shared_ptr<BodySource> source;  // shared only so that an answer stays copyable

  // The body that is sent: `written` when it holds bytes, else `body`.
  std::size_t body_size() const { return written.empty() ? body.size() : written.size(); }
  template <class F>
  void each_body_piece(F&& f) const {
    if (written.empty()) {
      f(std::string_view(body));
    } else {
      written.each(f);
    }
  }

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
  static Response streamed(std::unique_ptr<BodySource> source) {
    Response r(200);
    r.source = std::move(source);
    return r;
  }
  static Response empty(unsigned status) {
    Response r(status);
    if (status == 204 || status == 304 || status < 200) r.no_body = true;
    return r;
  }
};

}  // namespace tarvex::http
