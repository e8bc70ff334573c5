#include "memory.hpp"

#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <chrono>
#include <malloc.h>
#include <memory>

namespace tarvex::memory {

namespace {

using namespace std::chrono_literals;

constexpr int kMmapThreshold = 256 * 1024;
constexpr int kTrimThreshold = 8 * 1024 * 1024;
constexpr auto kTrimLook = 2s;

struct Trimmer {
  explicit Trimmer(boost::asio::io_context& ctx) : timer(ctx) {}
  boost::asio::steady_timer timer;
  TrimRule rule{kTrimFreed};
};

void look(const std::shared_ptr<Trimmer>& t) {
  const struct mallinfo2 held = mallinfo2();
  if (t->rule.look(held.fordblks, held.uordblks)) malloc_trim(0);
  t->timer.expires_after(kTrimLook);
  t->timer.async_wait([t](const boost::system::error_code& ec) {
    if (!ec) look(t);
  });
}

}  // namespace

void configure() {
  // Large buffers (bodies, replies) come from mmap and go back on free: glibc's moving
  // threshold would otherwise keep every size once seen inside the arenas for good.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // Below that, answers and replies of tens of kilobytes come and go thousands of times a
  // second: an arena that gave back its free top past 128 KiB would fault the pages in
  // again on the next request (a third of a list's CPU). TrimRule returns them once the
  // load is over.
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void return_freed(boost::asio::io_context& ctx) { look(std::make_shared<Trimmer>(ctx)); }

bool TrimRule::look(std::size_t free, std::size_t in_use) {
  if (!seen_) {
    seen_ = true;
    low_free_ = free;
    peak_in_use_ = last_in_use_ = in_use;
    return false;
  }
  low_free_ = std::min(low_free_, free);
  peak_in_use_ = std::max(peak_in_use_, in_use);
  const bool quiet = in_use <= last_in_use_ && in_use <= peak_in_use_ / 2;
  last_in_use_ = in_use;
  if (free - low_free_ < enough_ || !quiet) return false;
  low_free_ = free;
  peak_in_use_ = in_use;
  return true;
}

}  // namespace tarvex::memory
