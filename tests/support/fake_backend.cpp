/*
 * Runs a gRPC server that accepts any method through a generic callback service and stands in for
 * a back end in tests. Each call records its method, client metadata and request bytes, then takes
 * its answer from a per-method queue of one-shot replies, falling back to a per-method default
 * function and finally to an empty reply. A Reactor per call sends the reply's messages with
 * optional delays on detached threads, adds trailers and finishes. It also counts cancellations.
 * Tests queue replies with on, set defaults with always, read calls back and clear between cases,
 * all under Impl::mu.
 */
#include "support/fake_backend.hpp"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>

#include <stdexcept>
#include <thread>

#include "support/fake_provider.hpp"

namespace tarvex::testing {

namespace {
// Takes the last path segment, so "/pkg.Svc/FindAccount" becomes "FindAccount"; a path with no
// slash comes back whole.
std::string short_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Joins every slice of the buffer into one string of raw request bytes.
std::string to_string(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  std::string out;
  (void)b.Dump(&slices);
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}
}  // namespace

struct FakeBackend::Impl {
  mutable std::mutex mu;
  std::vector<RecordedCall> calls;
  std::vector<std::string> cancelled;  // methods, one entry per cancelled call
  // Queued replies are used once each, in order, and always win over defaults for the same method.
  std::map<std::string, std::deque<Reply>> queued;
  std::map<std::string, std::function<Reply(const RecordedCall&)>> defaults;

  // Looks up the full method path before the short name, first in the queues and then in the
  // defaults. The default is called after the lock is released, so a default function may call
  // back into the backend without deadlocking on mu.
  Reply reply_for(const RecordedCall& c) {
    std::function<Reply(const RecordedCall&)> f;
    {
      std::lock_guard lock(mu);
      for (const std::string& key : {c.method, short_name(c.method)}) {
        auto q = queued.find(key);
        if (q != queued.end() && !q->second.empty()) {
          Reply r = std::move(q->second.front());
          q->second.pop_front();
          return r;
        }
      }
      for (const std::string& key : {c.method, short_name(c.method)}) {
        auto d = defaults.find(key);
        if (d != defaults.end()) {
          f = d->second;
          break;
        }
      }
    }
    if (f) return f(c);
    return Reply::bytes("");
  }

  // Answers one call. Delays run on short-lived threads, so every step takes the lock, and
  // the reactor outlives both gRPC (OnDone) and its pending timers.
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    // The call is recorded and answered only after its single request message has been read.
    Reactor(Impl& impl, grpc::GenericCallbackServerContext* ctx) : impl_(impl), ctx_(ctx) {
      call_.method = ctx->method();
      for (auto& [k, v] : ctx->client_metadata())
        call_.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      StartRead(&in_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) {
        std::lock_guard lock(mu_);
        // The stream ended before any message arrived. Once a request has been taken, the reply is
        // already under way and is left alone.
        if (!got_) finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
        return;
      }
      call_.request = to_string(in_);
      {
        std::lock_guard lock(impl_.mu);
        // The call is recorded before its reply is chosen, so even calls that hang or get
        // cancelled show up in calls().
        impl_.calls.push_back(call_);
      }
      Reply r = impl_.reply_for(call_);
      std::lock_guard lock(mu_);
      got_ = true;
      reply_ = std::move(r);
      // A hanging reply never writes or finishes. Only OnCancel ends it.
      if (reply_.hang) return;
      after(reply_.delay);
    }
    void OnWriteDone(bool ok) override {
      std::lock_guard lock(mu_);
      writing_ = false;
      if (!ok) return finish(grpc::Status::CANCELLED);
      // Waits the reply's between delay after each message before sending the next one or
      // finishing.
      after(reply_.between);
    }
    void OnCancel() override {
      {
        std::lock_guard lock(impl_.mu);
        impl_.cancelled.push_back(call_.method);
      }
      std::lock_guard lock(mu_);
      cancelled_ = true;
      // While a write is pending, finishing is left to OnWriteDone or next, which both see
      // cancelled_.
      if (!writing_) finish(grpc::Status::CANCELLED);
    }
    void OnDone() override {
      bool last;
      {
        std::lock_guard lock(mu_);
        done_ = true;
        last = timers_ == 0;
      }
      // When timer threads still hold this reactor, the last of them deletes it instead.
      if (last) delete this;
    }

