/*
 * Runs the server. serve starts one worker thread per application state, each running its own
 * io_context, and spawns accept_loop on the main context; accept_loop places each accepted socket
 * on a worker below its connection cap and starts the connection coroutine there. SIGTERM closes
 * the acceptor, marks and sweeps every worker, then polls the workers' counts until none is open
 * or 30 s pass; any other signal in the set stops at once. Once main_ctx.run returns, the worker
 * threads are detached and left running.
 */
#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "http/connection.hpp"

namespace tarvex::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The longest a SIGTERM stop waits for connections to drain before the main context is stopped
// anyway.
constexpr auto kGracefulLimit = 30s;

// Only the first SIGTERM starts a drain; a later one still re-arms the signal wait.
std::atomic<bool> g_stopping{false};

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::vector<std::unique_ptr<Worker>>& workers,
                                  size_t max_per_worker) {
  // Round-robin: with 3 workers and next 2, the scan tries 2, 0, 1, and picking 0 sets next to 1.
  size_t next = 0;
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    // Pick the next worker with room; when all are full, wait before accepting more.
    Worker* w = nullptr;
    for (size_t i = 0; i < workers.size() && !w; ++i) {
      Worker& c = *workers[(next + i) % workers.size()];
      if (c.connections.load(std::memory_order_relaxed) < max_per_worker) {
        w = &c;
        next = (next + i + 1) % workers.size();
      }
    }
    // With every worker full nothing is accepted; new clients wait in the listen backlog while
    // this polls every 10 ms.
    if (!w) {
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // The socket is made on the chosen worker's io_context, so its I/O runs on that worker's
    // thread.
    auto [ec, socket] = co_await acceptor.async_accept(w->ctx, asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor at a stop signal ends the loop here.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or buffers: retrying at once would only spin. Let connections
      // close first.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec.value() == ENFILE || ec == asio::error::no_memory) {
        pause.expires_after(50ms);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // Any other error drops that accept, and the next one begins at once.
      continue;
    }
    // Counted on the main thread before the coroutine is spawned, so a drain check run in between
    // already sees this connection.
    w->connections.fetch_add(1, std::memory_order_relaxed);
    // The signal lives on the heap and is owned by the completion handler, so it keeps one address
    // for the coroutine's whole life and is freed once the coroutine completes.
    auto left = std::make_unique<asio::cancellation_signal>();
    auto& signal = *left;
    asio::co_spawn(w->ctx, connection(std::move(socket), *w, signal),
                   asio::bind_cancellation_slot(signal.slot(), [left = std::move(left)](const std::exception_ptr&) {}));
  }
}

}  // namespace

// Opens, sets address reuse, binds and listens in that order; a step that fails throws.
tcp::acceptor listen(asio::io_context& ctx, const tcp::endpoint& ep, int backlog) {
  tcp::acceptor a(ctx);
  a.open(ep.protocol());
  a.set_option(asio::socket_base::reuse_address(true));
  a.bind(ep);
  a.listen(backlog);
  return a;
}

void serve(asio::io_context& main_ctx, asio::signal_set& signals, tcp::acceptor& acceptor, std::span<const Scope> scopes, std::span<const AppState* const> states,
           const ServerSettings& settings) {
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (const AppState* state : states) {
    auto w = std::make_unique<Worker>();
    w->state = state;
    w->scopes = scopes;
    // The guards keep each worker's run from returning while it has no work; they last until serve
    // returns.
    guards.push_back(asio::make_work_guard(w->ctx));
    workers.push_back(std::move(w));
  }
  for (auto& w : workers)
    w->thread = std::thread([&ctx = w->ctx, run = settings.run] { run ? run(ctx) : (void)ctx.run(); });

  asio::co_spawn(main_ctx, accept_loop(acceptor, workers, settings.max_connections_per_worker), asio::detached);

  asio::steady_timer drain(main_ctx);
  asio::steady_timer limit(main_ctx);
  // Sums every worker's count each 20 ms; at zero it stops the main context, and serve returns.
  std::function<void()> wait_drained = [&] {
    size_t open = 0;
    for (auto& w : workers) open += w->connections.load();
    if (open == 0) {
      main_ctx.stop();
      return;
    }
    drain.expires_after(20ms);
    drain.async_wait([&](beast::error_code) { wait_drained(); });
  };
  std::function<void(beast::error_code, int)> on_signal = [&](beast::error_code ec, int sig) {
    if (ec) return;
    beast::error_code ignored;
    acceptor.close(ignored);
    // Any signal in the set other than SIGTERM stops the main context at once, with no drain.
    if (sig != SIGTERM) {
      main_ctx.stop();
      return;
    }
    signals.async_wait(on_signal);  // an interrupt during the graceful stop still ends it at once
    if (g_stopping.exchange(true)) return;
    // Idle connections close now; busy ones after their answer; taken-over ones (WebSockets)
    // are told, and close their own way.
    for (auto& w : workers) {
      w->stopping.store(true, std::memory_order_relaxed);
      // The sweep over `live` is posted, so it runs on the worker's own thread beside its
      // connections.
      asio::post(w->ctx, [&w = *w] {
        for (auto& l : w.live) {
          if (l.going_away)
            l.going_away();
          else if (l.idle)
            l.stream->cancel();
        }
      });
    }
    limit.expires_after(kGracefulLimit);
    // Only an expiry stops the main context; an aborted wait does nothing.
    limit.async_wait([&](beast::error_code e) {
      if (!e) main_ctx.stop();
    });
    // The first check runs at once, so with no open connection the stop is immediate.
    wait_drained();
  };
  signals.async_wait(on_signal);

  // Returns once main_ctx is stopped: by a non-graceful signal, a finished drain or the 30 s
  // limit.
  main_ctx.run();
  // Workers and gRPC completions may still hold work: leave them running, the caller ends
  // the process now.
  for (auto& w : workers) {
    // Releasing the pointers keeps each Worker and its io_context alive under its detached thread
    // rather than destroying them while the thread may still run.
    w->thread.detach();
    (void)w.release();
  }
}

}  // namespace tarvex::http
