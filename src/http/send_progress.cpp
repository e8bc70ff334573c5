#include "http/send_progress.hpp"

#include <algorithm>

namespace tarvex::http {

void SendProgress::start(Clock::time_point now, std::chrono::milliseconds limit, std::chrono::milliseconds look,
                         long untaken, std::optional<long> unread) {
  limit_ = limit;
  look_ = std::min(look, limit);
  progress_ = now;
  next_ = now + look_;
  untaken_ = untaken;
  if (untaken > 0) asked_ = true;
  if (unread) unread_ = unread;
}

bool SendProgress::look(Clock::time_point now, long untaken, std::optional<long> unread) {
  if (untaken <= 0) return true;
  // Both counts are compared on every look, so that neither hides the other's change.
  const bool taken = untaken < untaken_;
  const bool read = unread && unread_ && *unread < *unread_;
  untaken_ = untaken;
  if (unread) unread_ = unread;
  if (taken || read) progress_ = now;
  const auto cut = progress_ + limit_;
  if (now >= cut) return true;
  // The look that falls at the limit is never skipped as too soon after the one before.
  next_ = std::min(now + look_, cut);
  return false;
}

}  // namespace tarvex::http
