#include "http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <tuple>
#include <vector>

#include "http/body.hpp"
#include "http/deadline.hpp"

namespace tarvex::http {

namespace asio = boost::asio;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kHeadTimeout = 5s;  // keep-alive idle time and time to receive a request head
constexpr size_t kHeaderLimit = 32768;
constexpr size_t kReadChunk = 16384;  // what one read of a body takes at most
// How long a write may go without the client taking a byte: then the connection ends, and a
// streamed body's source (a back-end stream) with it. A slow reader makes progress and is
// never cut. An answer the socket buffer took whole is held to the same limit once the
// connection is to close.
constexpr std::chrono::milliseconds kSendLimit = 50s;
// How often a write's progress is looked at: a client that stopped is cut within
// kSendLimit + 5 s of the last byte the gateway saw it take.
constexpr SendProgress::Looks kSendLooks{5s, 5s};
constexpr std::chrono::milliseconds kClosingSendLimit = 1s;  // an answer after which the connection closes anyway
constexpr size_t kSendPiece = 65536;  // the most one write hands the socket, as asio's own default
// A body no route takes is dropped on a connection that goes on only up to this length. A
// longer one is answered at once.
constexpr std::uint64_t kDropLimit = 1 << 20;
// An answer given before its body was read whole closes the connection after a lingering
// close: it drops what the client still sends, up to this much (a proxy that writes a body
// of several times the limit before it reads still gets the answer) and for this long.
constexpr std::uint64_t kLingerLimit = 16 << 20;
constexpr auto kLingerTime = 2s;
// While the kernel holds the last answer of a connection that closes, the client's progress
// is looked at 50 ms after it last took bytes, then ever more seldom, up to every 5 s: a
// client that takes the rest steadily sees the connection close soon after, and one that
// takes nothing costs a few looks in all.
constexpr SendProgress::Looks kDrainLooks{50ms, 5s};

// kSendLimit, or TARVEX_TEST_SEND_LIMIT_MS (tests only).
std::chrono::milliseconds send_limit() {
  static const std::chrono::milliseconds limit = [] {
    const char* v = std::getenv("TARVEX_TEST_SEND_LIMIT_MS");
    const long ms = v ? std::strtol(v, nullptr, 10) : 0;
    return ms > 0 ? std::chrono::milliseconds(ms) : kSendLimit;
  }();
  return limit;
}

// The date header, formatted at most once a second per worker.
const std::string& date_header() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

// The head fields of every answer.
template <class Body>
void set_head(bhttp::response<Body>& res, const Response& r, bool keep_alive) {
  if (!r.reason.empty()) res.reason(r.reason);
  for (auto& [k, v] : r.headers) res.insert(k, v);
  res.set(bhttp::field::date, date_header());
  // Error bodies carry no content type and may echo input: no browser may sniff them as HTML.
  res.set("x-content-type-options", "nosniff");
  res.keep_alive(keep_alive);
}

// The head as beast writes it, built in one string: the fields that beast would merge with
// its own, when a handler sets them, take beast's own way.
bool plain_head(const Response& r, unsigned version, bool keep_alive, std::string& head) {
  for (const auto& [k, v] : r.headers) {
    if (beast::iequals(k, "date") || beast::iequals(k, "x-content-type-options") || beast::iequals(k, "connection") ||
        beast::iequals(k, "content-length") || beast::iequals(k, "transfer-encoding"))
      return false;
  }
  const auto status = static_cast<bhttp::status>(r.status);
  const std::string_view reason = r.reason.empty() ? std::string_view(bhttp::obsolete_reason(status)) : std::string_view(r.reason);
  const std::string& date = date_header();
  std::size_t size = 96 + reason.size() + date.size();
  for (const auto& [k, v] : r.headers) size += k.size() + v.size() + 4;
  head.reserve(size);
  const char line[13] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                         static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + r.status / 100),
                         static_cast<char>('0' + r.status / 10 % 10), static_cast<char>('0' + r.status % 10), ' '};
  head.append(line, sizeof line).append(reason).append("\r\n");
  for (const auto& [k, v] : r.headers) {
    // Values lose their surrounding blanks, as beast trims them.
    std::string_view value = v;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    head.append(k).append(": ").append(value).append("\r\n");
  }
  head.append("Date: ").append(date).append("\r\n");
  head.append("x-content-type-options: nosniff\r\n");
  if (version >= 11 && !keep_alive) head.append("Connection: close\r\n");
  if (version < 11 && keep_alive) head.append("Connection: keep-alive\r\n");
  if (!r.no_body) {
    const std::size_t n = r.body_size();
    char digits[24];
    head.append("Content-Length: ").append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr).append("\r\n");
  }
  head.append("\r\n");
  return true;
}

