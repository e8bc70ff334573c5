// The send limit's rule against a modelled client: a gateway socket that wakes its writer
// once a third of its queue is free, and a client kernel that takes bytes only once half of
// its buffer is free, as a reader's kernel reopens its window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/send_progress.hpp"

namespace tarvex::http {
namespace {

using namespace std::chrono_literals;
using Clock = SendProgress::Clock;
using std::chrono::milliseconds;

constexpr milliseconds kLook = 5s;
constexpr milliseconds kStep = 10ms;
constexpr long kQueue = 2500 * 1024;  // the gateway's socket queue

// How fast the client's program reads, from `from` on (bytes a second).
struct Phase {
  milliseconds from;
  long rate;
};

struct Case {
  std::string what;
  std::vector<Phase> reads;
  long buffer;         // the client kernel's receive buffer
  bool local;          // whether its unread count can be had
  bool served;         // never cut within the run
};

struct Outcome {
  std::optional<milliseconds> cut;
  milliseconds seen{};  // the last progress the gateway could see before the cut, or the run's end
};

// Drives the rule for `run` on a 10 ms clock.
Outcome drive(const Case& c, milliseconds limit, milliseconds run) {
  const Clock::time_point t0{};
  // The wait begins with the client's buffer full: its kernel takes nothing until its
  // program has read half of it.
  long queue = kQueue, unread = c.buffer;
  double owed = 0;  // bytes the program will read once there are some
  SendProgress rule;
  auto unread_count = [&]() -> std::optional<long> {
    if (c.local) return unread;
    return std::nullopt;
  };
  rule.start(t0, limit, kLook, queue, rule.wants_unread(queue) ? unread_count() : std::nullopt);
  Outcome r;
  for (milliseconds t = kStep; t <= run; t += kStep) {
    long rate = 0;
    for (const Phase& p : c.reads)
      if (t > p.from) rate = p.rate;
    owed = rate ? owed + rate * std::chrono::duration<double>(kStep).count() : 0;
    const long read = std::min(unread, static_cast<long>(owed));
    owed -= static_cast<double>(read);
    unread -= read;
    if (read > 0 && c.local) r.seen = t;
    if (c.buffer - unread >= c.buffer / 2 && queue > 0) {
      const long taken = std::min(queue, c.buffer - unread);
      queue -= taken;
      unread += taken;
      r.seen = t;
    }
    if (kQueue - queue >= kQueue / 3) {
      queue = kQueue;  // the writer wakes and fills the queue again: the client took bytes
      rule.start(t0 + t, limit, kLook, queue, rule.wants_unread(queue) ? unread_count() : std::nullopt);
    }
    if (t0 + t >= rule.next_look() && rule.look(t0 + t, queue, unread_count())) {
      r.cut = t;
      return r;
    }
  }
  return r;
}

TEST(SendProgress, CutsWithinOneLookPastTheLimitOfTheLastProgressSeenAndNeverBefore) {
  constexpr long KiB = 1024;
  const long kDefault = 256 * KiB, kSmall = 16 * KiB;
  const std::vector<Case> cases = {
      {"local reader at 512 B/s", {{0s, 512}}, kDefault, true, true},
      {"local reader at 2 KiB/s", {{0s, 2 * KiB}}, kDefault, true, true},
      {"local reader at 8 KiB/s", {{0s, 8 * KiB}}, kDefault, true, true},
      {"local reader at 1 MiB/s", {{0s, 1024 * KiB}}, kDefault, true, true},
      {"remote reader, small buffer, 2 KiB/s", {{0s, 2 * KiB}}, kSmall, false, true},
      {"remote reader, default buffer, 64 KiB/s", {{0s, 64 * KiB}}, kDefault, false, true},
      {"reads nothing", {}, kDefault, true, false},
      {"reads 1 KiB/s for 5 s, then stops", {{0s, KiB}, {5s, 0}}, kDefault, true, false},
      {"reads 1 KiB/s for 3 s, then stops", {{0s, KiB}, {3s, 0}}, kDefault, true, false},
      {"reads 1 KiB/s for 7 s, then stops", {{0s, KiB}, {7s, 0}}, kDefault, true, false},
      {"pauses 0.9 of the limit and goes on", {{0s, 64 * KiB}, {3s, 0}, {-1s, 64 * KiB}}, kDefault, true, true},
      {"reads, pauses, reads, stops", {{0s, 256 * KiB}, {1s, 0}, {-2s, 256 * KiB}, {-3s, 0}}, kDefault, true, false},
      {"remote reader at 2 KiB/s: its kernel stands still", {{0s, 2 * KiB}}, kDefault, false, false},
      {"remote reader, small buffer, stops", {{0s, 2 * KiB}, {12s, 0}}, kSmall, false, false},
  };
  for (milliseconds limit : {10000ms, 50000ms}) {
    for (Case c : cases) {
      // Negative times are fractions of the limit: -1 s is 0.9 of it after 3 s; -2 s 0.6 of
      // it after 1 s, and -3 s 1 s later.
      for (Phase& p : c.reads) {
        if (p.from == -1s) p.from = 3s + limit * 9 / 10;
        if (p.from == -2s) p.from = 1s + limit * 6 / 10;
        if (p.from == -3s) p.from = 2s + limit * 6 / 10;
      }
      const std::string what = c.what + " at a limit of " + std::to_string(limit.count() / 1000) + " s";
      const milliseconds run = 4 * limit + 60s;
      const Outcome r = drive(c, limit, run);
      if (c.served) {
        EXPECT_FALSE(r.cut) << what << ": cut at " << r.cut->count() << " ms";
        continue;
      }
      ASSERT_TRUE(r.cut) << what;
      EXPECT_GE(*r.cut - r.seen, limit) << what << ": last progress at " << r.seen.count() << " ms";
      EXPECT_LE(*r.cut - r.seen, limit + kLook + kStep) << what << ": last progress at " << r.seen.count() << " ms";
    }
  }
}

// Once the client has taken every byte nothing is left to wait for; a limit that is no
// multiple of the look is looked at when it falls.
TEST(SendProgress, EndsWhenAllIsTakenAndLooksAtAShortLimit) {
  const Clock::time_point t0{};
  SendProgress rule;
  rule.start(t0, 50s, 50ms, 1000);
  EXPECT_EQ(rule.next_look(), t0 + 50ms);
  EXPECT_FALSE(rule.look(t0 + 50ms, 900, std::nullopt));
  EXPECT_TRUE(rule.look(t0 + 100ms, 0, std::nullopt));

  rule.start(t0, 1s, 5s, 1000);
  EXPECT_EQ(rule.next_look(), t0 + 1s);
  EXPECT_TRUE(rule.look(t0 + 1s, 1000, std::nullopt));

  rule.start(t0, 7s, 5s, 1000);
  EXPECT_FALSE(rule.look(t0 + 5s, 1000, std::nullopt));
  EXPECT_EQ(rule.next_look(), t0 + 7s);
  EXPECT_TRUE(rule.look(t0 + 7s, 1000, std::nullopt));
}

}  // namespace
}  // namespace tarvex::http
