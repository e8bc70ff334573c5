// The WebSocket server side as a metrics session reads it: what a client sends after its
// upgrade request (a prefix of it as the bytes read with the request) goes through our
// socket layer and Beast's frame reader over a loopback connection, and every frame the
// server writes back is checked. The first byte also picks a cheaper mode: one close
// payload through Beast's close reader and our answer to it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/detail/frame.hpp>
#include <vector>

#include "fuzz/check.hpp"
#include "http/websocket.hpp"

using namespace tarvex;
namespace asio = boost::asio;
namespace bws = boost::beast::websocket;
namespace ws = http::websocket;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A close payload the peer's reader takes: none, or a code that may be sent and UTF-8.
bool readable_close(std::string_view payload, bws::close_reason& cr) {
  boost::beast::error_code ec;
  bws::detail::read_close(cr, asio::buffer(payload.data(), payload.size()), ec);
  return !ec;
}

void check_close_answer(std::string_view payload) {
  bws::close_reason cr;
  if (!readable_close(payload, cr)) return;  // Beast fails the connection with 1002 itself
  const std::string answer = ws::close_answer(cr);
  fuzz::must(answer.size() >= 2 && answer[0] == '\x88' && size_t(answer[1]) == answer.size() - 2 &&
                 answer.size() - 2 <= 125,
             "a close answer is not one unmasked close frame");
  const std::string_view back(answer.data() + 2, answer.size() - 2);
  bws::close_reason again;
  fuzz::must(readable_close(back, again), "a close answer is not readable");
  fuzz::must(back.empty() || ws::valid_close_code(again.code), "a close answer carries a code not to be sent");
  if (cr.code == bws::close_code::none)
    fuzz::must(back.empty(), "a close without code is not answered without code");
  else if (ws::valid_close_code(cr.code))
    fuzz::must(back == payload, "a close that may be echoed is answered otherwise");
  else
    fuzz::must(again.code == 1002 && again.reason.empty(), "a code not to be sent is answered otherwise than 1002");
}

// The frames walked whole, up to the first one refused for its message's frame count or
// its own size, or the first cut one.
struct Walk {
  size_t frame_over = ws::FrameCounter::npos;  // the first data frame past the frame count
  size_t too_big = ws::FrameCounter::npos;     // the first frame over kMaxFrameBytes, head whole
  // The close a message_too_big failure writes: at the first data frame that takes its
  // message, by declared lengths, past kMaxMessageBytes (or past the frame count).
  std::optional<bool> too_big_fails;  // whether that frame is itself over kMaxFrameBytes
};

Walk walk(std::string_view b) {
  Walk w;
  size_t frames = 0;
  uint64_t message = 0;  // declared bytes of the message's frames before
  for (size_t i = 0; i < b.size();) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(b[i + k]); };
    const bool data = (byte(0) & 0x0f) < 8;
    if (data) {
      if (byte(0) & 0x0f) frames = 0, message = 0;
      if (++frames > ws::kMaxMessageFrames) {
        w.frame_over = i;
        if (!w.too_big_fails) w.too_big_fails = false;
        return w;
      }
      if (byte(0) & 0x80) frames = 0;
    }
    const size_t left = b.size() - i;
    if (left < 2) break;
    size_t head = (byte(1) & 0x7f) == 126 ? 4 : (byte(1) & 0x7f) == 127 ? 10 : 2;
    if (left < head) break;
    uint64_t len = byte(1) & 0x7f;
    if (head > 2) {
      len = 0;
      for (size_t k = 2; k < head; ++k) len = len << 8 | byte(k);
    }
    if (data && !w.too_big_fails && len > ws::kMaxMessageBytes - std::min<uint64_t>(message, ws::kMaxMessageBytes))
      w.too_big_fails = len > ws::kMaxFrameBytes;
    head += (byte(1) & 0x80) ? 4 : 0;
    if (left < head) break;
    if (len > ws::kMaxFrameBytes) {
      w.too_big = i;
      return w;
    }
    if (len > left - head) break;
    message = (byte(0) & 0x80) ? 0 : message + len;
    i += head + len;
  }
  return w;
}

asio::io_context& ctx() {
  static asio::io_context c;
  return c;
}

