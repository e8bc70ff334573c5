#pragma once
// The server side of a WebSocket taken over from an HTTP connection. Beast does the framing;
// the opening handshake's checks and answers, and the close frame that answers a client's
// close, are ours, so a thin layer under Beast can replace what Beast would write there.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvex::http::websocket {

namespace asio = boost::asio;

// The largest message taken, all of its frames together (1009 beyond).
inline constexpr size_t kMaxMessageBytes = 65536;
// The largest payload of one frame. A frame beyond it is a protocol error of the client's,
// not an oversized message: Beast fails it alike, but what it writes then is replaced.
inline constexpr size_t kMaxFrameBytes = 65536;
// The most frames one message may have (1009 beyond, as for its bytes). Beast bounds only the
// bytes: a client sending empty fragments would keep one message, and its read, going for ever.
inline constexpr size_t kMaxMessageFrames = 1024;

// Follows the frame heads in the bytes a client sends, in Beast's order, to count the frames
// of each message; control frames between fragments do not count.
class FrameCounter {
 public:
  static constexpr size_t npos = size_t(-1);
  // Takes the next `n` bytes: the offset in them of the first byte of the first data frame
  // beyond kMaxMessageFrames of its message, or npos. Past that frame, or past the head of
  // a frame over kMaxFrameBytes, it stops counting.
  size_t feed(const unsigned char* p, size_t n);
  // A frame over kMaxFrameBytes has begun, its head whole; where, counted over all bytes fed.
  bool frame_too_big() const { return too_big_; }
  uint64_t too_big_at() const { return head_at_; }
  uint64_t fed() const { return fed_; }

 private:
  unsigned char head_[14] = {};
  size_t got_ = 0;        // bytes of the frame's head seen
  uint64_t payload_ = 0;  // bytes of the frame's payload still to come
  size_t frames_ = 0;     // of the message under way
  bool over_ = false;
  bool too_big_ = false;
  uint64_t fed_ = 0;      // bytes taken so far
  uint64_t head_at_ = 0;  // where the frame under way began
};

// The socket under Beast. While `swallow` is set, writes vanish (Beast's own 101 answer);
// once `close_answer` is armed, the next close frame Beast writes goes out as those bytes.
// The bytes read are screened: from the first data frame past kMaxMessageFrames of its
// message on, Beast reads instead a frame too big for kMaxMessageBytes, so the message fails
// as an oversized one does. A frame over kMaxFrameBytes reaches Beast in a read of its own,
// which Beast asks for only once it took all before without failing on it: that read arms
// `close_answer` with `frame_too_big_answer`, for the close frame Beast writes as it fails
// the frame.
class Tap {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  explicit Tap(beast::tcp_stream s) : s_(std::move(s)) {}

  executor_type get_executor() noexcept { return s_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return s_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    enum Step { Start, FromSocket, FromStandIn };
    return asio::async_compose<Token, void(beast::error_code, size_t)>(
        [this, b, step = Start](auto& self, beast::error_code ec = {}, size_t n = 0) mutable {
          switch (step) {
            case Start:
              if (stand_in_.empty()) {
                step = FromSocket;
                s_.async_read_some(b, std::move(self));
              } else {
                step = FromStandIn;
                asio::post(s_.get_executor(), std::move(self));
              }
              return;
            case FromSocket:
              return self.complete(ec, ec ? n : screen(b, n));
            case FromStandIn:
              if (std::exchange(arm_too_big_, false)) close_answer = frame_too_big_answer;
              return self.complete({}, take_stand_in(b, 0));
          }
        },
        token, s_);
  }

