#pragma once
// The tests' time scale. A sanitizer's build runs every process many times slower, so
// TARVEX_TEST_SLOWDOWN (a whole number; the tsan test preset sets it) stretches what the
// tests wait for and the session clocks they shorten. Only the waits grow: a test checks
// the same events in the same order.
#include <chrono>
#include <cstdlib>

namespace tarvex::testing {

// The factor, 1 unless TARVEX_TEST_SLOWDOWN holds a whole number above 1.
inline int slowdown() {
  static const int factor = [] {
    const char* v = std::getenv("TARVEX_TEST_SLOWDOWN");
    int n = v ? std::atoi(v) : 1;
    return n > 1 ? n : 1;
  }();
  return factor;
}

// `d` on the tests' time scale.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d) * slowdown();
}

}  // namespace tarvex::testing
