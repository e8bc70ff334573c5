#include "pattern/metrics_stream.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <charconv>
#include <memory>

#include "backend/client.hpp"
#include "base/env.hpp"
#include "base/limit.hpp"
#include "http/connection.hpp"
#include "http/websocket.hpp"
#include "json/codec.hpp"
#include "log/log.hpp"
#include "pattern/app_state.hpp"
#include "pattern/ws_common.hpp"

namespace tarvex::metrics_stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace pb = google::protobuf;
namespace ws = http::websocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const Timing& timing() {
  static const Timing t = [] {
    Timing t;
    if (auto v = env::get("TARVEX_TEST_WS_PING_MS")) {
      long ms = 0;
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
      if (ec == std::errc() && p == v->data() + v->size() && ms > 0) {
        t.ping_period = std::chrono::milliseconds(ms);
        t.heartbeat_limit = 2 * t.ping_period;
      }
    }
    return t;
  }();
  return t;
}

namespace {

constexpr float kInterval = 0.2f;

// A duration as the INFO line prints it: "10s", "400ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// gRPC C++ reports a transport failure as a status whose message says what failed, so
// there is never an underlying error to show as the source.
std::string diagnostic(const StatusError& e) {
  std::string s = "Status { code: ";
  s.append(code_name(e.code()));
  if (!e.message().empty()) env::append_quoted(s.append(", message: "), e.message());
  if (!e.details().empty()) append_details(s.append(", details: "), e.details());
  if (!e.metadata().empty()) append_metadata(s.append(", metadata: "), e.metadata(), env::append_quoted);
  s.append(", source: None }");
  return s;
}

struct Event {
  enum Kind { Tick, ClientClosed, ClientGone, Item, BackendDone, GoingAway, Opened, OpenFailed } kind;
  std::string text;  // Item: its JSON
};
using Events = asio::experimental::channel<void(boost::system::error_code, Event)>;

enum class Phase {
  HandOver,    // waiting for the token
  Requesting,  // waiting for the back end to open the stream
  Streaming,   // past the opening: close frames are answered
};

// Everything one session owns. The session loop and its feeders (the opening, ticker,
// client reader, back-end reader) each hold it; it goes when the last of them ends.
struct Session {
  Session(std::unique_ptr<ws::Stream> s, const Declaration& d, backend::Channel ch, std::string i)
      : socket(std::move(s)), decl(d), channel(std::move(ch)), id(std::move(i)),
        events(socket->get_executor()), ticker(socket->get_executor()), deadline(socket->get_executor()) {}

  std::unique_ptr<ws::Stream> socket;
  const Declaration& decl;
  backend::Channel channel;
  std::string id;
  Events events;
  asio::steady_timer ticker;
  Limit deadline;  // the session's own: its expiries reach the session only while it lives
  std::unique_ptr<backend::Stream> stream;
  const pb::Message* item_type = nullptr;
  Clock::time_point last_heartbeat = Clock::now();
  Phase phase = Phase::HandOver;
  bool going_away = false;  // the server's graceful stop has begun
  bool ended = false;       // the session loop is over
  // Cancels the stream's opening when the session ends before the back end answers.
  asio::cancellation_signal opening;