// A connection's sending side: every write under the inactivity limit.
struct Sender {
  beast::tcp_stream& stream;
  Deadline& deadline;
  // The connection ends with a reset, dropping what is still unsent: a write failed or
  // stalled, or a body was cut where nothing else would show it.
  bool reset = false;

  // Each write the client takes bytes of starts the limit again.
  template <class Buffers>
  asio::awaitable<bool> send(const Buffers& buffers, std::chrono::milliseconds limit = send_limit()) {
    auto progress = [this, limit](const beast::error_code& ec, std::size_t) -> std::size_t {
      if (ec) return 0;
      deadline.arm_send(limit, kSendLooks);
      return kSendPiece;
    };
    auto [ec, n] = co_await asio::async_write(stream, buffers, progress, asio::as_tuple(asio::use_awaitable));
    deadline.disarm();
    if (ec) reset = true;
    co_return !ec;
  }

  // Before the connection closes, its sending side ends first; then what the client still
  // sends is dropped, up to kLingerLimit, while either
  // - the body of the last request is still arriving (`body_left`: its answer went before it),
  //   for kLingerTime, so that the client reads the answer before a close with unread bytes
  //   resets the connection; or
  // - the kernel still holds some of the last answer (a write that went into its buffer
  //   whole), as long as the client takes bytes of it, and no longer: once it has taken them
  //   all the connection closes, whether or not the client closes its side.
  // A client that took nothing of the answer by the limit gets a reset, which frees the buffer.
  asio::awaitable<void> drain(bool body_left) {
    auto& socket = stream.socket();
    if (!body_left && untaken(socket) == 0) co_return;
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (body_left)
      deadline.arm(kLingerTime);
    else
      deadline.arm_send(send_limit(), kDrainLooks);
    // On the heap and only here, so open connections hold no such room.
    std::unique_ptr<char[]> room(new char[kReadChunk]);
    for (std::uint64_t dropped = 0; dropped <= kLingerLimit;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(room.get(), kReadChunk), asio::as_tuple(asio::use_awaitable));
      if (ec) break;  // the client closed its side or left, or the limit passed
      dropped += n;
    }
    deadline.disarm();
    reset = deadline.fired() && untaken(socket) > 0;
  }
};

// An answer whose head beast cannot hold (a field value past kMaxFieldValue) is answered
// 500 instead, here and for streamed answers: the connection never ends without an answer.
asio::awaitable<bool> write(Sender& out, unsigned version, bool keep_alive, Response r,
                            std::chrono::milliseconds limit = send_limit()) {
  std::string head;
  try {
    head = answer_head(r, version, keep_alive);
  } catch (const std::length_error&) {
    r = Response::empty(500);
    head = answer_head(r, version, keep_alive);
  }
  // Head and body in one write: the body's blocks as they lie, on the stack for most answers.
  std::array<asio::const_buffer, 8> few{asio::buffer(head)};
  std::vector<asio::const_buffer> many;
  std::size_t count = 1;
  if (!r.no_body) r.each_body_piece([&](std::string_view s) {
    if (count < few.size()) {
      few[count++] = asio::buffer(s.data(), s.size());
      return;
    }
    if (many.empty()) many.assign(few.begin(), few.end());
    many.push_back(asio::buffer(s.data(), s.size()));
  });
  const std::span<const asio::const_buffer> pieces = many.empty() ? std::span(few.data(), count) : std::span(many);
  co_return co_await out.send(pieces, limit);
}