tcp::acceptor& acceptor() {
  static tcp::acceptor a(ctx(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a;
}

struct Outcome {
  bool opened = false;
  std::vector<size_t> messages;
  boost::beast::error_code end;
  std::string wire;  // what the client received
};

// As the metrics session reads: whole messages; close frames answered by close_answer once
// streaming, by nothing before.
asio::awaitable<void> serve(tcp::socket s, std::string early, bool streaming, Outcome& o) {
  auto w = co_await ws::accept(boost::beast::tcp_stream(std::move(s)), std::move(early), "dGhlIHNhbXBsZSBub25jZQ==");
  if (!w) co_return;
  o.opened = true;
  if (streaming) w->next_layer().frame_too_big_answer = ws::close_frame(std::nullopt);
  ws::Stream* sp = w.get();
  w->control_callback([sp, streaming](bws::frame_type kind, boost::beast::string_view) {
    if (kind != bws::frame_type::close) return;
    if (streaming)
      sp->next_layer().close_answer = ws::close_answer(sp->reason());
    else
      sp->next_layer().close_answer.emplace();
  });
  boost::beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await w->async_read(buf, kTuple);
    if (ec) {
      o.end = ec;
      break;
    }
    o.messages.push_back(n);
  }
  boost::beast::error_code ignored;
  w->next_layer().next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> client(tcp::socket& c, std::string_view bytes, Outcome& o) {
  co_await asio::async_write(c, asio::buffer(bytes.data(), bytes.size()), kTuple);
  boost::beast::error_code ignored;
  c.shutdown(tcp::socket::shutdown_send, ignored);
  char tmp[65536];
  for (;;) {
    auto [ec, n] = co_await c.async_read_some(asio::buffer(tmp), kTuple);
    o.wire.append(tmp, n);
    if (ec) co_return;
  }
}

// The frames the server wrote after its 101 answer: pongs, then at most one close, last.
void check_wire(const Outcome& o, const Walk& walked, bool streaming) {
  std::string_view w = o.wire;
  const size_t head = w.find("\r\n\r\n");
  fuzz::must(w.starts_with("HTTP/1.1 101 ") && head != std::string_view::npos, "no 101 answer");
  w.remove_prefix(head + 4);
  std::optional<std::string_view> close;
  while (!w.empty()) {
    fuzz::must(!close, "a frame after the close frame");
    fuzz::must(w.size() >= 2, "a cut frame");
    const auto b0 = static_cast<unsigned char>(w[0]), b1 = static_cast<unsigned char>(w[1]);
    fuzz::must((b1 & 0x80) == 0 && (b1 & 0x7f) <= 125, "a masked or long control frame from the server");
    fuzz::must(b0 == 0x8a || b0 == 0x88, "the server wrote other than a pong or a close");
    fuzz::must(w.size() >= 2 + size_t(b1), "a cut frame");
    if (b0 == 0x88) close = w.substr(2, b1);
    w.remove_prefix(2 + size_t(b1));
  }
  if (close) {
    bws::close_reason cr;
    fuzz::must(readable_close(*close, cr), "the server's close is not readable");
    fuzz::must(close->empty() || ws::valid_close_code(cr.code), "the server's close has a code not to be sent");
  }
  if (o.end != bws::error::message_too_big) return;
  fuzz::must(walked.too_big_fails.has_value(), "a message failed as oversized that is not");
  if (!*walked.too_big_fails)
    fuzz::must(close && *close == std::string_view("\x03\xf1", 2), "an oversized message is not closed with 1009");
  else if (streaming)
    fuzz::must(close && close->empty(), "a frame over the limit is not closed without code");
  else
    fuzz::must(!close, "a frame over the limit before the token is answered");
}

void check_stream(bool streaming, size_t early, std::string_view bytes) {
  early = std::min(early, bytes.size());
  tcp::socket c(ctx());
  c.connect(acceptor().local_endpoint());
  tcp::socket s = acceptor().accept();
  Outcome o;
  asio::co_spawn(ctx(), serve(std::move(s), std::string(bytes.substr(0, early)), streaming, o), asio::detached);
  asio::co_spawn(ctx(), client(c, bytes.substr(early), o), asio::detached);
  ctx().run();
  ctx().restart();
  fuzz::must(o.opened, "the upgrade failed");
  for (size_t n : o.messages) fuzz::must(n <= ws::kMaxMessageBytes, "a message over the size limit was taken");
  const Walk walked = walk(bytes);
  check_wire(o, walked, streaming);

  // The counter agrees with a walk over whole frames, however the bytes come in.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  ws::FrameCounter whole, bytewise;
  fuzz::must(whole.feed(p, bytes.size()) == walked.frame_over, "the counter read the frames otherwise");
  size_t at_bytewise = ws::FrameCounter::npos;
  for (size_t i = 0; i < bytes.size() && at_bytewise == ws::FrameCounter::npos; ++i)
    if (bytewise.feed(p + i, 1) == 0) at_bytewise = i;
  fuzz::must(at_bytewise == walked.frame_over, "the frame count depends on the chunks read");
  for (const auto* c : {&whole, &bytewise}) {
    const bool too_big = walked.too_big != ws::FrameCounter::npos;
    fuzz::must(c->frame_too_big() == too_big && (!too_big || c->too_big_at() == walked.too_big),
               "the counter found a frame over the limit otherwise");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view rest = fuzz::text(data + 2, size - 2);
  if (data[0] & 1) {
    if (rest.size() <= 125) check_close_answer(rest);
    return 0;
  }
  check_stream(data[0] & 2, data[1], rest);
  return 0;
}
