#pragma once
// Bridges a callback that fires on a foreign thread (gRPC's) into a coroutine: the result is
// posted to the awaiting coroutine's executor, so the coroutine resumes on its own worker.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

namespace tarvex {

namespace asio = boost::asio;

// `start` receives a std::function<void(T)> to call exactly once, from any thread.
template <class T, class Start>
asio::awaitable<T> await_callback(Start start) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [](auto handler, Start start) {
        using Handler = decltype(handler);
        auto ex = asio::get_associated_executor(handler);
        auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
        std::function<void(T)> done = [ex, slot](T v) {
          // The handler leaves the slot here and travels inside the post, so it is touched,
          // and finally destroyed, only on its own executor, whatever thread drops `done`.
          Handler h = std::move(**slot);
          slot->reset();
          asio::post(ex, [h = std::move(h), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
        };
        start(std::move(done));
      },
      asio::use_awaitable, std::move(start));
}

}  // namespace tarvex