// While a request is handled or a streamed body written, reads what the client sends, so that
// its going away is seen even while the back end is silent: it then emits a terminal
// cancellation on `left`, the connection coroutine's signal, which cancels whatever the
// coroutine waits for. Bytes
// that do come (a pipelined request) stay in the connection's buffer for the next request, up
// to the head limit; past it the watch stops and only a failed write shows a lost client.
class ClientWatch {
 public:
  ClientWatch(beast::tcp_stream& stream, beast::flat_buffer& buf, asio::cancellation_signal& left)
      : state_(std::make_shared<State>(stream.socket(), buf, left)) {
    wait(state_);
  }
  ~ClientWatch() { stop(); }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  bool gone() const { return state_->gone; }
  // From here on the watch touches neither the socket nor the buffer, so the connection may
  // read again at once; a wait still out ends on its own.
  void stop() {
    if (state_->stopped) return;
    state_->stopped = true;
    beast::error_code ignored;
    if (state_->waiting) state_->socket.cancel(ignored);
  }

 private:
  struct State {
    State(tcp::socket& s, beast::flat_buffer& b, asio::cancellation_signal& l) : socket(s), buf(b), left(l) {}
    tcp::socket& socket;
    beast::flat_buffer& buf;
    asio::cancellation_signal& left;
    bool waiting = false, stopped = false, gone = false;
  };

  // A readiness wait costs no system call until the client sends or leaves.
  static void wait(const std::shared_ptr<State>& st) {
    if (st->stopped || st->buf.size() >= kHeaderLimit) return;
    st->waiting = true;
    st->socket.async_wait(tcp::socket::wait_read, [st](beast::error_code ec) {
      st->waiting = false;
      if (st->stopped) return;
      if (!ec) {
        auto room = st->buf.prepare(4096);
        ssize_t n = ::recv(st->socket.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
        if (n > 0) st->buf.commit(static_cast<size_t>(n));
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return wait(st);
      }
      // The end of the stream, a reset, or a failed wait: the client is gone.
      st->gone = true;
      st->left.emit(asio::cancellation_type::terminal);
    });
  }

  std::shared_ptr<State> state_;
};

// The head at once, then the source's pieces, each one chunk. A body that cannot be
// completed ends the connection without the last-chunk, so the client sees the truncation.
// HTTP/1.0 has no chunks, so the body runs to the connection's end: a clean end there means
// complete, and a body that is cut ends with a reset instead.
// Returns whether the connection may carry another request.
asio::awaitable<bool> write_streamed(Sender& out, beast::flat_buffer& buf, asio::cancellation_signal& left,
                                     unsigned version, bool keep_alive, Response r) {
  using Next = BodySource::Next;
  const bool chunked = version >= 11;
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(r.status), version};
  bool fits = true;
  try {
    set_head(res, r, keep_alive && chunked);
  } catch (const std::length_error&) {
    fits = false;
  }
  if (!fits) {
    r.source.reset();
    co_return co_await write(out, version, keep_alive, Response::empty(500));
  }
  res.chunked(chunked);
  std::ostringstream head_text;
  head_text << res.base();
  const std::string head = std::move(head_text).str();
  if (!co_await out.send(asio::buffer(head))) co_return false;

