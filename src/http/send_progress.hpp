#pragma once
// When a write has waited too long for its client: the rule alone, its clock and its counts
// passed in, so that it can be driven without a socket.
//
// The gateway can see a client take bytes in two ways: the socket's own queue of bytes the
// client's kernel has not taken shrinks, or, for a client on this host, the count of bytes
// the client has read from its kernel in all grows. A reader's kernel reopens its window only
// once much of its buffer is free, so a slow reader may leave the first standing for longer
// than the limit while the second moves. The second is a total, not what the kernel holds
// unread: that grows whenever the kernel takes bytes, and would hide a read made meanwhile.
//
// The counts are looked at `first` after a wait begins and after each look that saw the
// client's kernel take bytes, otherwise at spacings that double up to `most`, and once more
// exactly at the limit: a write is cut within [limit, limit + most] of the last progress
// either count showed, never before. A client taking steadily is seen to have taken the last
// byte within about `first`; one that takes nothing, or only reads what its kernel holds,
// costs a few looks per `most`.
#include <chrono>
#include <cstdint>
#include <optional>

namespace tarvex::http {

class SendProgress {
 public:
  using Clock = std::chrono::steady_clock;
  struct Looks {
    std::chrono::milliseconds first, most;
  };

  // The client took bytes, or a wait begins: `limit` runs from `now`. `untaken` is the
  // socket's queue now.
  void start(Clock::time_point now, std::chrono::milliseconds limit, Looks looks, long untaken);

  // When the next look is due.
  Clock::time_point next_look() const { return next_; }
  // A look at `now`, due or later, with the counts as they are (`read` absent: it cannot be
  // had). Returns whether the wait ends: the client took nothing for the limit, or took every
  // byte, so nothing is left to wait for.
  bool look(Clock::time_point now, long untaken, std::optional<std::uint64_t> read);

 private:
  std::chrono::milliseconds limit_{}, first_{}, most_{}, spacing_{};
  Clock::time_point progress_{}, next_{};
  long untaken_ = 0;
  // The most the client was seen to have read, kept across waits: before the gateway wrote
  // it had read nothing, so any read since shows at the next look it can be had.
  std::uint64_t read_ = 0;
};

}  // namespace tarvex::http
