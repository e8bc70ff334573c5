#include "http/send_progress.hpp"

#include <algorithm>

namespace tarvex::http {

void SendProgress::start(Clock::time_point now, std::chrono::milliseconds limit, Looks looks, long untaken) {
  limit_ = limit;
  most_ = std::min(looks.most, limit);
  first_ = spacing_ = std::min(looks.first, most_);
  progress_ = now;
  next_ = now + spacing_;
  untaken_ = untaken;
}

bool SendProgress::look(Clock::time_point now, long untaken, std::optional<std::uint64_t> read) {
  if (untaken <= 0) return true;
  // Both counts are compared on every look, so that neither hides the other's change.
  const bool taken = untaken < untaken_;
  const bool more_read = read && *read > read_;
  untaken_ = untaken;
  if (more_read) read_ = *read;
  if (taken || more_read) progress_ = now;
  const auto cut = progress_ + limit_;
  if (now >= cut) return true;
  // Only a take brings the looks close again: each needs the client's kernel to reopen its
  // window, so their number follows the bytes taken, while reads alone cost nothing more.
  spacing_ = taken ? first_ : std::min(spacing_ * 2, most_);
  // The look that falls at the limit is never skipped as too soon after the one before.
  next_ = std::min(now + spacing_, cut);
  return false;
}

}  // namespace tarvex::http
