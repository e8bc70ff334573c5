#pragma once
// A time limit on one wait at a time. Cancelling a timer cannot take back an expiry whose
// handler is already queued, so each arming is numbered and the handler holds the timer's
// state only weakly: an expiry that arrives after disarm(), after a later arm() or after the
// Limit itself is gone does nothing.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <utility>

namespace tarvex {

class Limit {
 public:
  explicit Limit(const boost::asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}
  Limit(const Limit&) = delete;
  Limit& operator=(const Limit&) = delete;

  // `on_expiry` runs once `after` has passed, unless this arming was ended first. It runs
  // only while this Limit lives, so it may use the object that holds the Limit as a member.
  template <class F>
  void arm(std::chrono::steady_clock::duration after, F on_expiry) {
    State& st = *state_;
    st.timer.expires_after(after);
    st.timer.async_wait([weak = std::weak_ptr<State>(state_), armed = ++st.arming,
                         f = std::move(on_expiry)](const boost::system::error_code& ec) mutable {
      auto alive = weak.lock();
      if (ec || !alive || alive->arming != armed) return;
      f();
    });
  }
  void disarm() {
    ++state_->arming;
    state_->timer.cancel();
  }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    unsigned arming = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tarvex
