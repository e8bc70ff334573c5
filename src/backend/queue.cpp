#include "backend/queue.hpp"

#include <grpc/support/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <thread>

#include "backend/client.hpp"

namespace tarvex::backend {
namespace {

struct Local {
  asio::io_context* ctx = nullptr;
  Queue* queue = nullptr;
};
thread_local Local t_local;

// While calls are out, asio's own events wait at most this long for the worker's attention.
// gRPC waits in whole milliseconds, so this is the shortest wait that is not a spin.
constexpr int kGrpcWaitMs = 1;
// While calls are out, the handlers run between two looks at the completion queue. A socket
// that always has bytes to read keeps a handler ready for good: without a bound, its worker
// would never read its replies.
constexpr int kHandlersPerTurn = 64;

}  // namespace

void Queue::expect(int n) {
  if (outstanding_.fetch_add(static_cast<size_t>(n), std::memory_order_relaxed) == 0 && shared_) {
    std::lock_guard lock(mu_);
    wake_.notify_one();
  }
}

void Queue::handle(void* tag, bool ok) {
  outstanding_.fetch_sub(1, std::memory_order_relaxed);
  static_cast<Tag*>(tag)->done(ok);
}

bool Queue::polled_here() const { return t_local.queue == this; }

bool Queue::poll(gpr_timespec deadline) {
  bool any = false;
  void* tag;
  bool ok;
  while (cq_.AsyncNext(&tag, &ok, deadline) == grpc::CompletionQueue::GOT_EVENT) {
    handle(tag, ok);
    any = true;
    deadline = gpr_inf_past(GPR_CLOCK_MONOTONIC);
  }
  return any;
}

void Queue::serve() {
  for (;;) {
    {
      // Outside gRPC while idle, so that this thread never takes the reading of a worker's
      // replies from the worker.
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return outstanding() > 0; });
    }
    void* tag;
    bool ok;
    if (!cq_.Next(&tag, &ok)) std::abort();  // never shut down
    handle(tag, ok);
  }
}

Queue& shared_queue() {
  static Queue* q = [] {
    auto* queue = new Queue(true);
    std::thread([queue] { queue->serve(); }).detach();
    return queue;
  }();
  return *q;
}

Queue& queue_for(const asio::any_io_executor& ex) {
  if (t_local.queue && &asio::query(ex, asio::execution::context) == t_local.ctx) return *t_local.queue;
  return shared_queue();
}

void run(asio::io_context& ctx) {
  auto* q = new Queue(false);
  t_local = Local{&ctx, q};
  for (;;) {
    if (q->outstanding() == 0) {
      if (ctx.run_one() == 0) break;
      continue;
    }
    int ran = 0;
    while (ran < kHandlersPerTurn && ctx.poll_one() != 0) ++ran;
    if (ctx.stopped()) break;
    q->poll(ran ? gpr_inf_past(GPR_CLOCK_MONOTONIC)
                : gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(kGrpcWaitMs, GPR_TIMESPAN)));
  }
  t_local = Local{};
  // Calls still out keep their tags on the queue: it stays, unpolled, for them.
  if (q->outstanding() > 0) return;
  q->cq().Shutdown();
  void* tag;
  bool ok;
  while (q->cq().Next(&tag, &ok)) {
  }
  delete q;
}

}  // namespace tarvex::backend
