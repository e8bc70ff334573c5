#pragma once
// One connection: one request after another on one socket, every phase under a deadline.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <atomic>
#include <functional>
#include <list>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "http/router.hpp"

namespace tarvex::http {

// A connection as its worker sees it, so a graceful stop can close the idle ones and tell
// the taken-over ones.
struct Live {
  beast::tcp_stream* stream = nullptr;
  bool idle = true;
  std::function<void()> going_away;  // set for a connection its handler took over
};

// One single-threaded worker: its io_context and what its connections share.
struct Worker {
  boost::asio::io_context ctx{1};
  const AppState* state = nullptr;  // this worker's own copy
  std::span<const Scope> scopes;
  std::atomic<size_t> connections{0};
  std::atomic<bool> stopping{false};  // the graceful stop has begun: no request after this one
  std::list<Live> live;               // touched only on this worker's thread
  std::thread thread;
};

// Keeps a connection its handler took over (a WebSocket) on its worker's books while it
// lives: counted, so that a graceful stop waits for it, and told through `going_away` when
// that stop begins. Made, called and dropped on the worker's thread.
class Held {
 public:
  Held(Worker& w, std::function<void()> going_away);
  ~Held();
  Held(Held&& other) noexcept : w_(std::exchange(other.w_, nullptr)), self_(other.self_) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Held& operator=(Held&&) = delete;

 private:
  Worker* w_;
  std::list<Live>::iterator self_;
};

// Serves the connection until the client leaves, a framing refusal or a deadline ends it, or
// the worker stops. `left` is the signal bound to this coroutine's cancellation slot: emitted
// when the client goes away while its request is handled or its streamed answer written, it
// cancels whatever the coroutine waits for (a back-end call or stream, a sign-in provider's
// answer), so that departed clients leave no calls out.
boost::asio::awaitable<void> connection(boost::asio::ip::tcp::socket socket, Worker& w,
                                        boost::asio::cancellation_signal& left);

// The limits every request is read with: a 32 KiB head, a body of any framed length (the
// decoded body is what is counted).
void limit_parser(beast::http::request_parser<beast::http::buffer_body>& parser);

// The head of an answer as the connection sends it, before the body: the status line, the
// handler's headers, then Date, x-content-type-options, Connection (where the version needs
// it) and Content-Length (unless there is no body), by beast's rules.
std::string answer_head(const Response& r, unsigned version, bool keep_alive);

}  // namespace tarvex::http
