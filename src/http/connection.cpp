#include "http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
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

namespace tarvex::http {

namespace asio = boost::asio;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kHeadTimeout = 5s;  // keep-alive idle time and time to receive a request head
constexpr size_t kHeaderLimit = 32768;

// The inactivity limit of a read. Unlike the stream's own expiry it leaves the socket open
// when it fires, so the connection can still answer 408 before it closes.
class Deadline {
 public:
  explicit Deadline(beast::tcp_stream& s) : stream_(s), timer_(s.get_executor()) {}
  void arm() {
    fired_ = false;
    timer_.expires_after(kHeadTimeout);
    // An expiry that was already queued when the read completed must not hit a later one.
    timer_.async_wait([this, armed = ++generation_](beast::error_code ec) {
      if (ec || armed != generation_) return;
      fired_ = true;
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
    });
  }
  void disarm() {
    ++generation_;
    timer_.cancel();
  }
  bool fired() const { return fired_; }

 private:
  beast::tcp_stream& stream_;
  asio::steady_timer timer_;
  unsigned generation_ = 0;
  bool fired_ = false;
};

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

asio::awaitable<bool> write(beast::tcp_stream& stream, unsigned version, bool keep_alive, Response r) {
  const std::string head = answer_head(r, version, keep_alive);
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
  auto [ec, n] = co_await asio::async_write(stream, pieces, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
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
// Returns whether the connection may carry another request.
asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, beast::flat_buffer& buf,
                                     asio::cancellation_signal& left, unsigned version, bool keep_alive, Response r) {
  using Next = BodySource::Next;
  const bool chunked = version >= 11;  // HTTP/1.0 has no chunks: the body ends with the connection
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(r.status), version};
  set_head(res, r, keep_alive && chunked);
  res.chunked(chunked);
  bhttp::response_serializer<bhttp::empty_body> head(res);
  if (auto [ec, n] = co_await bhttp::async_write_header(stream, head, asio::as_tuple(asio::use_awaitable)); ec)
    co_return false;

  Next last = Next::Broken;
  {
    ClientWatch watch(stream, buf, left);
    std::string piece;
    for (;;) {
      try {
        last = co_await r.source->next(piece);
      } catch (const std::exception&) {
        last = Next::Broken;
      }
      if (last != Next::Piece || watch.gone()) break;
      if (piece.empty()) continue;  // an empty chunk would end the body
      beast::error_code ec;
      if (chunked) {
        auto chunk = bhttp::make_chunk(asio::buffer(piece));
        std::tie(ec, std::ignore) = co_await asio::async_write(stream, chunk, asio::as_tuple(asio::use_awaitable));
      } else {
        std::tie(ec, std::ignore) =
            co_await asio::async_write(stream, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      }
      if (ec) break;
    }
    watch.stop();
    if (watch.gone()) last = Next::Broken;
  }
  r.source.reset();  // the producer is done with: release what it holds before the last write
  if (last != Next::End || !chunked) co_return false;
  auto end = bhttp::make_chunk_last();
  auto [ec, n] = co_await asio::async_write(stream, end, asio::as_tuple(asio::use_awaitable));
  co_return !ec && keep_alive;
}

Response payload_error(const std::string& cause) {
  return Response::text(400, "Error that occur during reading payload: " + cause);
}

Response overflow() {
  return Response::text(413, "JSON payload has exceeded limit (" + std::to_string(kBodyLimit) + " bytes).");
}

// Reads the rest of the body into `out` (decoded), or gives the refusal to answer.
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
  constexpr size_t kChunk = 16384;
  std::unique_ptr<char[]> chunk;
  if (!parser.is_done()) chunk.reset(new char[kChunk]);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.get();
    parser.get().body().size = kChunk;
    deadline.arm();
    auto [ec, n] = co_await bhttp::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    deadline.disarm();
    if (ec == bhttp::error::need_buffer) ec = {};
    if (deadline.fired()) co_return Response::empty(408);
    if (ec) co_return payload_error(ec.message());
    if (!keep) continue;
    size_t got = kChunk - parser.get().body().size;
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
asio::awaitable<bool> send_continue(beast::tcp_stream& stream, const bhttp::request_parser<bhttp::buffer_body>& parser) {
  const auto& head = parser.get();
  auto expect = head.find(bhttp::field::expect);
  if (expect == head.end() || !beast::iequals(expect->value(), "100-continue") || head.version() < 11 ||
      parser.is_done())
    co_return true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  stream.expires_after(kHeadTimeout);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), asio::as_tuple(asio::use_awaitable));
  stream.expires_never();
  co_return !ec;
}

}  // namespace

void limit_parser(bhttp::request_parser<bhttp::buffer_body>& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
}

namespace {

// A handler that takes the socket over (a WebSocket) reads it itself.
bool takes_connection(const Route& r) { return r.pattern == Pattern::IdMetricsStream; }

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

  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    limit_parser(parser);
    live.idle = true;
    if (w.stopping.load(std::memory_order_relaxed)) break;
    deadline.arm();
    auto [ec, n] = co_await bhttp::async_read_header(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    deadline.disarm();
    live.idle = false;
    if (deadline.fired()) ec = beast::error::timeout;
    if (ec) {
      if (ec == beast::error::timeout && buf.size() > 0) {
        stream.expires_after(1s);
        co_await write(stream, 11, false, Response::empty(408));
      } else if (ec == bhttp::error::header_limit) {
        stream.expires_after(1s);
        co_await write(stream, 11, false, Response::empty(431));
      } else if (ec != bhttp::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
                 ec != asio::error::operation_aborted && ec != asio::error::connection_reset) {
        stream.expires_after(1s);
        co_await write(stream, 11, false, Response::empty(400));
      }
      break;
    }

    if (auto refusal = refuse_framing(parser.get())) {
      stream.expires_after(1s);
      co_await write(stream, parser.get().version(), false, std::move(*refusal));
      break;
    }

    Request req;
    req.head = parser.get().base();
    std::string_view target = req.head.target();
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string_view::npos) {
      req.has_query = true;
      req.query = target.substr(q + 1);
    }
    unsigned version = req.head.version();
    bool keep_alive = parser.get().keep_alive();

    Match m = match(w.scopes, req.head.method(), req.path);
    Response res(404);
    bool complete = true;  // the whole request was read, so the connection can go on
    Connection conn{stream, buf};
    // The head alone may decide the answer; then the body is never asked for.
    std::optional<Response> refusal;
    if (m.route && m.route->json_body) refusal = refuse_json_head(parser);
    if (!refusal && !co_await send_continue(stream, parser)) break;
    if (!m.route) {
      if (auto body_refusal = co_await read_body(stream, buf, parser, deadline, req.body, false)) {
        res = std::move(*body_refusal);
        complete = false;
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
          if (watch->gone()) break;
        }
      }
    }
    bool again = keep_alive && complete && !w.stopping.load(std::memory_order_relaxed);
    bool written;
    if (res.source)
      written = co_await write_streamed(stream, buf, left, version, again, std::move(res));
    else
      written = co_await write(stream, version, again, std::move(res));
    if (!written || !again) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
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
