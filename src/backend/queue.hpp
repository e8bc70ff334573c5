#pragma once
// Where gRPC completes the gateway's calls. A thread that runs its io_context through
// backend::run polls a completion queue of its own while it has calls out, so the thread
// that reads a reply is the one whose handler waits for it: no other thread wakes and
// nothing crosses threads. Everything else (calls from contexts run otherwise, and streams,
// which may stay open for hours) completes on one shared queue whose thread posts each
// completion to its caller's executor; that thread polls only while it has operations out.
#include <grpcpp/completion_queue.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tarvex::backend {

// What a gRPC tag points to: the next step of one operation.
struct Tag {
  virtual void done(bool ok) = 0;

 protected:
  ~Tag() = default;
};

class Queue {
 public:
  explicit Queue(bool shared) : shared_(shared) {}
  grpc::CompletionQueue& cq() { return cq_; }
  // Call before starting `n` operations whose tags complete on this queue.
  void expect(int n);
  size_t outstanding() const { return outstanding_.load(std::memory_order_relaxed); }
  // Whether this thread is the worker that polls this queue from its own loop, where a
  // completion may resume its caller at once.
  bool polled_here() const;
  // Handles the completions that arrive before `deadline`, then those ready without
  // waiting; true if there were any.
  bool poll(gpr_timespec deadline);
  // The shared queue's thread: handles completions while operations are out, sleeps otherwise.
  [[noreturn]] void serve();

 private:
  void handle(void* tag, bool ok);
  const bool shared_;
  grpc::CompletionQueue cq_;
  std::atomic<size_t> outstanding_{0};
  std::mutex mu_;
  std::condition_variable wake_;
};

// The queue of this thread when it runs `ex`'s context through backend::run; otherwise the
// shared one.
Queue& queue_for(const boost::asio::any_io_executor& ex);
Queue& shared_queue();

}  // namespace tarvex::backend