  Next last = Next::Broken;
  {
    ClientWatch watch(out.stream, buf, left);
    std::string piece;
    for (;;) {
      try {
        last = co_await r.source->next(piece);
      } catch (const std::exception&) {
        last = Next::Broken;
      }
      if (last != Next::Piece || watch.gone()) break;
      if (piece.empty()) continue;  // an empty chunk would end the body
      bool written;
      if (chunked) {
        auto chunk = bhttp::make_chunk(asio::buffer(piece));
        written = co_await out.send(chunk);
      } else {
        written = co_await out.send(asio::buffer(piece));
      }
      if (!written) break;
    }
    watch.stop();
    if (watch.gone()) {
      last = Next::Broken;
      out.reset = true;  // nobody to finish for; the coroutine is cancelled
    }
  }
  r.source.reset();  // the producer is done with: release what it holds before the last write
  if (last != Next::End) {
    if (!chunked) out.reset = true;
    co_return false;
  }
  if (!chunked) co_return false;  // without chunks the connection ends after the body
  auto end = bhttp::make_chunk_last();
  co_return co_await out.send(end) && keep_alive;
}

Response payload_error(const std::string& cause) {
  return Response::text(400, "Error that occur during reading payload: " + cause);
}

Response overflow() {
  return Response::text(413, "JSON payload has exceeded limit (" + std::to_string(kBodyLimit) + " bytes).");
}

// Reads the rest of the body into `out` (decoded), or gives the refusal to answer. A body
// that is not kept is dropped, up to kDropLimit: past it reading stops, the body unfinished.
asio::awaitable<std::optional<Response>> read_body(beast::tcp_stream& stream, beast::flat_buffer& buf,
                                                   bhttp::request_parser<bhttp::buffer_body>& parser,
                                                   Deadline& deadline, std::string& out, bool keep) {
  std::optional<Decoder> decoder;
  if (keep) {
    auto enc = parser.get().find(bhttp::field::content_encoding);
    decoder.emplace(enc == parser.get().end() ? std::string_view{} : std::string_view(enc->value()));
    // A declared length sizes the body once instead of doubling it as it arrives.
    if (enc == parser.get().end())
      if (auto len = parser.content_length()) out.reserve(std::min<std::uint64_t>(*len, kBodyLimit));
  }
  // On the heap and only while a body is read, so idle connections hold no read buffer.
  std::unique_ptr<char[]> chunk;
  if (!parser.is_done()) chunk.reset(new char[kReadChunk]);
  std::uint64_t dropped = 0;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.get();
    parser.get().body().size = kReadChunk;
    // One read from the socket at a time, each under the limit: a client that keeps sending,
    // however slowly, is never cut; one silent for the limit is.
    deadline.arm(kHeadTimeout);
    auto [ec, n] = co_await bhttp::async_read_some(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    deadline.disarm();
    if (ec == bhttp::error::need_buffer) ec = {};
    if (deadline.fired()) co_return Response::empty(408);
    if (ec) co_return payload_error(ec.message());
    size_t got = kReadChunk - parser.get().body().size;
    if (!keep) {
      if ((dropped += got) > kDropLimit) co_return std::nullopt;
      continue;
    }
    switch (decoder->feed({chunk.get(), got}, out, kBodyLimit)) {
      case Decoder::Result::Ok: break;
      case Decoder::Result::Overflow: co_return overflow();
      case Decoder::Result::Error: co_return payload_error(decoder->error());
    }
  }
  if (keep) {
    switch (decoder->finish(out, kBodyLimit)) {
      case Decoder::Result::Ok: break;
      case Decoder::Result::Overflow: co_return overflow();
      case Decoder::Result::Error: co_return payload_error(decoder->error());
    }
  }
  co_return std::nullopt;
}

// The body checks of the routes that take JSON, before any handler runs: the content type,
// the declared length, then the decoded length as it grows.
std::optional<Response> refuse_json_head(const bhttp::request_parser<bhttp::buffer_body>& parser) {
  const auto& head = parser.get();
  auto ct = head.find(bhttp::field::content_type);
  if (ct == head.end() || !is_json_content_type(ct->value())) return Response::text(400, "Content type error");
  if (auto len = parser.content_length(); len && *len > kBodyLimit)
    return Response::text(413, "JSON payload (" + std::to_string(*len) + " bytes) is larger than allowed (limit: " +
                                   std::to_string(kBodyLimit) + " bytes).");
  return std::nullopt;
}