  // Screens bytes the client sent before the socket was handed over, as if read.
  void screen_early(std::string& bytes);

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    size_t n = asio::buffer_size(b);
    std::optional<std::string> instead;
    if (swallow) {
      instead.emplace();
    } else if (close_answer && is_close_frame(b, n)) {
      instead = std::exchange(close_answer, std::nullopt);
    }
    if (!instead) return s_.async_write_some(b, std::forward<Token>(token));
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [this, n](auto handler, std::string bytes) {
          auto data = std::make_shared<std::string>(std::move(bytes));
          auto ex = asio::get_associated_executor(handler, s_.get_executor());
          asio::async_write(s_, asio::buffer(*data),
                            asio::bind_executor(ex, [data, n, h = std::move(handler)](beast::error_code ec, size_t) mutable {
                              std::move(h)(ec, ec ? 0 : n);
                            }));
        },
        token, std::move(*instead));
  }

  bool swallow = false;
  std::optional<std::string> close_answer;
  std::string frame_too_big_answer;  // nothing unless set

 private:
  template <class Buffers>
  static bool is_close_frame(const Buffers& b, size_t n) {
    unsigned char head[2];
    if (asio::buffer_copy(asio::buffer(head), b) != 2) return false;
    return head[0] == 0x88 && size_t(head[1] & 0x7f) + 2 == n;
  }
  // Screens the `n` bytes just read into `b`: how many Beast reads.
  template <class Buffers>
  size_t screen(const Buffers& b, size_t n) {
    const uint64_t start = frames_.fed();
    size_t seen = 0;
    for (auto piece : beast::buffers_range_ref(b)) {
      if (seen == n) break;
      const size_t len = std::min(piece.size(), n - seen);
      const size_t at = frames_.feed(static_cast<const unsigned char*>(piece.data()), len);
      if (at != FrameCounter::npos) {
        refuse_rest();
        return seen + at + take_stand_in(b, seen + at);
      }
      seen += len;
      if (frames_.frame_too_big() && !too_big_held_) return hold_too_big(b, n, start);
    }
    return n;
  }
  // The frame over the limit, from its first byte on, waits for Beast's next read; begun in
  // an earlier read, Beast is at it already.
  template <class Buffers>
  size_t hold_too_big(const Buffers& b, size_t n, uint64_t start) {
    too_big_held_ = true;
    if (frames_.too_big_at() <= start) {
      close_answer = frame_too_big_answer;
      return n;
    }
    const auto cut = static_cast<size_t>(frames_.too_big_at() - start);
    beast::buffers_suffix<Buffers> rest(b);
    rest.consume(cut);
    stand_in_.resize(n - cut);
    asio::buffer_copy(asio::buffer(stand_in_), rest);
    arm_too_big_ = true;
    return cut;
  }
  // Copies what it can of the stand-in into `b` from the offset `from`.
  template <class Buffers>
  size_t take_stand_in(const Buffers& b, size_t from) {
    beast::buffers_suffix<Buffers> rest(b);
    rest.consume(from);
    const size_t k = asio::buffer_copy(rest, asio::buffer(stand_in_));
    stand_in_.erase(0, k);
    return k;
  }
  void refuse_rest();

  beast::tcp_stream s_;
  FrameCounter frames_;
  bool too_big_held_ = false;  // the frame over the limit was seen
  bool arm_too_big_ = false;   // and the stand-in begins with it
  std::string stand_in_;       // what Beast reads next instead of the socket
};

// After the close frame the server shuts its sending side at once (RFC 6455 7.1.1: the
// server closes first) instead of waiting for the client's end, which may never come.
void teardown(beast::role_type role, Tap& t, beast::error_code& ec);
template <class Handler>
void async_teardown(beast::role_type role, Tap& t, Handler&& h) {
  beast::error_code ec;
  teardown(role, t, ec);
  asio::post(t.get_executor(), [h = std::forward<Handler>(h), ec]() mutable { std::move(h)(ec); });
}

using Stream = beast::websocket::stream<Tap>;

// The handshake's checks in their order: nullopt when the request may be upgraded, else
// its refusal (a reason phrase of its own, no body).
std::optional<Response> refuse_handshake(const Request& req);

// RFC 6455 4.2.2: base64 of the SHA-1 of the key and the protocol's GUID.
std::string accept_key(std::string_view key);

// Takes the connection over: answers 101 and gives the open WebSocket, or nullptr when the
// client went away first. Bytes the client sent after its request are kept.
asio::awaitable<std::unique_ptr<Stream>> accept(beast::tcp_stream stream, std::string early_bytes,
                                                std::string_view key);

// A close code that may be sent on the wire (RFC 6455 7.4).
bool valid_close_code(unsigned code);

// A close frame as a server writes it: no code, or the code and the reason.
std::string close_frame(std::optional<unsigned> code, std::string_view reason = {});

// The close frame that answers a client's close frame, as Beast read it: its code and reason
// echoed, none without a code, 1002 for a code that may not be sent on the wire.
std::string close_answer(const beast::websocket::close_reason& cr);

}  // namespace tarvex::http::websocket
