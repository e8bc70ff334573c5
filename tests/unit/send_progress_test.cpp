// The send limit's rule against a modelled client: a gateway socket that wakes its writer
// once a third of its queue is free, and a client kernel that takes bytes only once half of
// its buffer is free, as a reader's kernel reopens its window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/send_progress.hpp"

namespace tarvex::http {
namespace {

using namespace std::chrono_literals;
using Clock = SendProgress::Clock;
using std::chrono::milliseconds;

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
  bool local;          // whether what it has read can be had
  bool served;         // never cut within the run
};

struct Outcome {
  std::optional<milliseconds> cut;
  milliseconds seen{};  // the last progress the gateway could see before the cut, or the run's end
};

// Drives the rule for `run` on a 10 ms clock.
Outcome drive(const Case& c, milliseconds limit, SendProgress::Looks looks, milliseconds run) {
  const Clock::time_point t0{};
  // The wait begins with the client's buffer full: its kernel takes nothing until its
  // program has read half of it.
  long queue = kQueue, unread = c.buffer;
  std::uint64_t read_in_all = 0;
  double owed = 0;  // bytes the program will read once there are some
  SendProgress rule;
  auto read_count = [&]() -> std::optional<std::uint64_t> {
    if (c.local) return read_in_all;
    return std::nullopt;
  };
  rule.start(t0, limit, looks, queue);
  Outcome r;
  for (milliseconds t = kStep; t <= run; t += kStep) {
    long rate = 0;
    for (const Phase& p : c.reads)
      if (t > p.from) rate = p.rate;
    owed = rate ? owed + rate * std::chrono::duration<double>(kStep).count() : 0;
    const long read = std::min(unread, static_cast<long>(owed));
    owed -= static_cast<double>(read);
    unread -= read;
    read_in_all += static_cast<std::uint64_t>(read);
    if (read > 0 && c.local) r.seen = t;
    if (c.buffer - unread >= c.buffer / 2 && queue > 0) {
      const long taken = std::min(queue, c.buffer - unread);
      queue -= taken;
      unread += taken;
      r.seen = t;
    }
    if (kQueue - queue >= kQueue / 3) {
      queue = kQueue;  // the writer wakes and fills the queue again: the client took bytes
      rule.start(t0 + t, limit, looks, queue);
    }
    if (t0 + t >= rule.next_look() && rule.look(t0 + t, queue, read_count())) {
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
  // A write's looks, and a closing connection's, which start at 50 ms and double.
  const struct {
    milliseconds limit;
    SendProgress::Looks looks;
  } settings[] = {{10s, {5s, 5s}}, {50s, {5s, 5s}}, {10s, {50ms, 5s}}, {50s, {50ms, 5s}}};
  for (const auto& [limit, looks] : settings) {
    for (Case c : cases) {
      // Negative times are fractions of the limit: -1 s is 0.9 of it after 3 s; -2 s 0.6 of
      // it after 1 s, and -3 s 1 s later.
      for (Phase& p : c.reads) {
        if (p.from == -1s) p.from = 3s + limit * 9 / 10;
        if (p.from == -2s) p.from = 1s + limit * 6 / 10;
        if (p.from == -3s) p.from = 2s + limit * 6 / 10;
      }
      const std::string what = c.what + " at a limit of " + std::to_string(limit.count() / 1000) + " s, first look " +
                               std::to_string(looks.first.count()) + " ms";
      const milliseconds run = 4 * limit + 60s;
      const Outcome r = drive(c, limit, looks, run);
      if (c.served) {
        EXPECT_FALSE(r.cut) << what << ": cut at " << r.cut->count() << " ms";
        continue;
      }
      ASSERT_TRUE(r.cut) << what;
      EXPECT_GE(*r.cut - r.seen, limit) << what << ": last progress at " << r.seen.count() << " ms";
      EXPECT_LE(*r.cut - r.seen, limit + looks.most + kStep) << what << ": last progress at " << r.seen.count() << " ms";
    }
  }
}

// The client's kernel takes bytes, a new wait begins, and the client reads a little within
// that wait's first look, then nothing. The kernel's unread count is higher than at any look
// before (it took more than was read), so only what the client read in all shows the read.
TEST(SendProgress, AReadEarlyInAWaitCountsWhateverTheKernelTookBefore) {
  const Clock::time_point t0{};
  for (const SendProgress::Looks looks : {SendProgress::Looks{5s, 5s}, SendProgress::Looks{50ms, 5s}}) {
    const std::string what = "first look " + std::to_string(looks.first.count()) + " ms";
    SendProgress rule;
    rule.start(t0, 50s, looks, 1000);
    ASSERT_FALSE(rule.look(rule.next_look(), 1000, 64)) << what;  // read 64 bytes in all
    // The kernel takes 600 bytes: the writer refills the queue and waits again.
    const auto taken_at = rule.next_look() + 1s;
    rule.start(taken_at, 50s, looks, 1000);
    const auto read_at = taken_at + looks.first / 2;  // 100 bytes more, before the first look
    std::optional<Clock::time_point> cut;
    for (int i = 0; i < 100 && !cut; ++i) {
      const auto at = rule.next_look();
      if (rule.look(at, 1000, at >= read_at ? 164 : 64)) cut = at;
    }
    ASSERT_TRUE(cut) << what;
    EXPECT_GE(*cut - read_at, 50s) << what;
    EXPECT_LE(*cut - read_at, 50s + looks.most) << what;
  }
}

// Once the client has taken every byte nothing is left to wait for; a limit that is no
// multiple of the look is looked at when it falls.
TEST(SendProgress, EndsWhenAllIsTakenAndLooksAtAShortLimit) {
  const Clock::time_point t0{};
  SendProgress rule;
  rule.start(t0, 50s, {50ms, 5s}, 1000);
  EXPECT_EQ(rule.next_look(), t0 + 50ms);
  EXPECT_FALSE(rule.look(t0 + 50ms, 900, std::nullopt));
  EXPECT_EQ(rule.next_look(), t0 + 100ms);
  EXPECT_TRUE(rule.look(t0 + 100ms, 0, std::nullopt));

  rule.start(t0, 1s, {5s, 5s}, 1000);
  EXPECT_EQ(rule.next_look(), t0 + 1s);
  EXPECT_TRUE(rule.look(t0 + 1s, 1000, std::nullopt));

  rule.start(t0, 7s, {5s, 5s}, 1000);
  EXPECT_FALSE(rule.look(t0 + 5s, 1000, std::nullopt));
  EXPECT_EQ(rule.next_look(), t0 + 7s);
  EXPECT_TRUE(rule.look(t0 + 7s, 1000, std::nullopt));
}

// A closing connection's looks back off: a client that takes nothing is looked at a few
// times in all, and still cut exactly at the limit. A take brings them close again, so a
// client that takes steadily is seen to be done soon after; a read alone does not.
TEST(SendProgress, LooksDoubleUpToTheMostAndTheLimitIsStillLookedAt) {
  const Clock::time_point t0{};
  SendProgress rule;
  rule.start(t0, 50s, {50ms, 5s}, 1000);
  std::vector<milliseconds> at;
  for (bool cut = false; !cut;) {
    at.push_back(std::chrono::duration_cast<milliseconds>(rule.next_look() - t0));
    cut = rule.look(rule.next_look(), 1000, 0);
  }
  const std::vector<milliseconds> first{50ms, 150ms, 350ms, 750ms, 1550ms, 3150ms, 6350ms, 11350ms, 16350ms};
  ASSERT_GT(at.size(), first.size());
  EXPECT_EQ(std::vector(at.begin(), at.begin() + static_cast<long>(first.size())), first);
  EXPECT_EQ(at.back(), 50s);
  for (std::size_t i = first.size(); i < at.size(); ++i) EXPECT_LE(at[i] - at[i - 1], 5s) << "look " << i;

  rule.start(t0, 50s, {50ms, 5s}, 1000);
  ASSERT_FALSE(rule.look(t0 + 50ms, 1000, 0));
  ASSERT_FALSE(rule.look(t0 + 150ms, 1000, 10));  // read
  EXPECT_EQ(rule.next_look(), t0 + 350ms);
  ASSERT_FALSE(rule.look(t0 + 350ms, 900, 10));  // taken
  EXPECT_EQ(rule.next_look(), t0 + 400ms);
  ASSERT_FALSE(rule.look(t0 + 400ms, 800, 10));
  EXPECT_EQ(rule.next_look(), t0 + 450ms);
  EXPECT_TRUE(rule.look(t0 + 450ms, 0, 10));
}

}  // namespace
}  // namespace tarvex::http