// RFC 9112 6.1/6.3: only "chunked" is understood, and only as the last coding. Anything
// else leaves the body's end unknown, so the connection cannot go on.
std::optional<Response> refuse_framing(const bhttp::request_header<>& head) {
  auto [from, to] = head.equal_range(bhttp::field::transfer_encoding);
  if (from == to) return std::nullopt;
  std::vector<std::string_view> codings;
  for (auto it = from; it != to; ++it)
    for (auto c : bhttp::token_list{it->value()}) codings.push_back(c);
  if (codings.empty() || !beast::iequals(codings.back(), "chunked")) return Response::empty(400);
  if (codings.size() > 1 || std::distance(from, to) > 1) return Response::empty(501);
  return std::nullopt;
}

// A client that sent "Expect: 100-continue" waits for this before it sends the body.
asio::awaitable<bool> send_continue(Sender& out, const bhttp::request_parser<bhttp::buffer_body>& parser) {
  const auto& head = parser.get();
  auto expect = head.find(bhttp::field::expect);
  if (expect == head.end() || !beast::iequals(expect->value(), "100-continue") || head.version() < 11 ||
      parser.is_done())
    co_return true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  co_return co_await out.send(asio::buffer(kContinue), kHeadTimeout);
}

}  // namespace

void limit_parser(bhttp::request_parser<bhttp::buffer_body>& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
}

namespace {

// A handler that takes the socket over (a WebSocket) reads it itself.
bool takes_connection(const Route& r) { return r.pattern == Pattern::IdMetricsStream; }

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The path and query of the target. One in absolute form ("http://host:port/v1/x?q"),
// which a server must accept as it does the origin form, is routed by its own; there an
// empty path is "/".
void split_target(std::string_view target, Request& req) {
  // The origin form, nearly every request's, starts with "/" and needs no search.
  const auto colon = target.starts_with('/') ? std::string_view::npos : target.find("://");
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(target[0])) &&
      std::all_of(target.begin() + 1, target.begin() + colon, scheme_char)) {
    const auto rest = std::min(target.find_first_of("/?", colon + 3), target.size());
    target.remove_prefix(rest);
    if (target.empty() || target[0] == '?') req.path = "/";
  }
  const auto q = target.find('?');
  if (req.path.empty()) req.path = target.substr(0, q);
  if (q != std::string_view::npos) {
    req.has_query = true;
    req.query = target.substr(q + 1);
  }
}

}  // namespace