   private:
    // Called with mu_ held.
    void after(std::chrono::milliseconds d) {
      // A zero delay continues at once under the caller's lock. Otherwise a detached thread
      // sleeps, and timers_ keeps the reactor alive until that thread is done.
      if (d.count() == 0) return next();
      ++timers_;
      std::thread([this, d] {
        std::this_thread::sleep_for(d);
        bool last;
        {
          std::lock_guard lock(mu_);
          --timers_;
          // Once done_ is set, gRPC has ended the call, so no further write or Finish may be
          // started.
          if (!done_) next();
          last = done_ && timers_ == 0;
        }
        if (last) delete this;
      }).detach();
    }
    void next() {
      if (finished_) return;
      if (cancelled_) return finish(grpc::Status::CANCELLED);
      // Sends one message per write. For example, with two messages and between of 10 ms, it
      // writes 0, waits 10 ms, writes 1, waits 10 ms and then finishes.
      if (sent_ < reply_.messages.size()) {
        grpc::Slice slice(reply_.messages[sent_++]);
        out_ = grpc::ByteBuffer(&slice, 1);
        writing_ = true;
        StartWrite(&out_);
        return;
      }
      finish(reply_.status);
    }
    void finish(const grpc::Status& s) {
      // finished_ makes Finish run at most once across the error, cancel and normal paths.
      // Trailers must be added before it.
      if (finished_) return;
      finished_ = true;
      for (auto& [k, v] : reply_.trailers) ctx_->AddTrailingMetadata(k, v);
      Finish(s);
    }
    Impl& impl_;
    grpc::GenericCallbackServerContext* ctx_;
    std::mutex mu_;
    RecordedCall call_;
    grpc::ByteBuffer in_, out_;
    Reply reply_;
    size_t sent_ = 0;
    int timers_ = 0;
    bool got_ = false, writing_ = false, cancelled_ = false, finished_ = false, done_ = false;
  };

  // A service serves one server only: each start makes its own.
  struct Service final : grpc::CallbackGenericService {
    Impl& impl;
    explicit Service(Impl& i) : impl(i) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
      return new Reactor(impl, ctx);
    }
  };
  std::unique_ptr<Service> service;
  std::unique_ptr<grpc::Server> server;  // after the service: it goes first
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();

  // The port the server actually binds is written back, so restart listens again on the same port.
  // Message size limits are lifted in both directions.
  void start(int& port) {
    service = std::make_unique<Service>(*this);
    grpc::ServerBuilder b;
    int bound = 0;
    b.AddListeningPort("127.0.0.1:" + std::to_string(port), credentials, &bound);
    b.SetMaxReceiveMessageSize(-1);
    b.SetMaxSendMessageSize(-1);
    b.RegisterCallbackGenericService(service.get());
    server = b.BuildAndStart();
    if (!server || bound == 0) throw std::runtime_error("fake back end cannot listen on port " + std::to_string(port));
    port = bound;
  }
  void stop() {
    if (!server) return;
    // Calls still open after the 200 ms deadline are cancelled by the shutdown.
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    server.reset();
    service.reset();
  }
};

FakeBackend::FakeBackend() : impl_(std::make_unique<Impl>()) { impl_->start(port_); }

FakeBackend::FakeBackend(const Tls& tls) : impl_(std::make_unique<Impl>()), tls_(true) {
  auto [cert, key] = test_server_certificate(tls.names);
  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({key, cert});
  impl_->credentials = grpc::SslServerCredentials(options);
  impl_->start(port_);
}

FakeBackend::~FakeBackend() { impl_->stop(); }

void FakeBackend::stop() { impl_->stop(); }

void FakeBackend::restart() {
  impl_->stop();
  impl_->start(port_);
}

void FakeBackend::on(const std::string& method, Reply r) {
  std::lock_guard lock(impl_->mu);
  impl_->queued[method].push_back(std::move(r));
}

void FakeBackend::always(const std::string& method, Reply r) {
  // The reply is copied into the closure, so every matching call gets its own copy.
  always(method, [r](const RecordedCall&) { return r; });
}

void FakeBackend::always(const std::string& method, std::function<Reply(const RecordedCall&)> f) {
  std::lock_guard lock(impl_->mu);
  impl_->defaults[method] = std::move(f);
}

std::vector<RecordedCall> FakeBackend::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

std::vector<RecordedCall> FakeBackend::calls(const std::string& method) const {
  std::vector<RecordedCall> out;
  for (auto& c : calls())
    if (c.method == method || short_name(c.method) == method) out.push_back(c);
  return out;
}

// Drops every call whose method path ends in /Noop.
std::vector<RecordedCall> FakeBackend::calls_but_noop() const {
  std::vector<RecordedCall> out;
  for (auto& c : calls())
    if (!c.method.ends_with("/Noop")) out.push_back(c);
  return out;
}

size_t FakeBackend::cancelled(const std::string& method) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  // Each match adds 1, counting a cancelled call under either its full path or its short name.
  for (auto& m : impl_->cancelled) n += m == method || short_name(m) == method;
  return n;
}

// Defaults set with always survive this. Only recorded calls, cancellations and queued replies are
// dropped.
void FakeBackend::clear() {
  std::lock_guard lock(impl_->mu);
  impl_->calls.clear();
  impl_->cancelled.clear();
  impl_->queued.clear();
}

}  // namespace tarvex::testing