  ws::Stream& wsock() { return *socket; }
  void kill() {
    beast::error_code ignored;
    auto& s = wsock().next_layer().next_layer().socket();
    s.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }
  // Whatever the session waits for on the socket ends when the limit passes; a wait that
  // ended within it is never cut by it, even when its expiry was already queued.
  void arm(std::chrono::milliseconds limit) {
    deadline.arm(limit, [this] { kill(); });
  }
  void disarm() { deadline.disarm(); }
};

asio::awaitable<bool> post_event(Session& s, Event e) {
  auto [ec] = co_await s.events.async_send(boost::system::error_code{}, std::move(e), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Ticks on a fixed schedule from the stream's start; ticks missed while the loop was busy
// follow back to back.
asio::awaitable<void> tick(std::shared_ptr<Session> s) {
  auto due = Clock::now();
  for (;;) {
    s->ticker.expires_at(due);
    auto [ec] = co_await s->ticker.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    Event e{Event::Tick, {}};
    if (!co_await post_event(*s, std::move(e))) co_return;
    due += timing().ping_period;
  }
}

// Pings and pongs are seen by the control callback; only the end of the frames matters here.
asio::awaitable<void> read_client(std::shared_ptr<Session> s) {
  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await s->wsock().async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      Event e{ec == beast::websocket::error::closed ? Event::ClientClosed : Event::ClientGone, {}};
      co_await post_event(*s, std::move(e));
      co_return;
    }
  }
}

asio::awaitable<void> read_backend(std::shared_ptr<Session> s) {
  std::unique_ptr<pb::Message> item(s->item_type->New());
  for (;;) {
    auto more = co_await s->stream->next(*item);
    if (!more || !*more) {
      Event e{Event::BackendDone, {}};
      co_await post_event(*s, std::move(e));
      co_return;
    }
    Event e{Event::Item, {}};
    json::write(e.text, *item);
    if (!co_await post_event(*s, std::move(e))) co_return;
  }
}

asio::awaitable<void> send_ping(const std::shared_ptr<Session>& s) {
  s->arm(timing().heartbeat_limit);
  beast::websocket::ping_data empty;
  co_await s->wsock().async_ping(empty, asio::as_tuple(asio::use_awaitable));
  s->disarm();
}

asio::awaitable<void> send_text(const std::shared_ptr<Session>& s, const std::string& text) {
  s->arm(timing().heartbeat_limit);
  s->wsock().text(true);
  co_await s->wsock().async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  s->disarm();
}

asio::awaitable<void> send_close(const std::shared_ptr<Session>& s, const beast::websocket::close_reason& why) {
  s->arm(timing().heartbeat_limit);
  co_await s->wsock().async_close(why, asio::as_tuple(asio::use_awaitable));
  s->disarm();
}

// Opens the back-end stream, for the session loop to take. A call cancelled because the
// session ended first (its client left, or the stop began) is no failure to report.
asio::awaitable<void> open_stream(std::shared_ptr<Session> s, std::unique_ptr<pb::Message> request, std::string token) {
  backend::Client client(s->channel, backend::kUserService, backend::Credentials{"Bearer", std::move(token)});
  auto opened = co_await client.stream(s->decl.method, *request);
  Event e{Event::Opened, {}};
  if (opened) {
    s->stream = std::move(*opened);
  } else {
    e.kind = Event::OpenFailed;
    if (!s->ended)
      log::error(s->decl.target, "Failed requesting metrics: " + diagnostic(opened.error()));
  }
  co_await post_event(*s, std::move(e));
}

// The graceful stop has begun: a session past its hand-over ends at its next event, with
// 1001; one still at its hand-over closes with 1001 now.
asio::awaitable<void> go_away(std::shared_ptr<Session> s) {
  if (s->ended) co_return;
  if (s->phase != Phase::HandOver) {
    Event e{Event::GoingAway, {}};
    co_await post_event(*s, std::move(e));
  } else {
    beast::websocket::close_reason why(beast::websocket::close_code::going_away);
    co_await send_close(s, why);
  }
}

void watch_control_frames(const std::shared_ptr<Session>& s) {
  std::weak_ptr<Session> weak = s;
  s->wsock().control_callback([weak](beast::websocket::frame_type kind, beast::string_view) {
    auto s = weak.lock();
    if (!s) return;
    if (kind != beast::websocket::frame_type::close) {
      s->last_heartbeat = Clock::now();
      return;
    }
    // Beast answers a close with its code alone; the session echoes code and reason, answers
    // a code that may not be sent on the wire as a protocol error, and before the token
    // answers nothing.
    auto& answer = s->wsock().next_layer().close_answer;
    if (s->phase != Phase::Streaming)
      answer.emplace();
    else
      answer = ws::close_answer(s->wsock().reason());
  });
}

asio::awaitable<void> run(std::shared_ptr<Session> s, [[maybe_unused]] http::Held held) {
  watch_control_frames(s);
  s->arm(timing().heartbeat_limit);
  auto token = co_await v1::ws_common::receive_bearer_token(s->wsock());
  s->disarm();
  if (!token) co_return;

  const pb::MethodDescriptor* method = pb::DescriptorPool::generated_pool()->FindMethodByName(
      std::string(backend::kUserService) + "." + std::string(s->decl.method));
  pb::MessageFactory* factory = pb::MessageFactory::generated_factory();
  std::unique_ptr<pb::Message> request(factory->GetPrototype(method->input_type())->New());
  s->item_type = factory->GetPrototype(method->output_type());
  const pb::Reflection* r = request->GetReflection();
  r->SetString(request.get(), method->input_type()->FindFieldByNumber(1), s->id);
  r->SetFloat(request.get(), method->input_type()->FindFieldByNumber(2), kInterval);

  // The client is read from here on, so that its leaving, like the stop, also ends a wait
  // for a back end that does not answer the opening.
  s->phase = Phase::Requesting;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, read_client(s), asio::detached);
  auto opening = open_stream(s, std::move(request), std::move(*token));
  asio::co_spawn(ex, std::move(opening), asio::bind_cancellation_slot(s->opening.slot(), asio::detached));

