#pragma once
// Bridges a callback that fires on a foreign thread (gRPC's) into a coroutine: the result is
// posted to the awaiting coroutine's executor, so the coroutine resumes on its own worker.
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>

namespace tarvex {

namespace asio = boost::asio;

// `start` receives a std::function<void(T)> to call exactly once, from any thread.
template <class T, class Start>
asio::awaitable<T> await_callback(Start start) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [ex](auto handler, Start start) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        std::function<void(T)> done = [ex, h](T v) mutable {
          asio::post(ex, [h, v = std::move(v)]() mutable { (*h)(std::move(v)); });
        };
        start(std::move(done));
      },
      asio::use_awaitable, std::move(start));
}

}  // namespace tarvex
