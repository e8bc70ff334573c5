// When freed memory goes back to the system: the rule fed the arenas' counts look by look.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "memory.hpp"

namespace tarvex::memory {
namespace {

constexpr std::size_t MiB = 1 << 20;
// The gateway's threshold, in MiB: the rows that turn on it are written from it.
constexpr std::size_t T = kTrimFreed / MiB;
static_assert(T > 1 && T <= 30, "the steady-load row swings by 30 MiB: past the threshold");

struct Look {
  std::size_t free, in_use;  // MiB
  bool trims;
};

TEST(TrimRule, TrimsOnceMuchIsFreedAndTheLoadIsOverNotUnderSteadyLoad) {
  const struct {
    std::string what;
    std::vector<Look> looks;
  } cases[] = {
      {"non-readers cut: their answers freed at once",
       {{5, 20, false}, {2, 370, false}, {300, 25, true}, {300, 25, false}, {300, 24, false}}},
      {"freed in steps over several looks, trimmed when enough is free",
       {{5, 20, false}, {0, 200, false}, {40, 160, false}, {90, 110, false}, {150, 50, true}, {150, 50, false}}},
      {"freed but the load grows again: not while it grows",
       {{5, 20, false}, {0, 300, false}, {T - 1, 100, false}, {120, 120, false}, {140, 100, true}}},
      {"a second burst after a trim is trimmed again",
       {{5, 20, false}, {2, 370, false}, {300, 25, true}, {0, 330, false}, {310, 20, true}}},
      {"too little freed to be worth it", {{5, 20, false}, {5, 70, false}, {5 + T - 1, 20, false}, {5 + T - 1, 20, false}}},
      {"just enough freed", {{5, 20, false}, {5, 70, false}, {5 + T, 20, true}, {5 + T, 20, false}}},
      {"steady load: free swings past the threshold, and the arenas reuse it",
       {{30, 100, false}, {10, 120, false}, {40, 95, false}, {20, 110, false}, {45, 90, false}, {15, 115, false}}},
      {"much free but still in use at over half the peak",
       {{5, 20, false}, {0, 300, false}, {100, 200, false}, {120, 180, false}, {180, 140, true}}},
  };
  for (const auto& c : cases) {
    TrimRule rule(kTrimFreed);
    for (std::size_t i = 0; i < c.looks.size(); ++i)
      EXPECT_EQ(rule.look(c.looks[i].free * MiB, c.looks[i].in_use * MiB), c.looks[i].trims) << c.what << ", look " << i;
  }
}

}  // namespace
}  // namespace tarvex::memory