  bool client_closed = false, failed = false;
  for (bool on = true; on;) {
    auto [ec, e] = co_await s->events.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    switch (e.kind) {
      case Event::Opened:
        s->last_heartbeat = Clock::now();
        s->phase = Phase::Streaming;
        // A frame over the limit is the client's protocol error: a close frame without code.
        s->wsock().next_layer().frame_too_big_answer = ws::close_frame(std::nullopt);
        asio::co_spawn(ex, tick(s), asio::detached);
        asio::co_spawn(ex, read_backend(s), asio::detached);
        break;
      case Event::OpenFailed:
        failed = true;
        on = false;
        break;
      case Event::Tick:
        if (Clock::now() > s->last_heartbeat + timing().heartbeat_limit) {
          log::info(s->decl.target, "client has not sent heartbeat in over " + duration_text(timing().heartbeat_limit) +
                                        "; disconnecting");
          on = false;
        } else {
          co_await send_ping(s);
        }
        break;
      case Event::Item:
        co_await send_text(s, e.text);
        break;
      case Event::ClientClosed:
        client_closed = true;
        on = false;
        break;
      case Event::ClientGone:
      case Event::BackendDone:
      case Event::GoingAway:
        on = false;
        break;
    }
  }
  s->ended = true;
  if (s->phase != Phase::Streaming) {
    // Before the stream opened nothing is answered, as at the hand-over: a failed opening or
    // a client that left ends the connection without a close frame; the stop says 1001.
    s->opening.emit(asio::cancellation_type::terminal);
    if (!failed && s->going_away && s->wsock().is_open()) {
      beast::websocket::close_reason why(beast::websocket::close_code::going_away);
      co_await send_close(s, why);
    }
  } else {
    // A client's close was answered as it arrived; otherwise the session closes, without
    // code unless the server is going away.
    if (!client_closed && s->wsock().is_open()) {
      beast::websocket::close_reason why;
      if (s->going_away) why = beast::websocket::close_reason(beast::websocket::close_code::going_away);
      co_await send_close(s, why);
    }
    log::debug(s->decl.target, "Disconnected");
  }
  // The feeders end on these; the back-end call is cancelled here at the latest. A feeder
  // may already wait to post (a tick, or the client's end, while the close above waited):
  // closing the channel fails only later sends, so waiting ones are cancelled first, or they
  // would hold the session for good.
  s->ticker.cancel();
  if (s->stream) s->stream->cancel();
  s->events.cancel();
  s->events.close();
  s->kill();
}

}  // namespace

asio::awaitable<http::Response> get_ws(const Declaration& d, http::Context& c) {
  log::entry(d.target, "get_ws", c.id);
  if (auto refusal = ws::refuse_handshake(c.req)) co_return std::move(*refusal);
  auto key = c.req.header("sec-websocket-key");
  auto early = c.conn->buffer.cdata();
  std::string early_bytes(static_cast<const char*>(early.data()), early.size());
  auto stream = std::move(c.conn->stream);
  c.conn->taken = true;
  auto socket = co_await ws::accept(std::move(stream), std::move(early_bytes), *key);
  if (!socket) co_return http::Response(101);
  auto session = std::make_shared<Session>(std::move(socket), d, c.state.user_channel, std::move(c.id));
  std::weak_ptr<Session> weak = session;
  http::Held held(c.conn->worker, [weak] {
    auto s = weak.lock();
    if (!s || std::exchange(s->going_away, true)) return;
    asio::co_spawn(s->socket->get_executor(), go_away(s), asio::detached);
  });
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, run(std::move(session), std::move(held)), asio::detached);
  co_return http::Response(101);
}

}  // namespace tarvex::metrics_stream