asio::awaitable<void> connection(tcp::socket socket, Worker& w, asio::cancellation_signal& left) {
  struct Count {
    Worker& w;
    std::list<Live>::iterator self;
    ~Count() {
      w.live.erase(self);
      w.connections.fetch_sub(1, std::memory_order_relaxed);
    }
  };
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  w.live.push_front(Live{&stream, true});
  Count count{w, w.live.begin()};
  Live& live = *count.self;
  beast::flat_buffer buf;
  Deadline deadline(stream);
  Sender out{stream, deadline};
  bool lingering = false;  // the last answer went before the body it answers

  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    limit_parser(parser);
    live.idle = true;
    if (w.stopping.load(std::memory_order_relaxed)) break;
    deadline.arm(kHeadTimeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    deadline.disarm();
    live.idle = false;
    if (deadline.fired()) ec = beast::error::timeout;
    if (ec) {
      if (ec == beast::error::timeout && buf.size() > 0) {
        co_await write(out, 11, false, Response::empty(408), kClosingSendLimit);
      } else if (ec == bhttp::error::header_limit) {
        co_await write(out, 11, false, Response::empty(431), kClosingSendLimit);
      } else if (ec != bhttp::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
                 ec != asio::error::operation_aborted && ec != asio::error::connection_reset) {
        co_await write(out, 11, false, Response::empty(400), kClosingSendLimit);
      }
      break;
    }

    if (auto refusal = refuse_framing(parser.get())) {
      co_await write(out, parser.get().version(), false, std::move(*refusal), kClosingSendLimit);
      lingering = !parser.is_done();
      break;
    }

    Request req;
    req.head = parser.get().base();
    split_target(req.head.target(), req);
    unsigned version = req.head.version();
    bool keep_alive = parser.get().keep_alive();

    Match m = match(w.scopes, req.head.method(), req.path);
    Response res(404);
    bool complete = true;  // the whole request was read, so the connection can go on
    Connection conn{stream, buf, w};
    // The head alone may decide the answer; then the body is never asked for.
    std::optional<Response> refusal;
    if (m.route && m.route->json_body) refusal = refuse_json_head(parser);
    // A body no route takes is dropped while it is short; a longer one is not waited for.
    const bool overlong = !m.route && parser.content_length().value_or(0) > kDropLimit;
    if (!refusal && !overlong && !co_await send_continue(out, parser)) break;
    if (!m.route) {
      if (!overlong) {
        if (auto body_refusal = co_await read_body(stream, buf, parser, deadline, req.body, false)) {
          res = std::move(*body_refusal);
          complete = false;
        }
      }
    } else {
      if (!refusal) refusal = co_await read_body(stream, buf, parser, deadline, req.body, m.route->json_body);
      if (refusal) {
        res = std::move(*refusal);
        complete = false;
      } else {
        Context ctx{*w.state, req, std::move(m.id), &conn};
        std::optional<ClientWatch> watch;
        if (!takes_connection(*m.route))
          watch.emplace(stream, buf, left);
        try {
          res = co_await m.route->handler(ctx);
        } catch (const std::exception&) {
          res = Response::empty(500);
        }
        if (conn.taken) co_return;
        if (watch) {
          watch->stop();
          if (watch->gone()) {
            out.reset = true;
            break;
          }
        }
      }
    }
    // An unrouted body past the bound, a body refused from its head or cut short by its
    // refusal: the client may still be sending it, and a proxy that is cannot take a reset.
    if (!parser.is_done()) {
      complete = false;
      lingering = res.status != 408;  // silent past the read limit: it sends nothing more
    }
    bool again = keep_alive && complete && !w.stopping.load(std::memory_order_relaxed);
    bool written;
    if (res.source)
      written = co_await write_streamed(out, buf, left, version, again, std::move(res));
    else
      written = co_await write(out, version, again, std::move(res));
    if (!written || !again) break;
  }
  if (!out.reset) co_await out.drain(lingering);
  if (out.reset)
    stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  else
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

Held::Held(Worker& w, std::function<void()> going_away) : w_(&w) {
  w.live.push_front(Live{nullptr, false, std::move(going_away)});
  self_ = w.live.begin();
  w.connections.fetch_add(1, std::memory_order_relaxed);
  // The stop may have begun while the connection was taken over; a second call is harmless.
  if (w.stopping.load(std::memory_order_relaxed)) asio::post(w.ctx, self_->going_away);
}

Held::~Held() {
  if (!w_) return;
  w_->live.erase(self_);
  w_->connections.fetch_sub(1, std::memory_order_relaxed);
}

std::string answer_head(const Response& r, unsigned version, bool keep_alive) {
  const auto status = static_cast<bhttp::status>(r.status);
  const std::size_t n = r.body_size();
  if (!r.no_body && n > 0 &&
      (bhttp::to_status_class(status) == bhttp::status_class::informational || status == bhttp::status::no_content ||
       status == bhttp::status::not_modified))
    throw std::invalid_argument("invalid response body");  // as beast refuses it
  std::string head;
  if (plain_head(r, version, keep_alive, head)) return head;
  bhttp::response<bhttp::empty_body> res{status, version};
  set_head(res, r, keep_alive);
  if (!r.no_body) res.content_length(n);
  std::ostringstream out;
  out << res.base();
  return std::move(out).str();
}

}  // namespace tarvex::http
