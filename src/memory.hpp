#pragma once
// The process's allocator policy: how large buffers are placed, and when freed memory goes
// back to the system.
#include <boost/asio/io_context.hpp>
#include <cstddef>

namespace tarvex::memory {

// Sets the allocator's thresholds; before the workers start.
void configure();

// Every 2 s on `ctx`, hands the arenas' free pages back to the system when TrimRule says so,
// once this much more lies free than the least the arenas held free since the last trim.
void return_freed(boost::asio::io_context& ctx);
inline constexpr std::size_t kTrimFreed = 16 << 20;

// Whether to hand freed memory back now, from what the allocator's arenas hold, looked at
// at a fixed interval. A trim is worth it once much has been freed since the least the
// arenas held free (a burst's answers, whatever the number of connections that held them),
// and only while the load is over: memory in use well below its peak since the last trim and
// no longer growing. Under steady load the arenas reuse what they hold, and a trim would only
// fault the same pages in again.
class TrimRule {
 public:
  explicit TrimRule(std::size_t enough) : enough_(enough) {}
  // `free`: bytes the arenas hold unused; `in_use`: bytes they hold in use. Trimmed pages stay
  // counted as free, so the count is measured from here after a trim.
  bool look(std::size_t free, std::size_t in_use);

 private:
  std::size_t enough_;
  bool seen_ = false;
  std::size_t low_free_ = 0, peak_in_use_ = 0, last_in_use_ = 0;
};

}  // namespace tarvex::memory
