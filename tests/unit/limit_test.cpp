// Limit on a real io_context: the expiry of a wait that ended first.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "base/limit.hpp"

namespace tarvex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A read that completes as its limit passes: the loop finds both ready in one look and runs
// the read's completion first, with the expiry queued behind it, past the reach of cancel.
// The expiry must then do nothing, whether the read's end disarmed the limit or also ended
// the limit's owner, as a connection's end does.
TEST(Limit, AnExpiryQueuedBehindTheWaitsEndDoesNothing) {
  for (bool owner_ends : {false, true}) {
    asio::io_context ctx;
    asio::local::stream_protocol::socket a(ctx), b(ctx);
    asio::local::connect_pair(a, b);
    struct Owner {
      explicit Owner(asio::io_context& c) : limit(c.get_executor()) {}
      Limit limit;
      int expiries = 0;
    };
    auto owner = std::make_unique<Owner>(ctx);
    int expiries_after_end = 0;
    owner->limit.arm(1ms, [o = owner.get(), &expiries_after_end] {
      ++o->expiries;
      ++expiries_after_end;
    });
    char byte = 0;
    bool read = false;
    a.async_read_some(asio::buffer(&byte, 1), [&](const boost::system::error_code& ec, std::size_t) {
      read = !ec;
      owner->limit.disarm();
      if (owner_ends) owner.reset();
    });
    b.write_some(asio::buffer("x", 1));
    std::this_thread::sleep_for(20ms);  // the byte and the expiry are both there at the next look
    ctx.run();
    EXPECT_TRUE(read) << owner_ends;
    EXPECT_EQ(expiries_after_end, 0) << owner_ends;
  }
}

// An arming that is not ended fires once; a later arming replaces an earlier one.
TEST(Limit, OnlyTheLastArmingFires) {
  asio::io_context ctx;
  Limit limit(ctx.get_executor());
  int first = 0, second = 0;
  limit.arm(1ms, [&] { ++first; });
  std::this_thread::sleep_for(10ms);
  limit.arm(5ms, [&] { ++second; });
  ctx.run();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace tarvex
