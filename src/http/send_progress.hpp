#pragma once
// When a write has waited too long for its client: the rule alone, its clock and its counts
// passed in, so that it can be driven without a socket.
//
// The gateway can see a client take bytes in two ways: the socket's own queue of bytes the
// client's kernel has not taken shrinks, or, for a client on this host, what that kernel
// holds unread by the client shrinks. A reader's kernel reopens its window only once much
// of its buffer is free, so a slow reader may leave the first standing for longer than the
// limit while the second moves.
//
// The counts are looked at every `look`, and once more exactly at the limit: a write is cut
// within [limit, limit + look] of the last progress either count showed, never before.
#include <chrono>
#include <optional>

namespace tarvex::http {

class SendProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // The client took bytes, or a wait begins: `limit` runs from `now`, looked at every `look`
  // (at most `limit`). `untaken` is the socket's queue now; `unread` the client's unread
  // count, when it was asked for.
  void start(Clock::time_point now, std::chrono::milliseconds limit, std::chrono::milliseconds look, long untaken,
             std::optional<long> unread = std::nullopt);
  // Whether start() wants the unread count too: only the first wait with bytes standing, so
  // that the first look can already tell a read from none. Later waits keep the last count,
  // and a client whose count cannot be had is not asked again at every write.
  bool wants_unread(long untaken) const { return untaken > 0 && !asked_; }

  // When the next look is due.
  Clock::time_point next_look() const { return next_; }
  // A look at `now`, due or later, with the counts as they are (`unread` absent: it cannot be
  // had). Returns whether the wait ends: the client took nothing for the limit, or took every
  // byte, so nothing is left to wait for.
  bool look(Clock::time_point now, long untaken, std::optional<long> unread);

 private:
  std::chrono::milliseconds limit_{}, look_{};
  Clock::time_point progress_{}, next_{};
  long untaken_ = 0;
  // The last unread count had; kept through a count that cannot be had and across waits, as
  // a smaller one later still shows a read since.
  std::optional<long> unread_;
  bool asked_ = false;  // a wait with bytes standing has started
};

}  // namespace tarvex::http
