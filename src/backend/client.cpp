#include "backend/client.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <variant>

#include "backend/queue.hpp"
#include "backend/wire.hpp"
#include "base/async.hpp"

namespace tarvex::backend {
namespace {

std::string to_string(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!b.Dump(&slices).ok()) return out;
  out.reserve(b.Length());
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The message's bytes, written once, straight into the slice.
grpc::Slice serialized(const google::protobuf::Message& m) {
  grpc::Slice slice(m.ByteSizeLong());
  m.SerializeWithCachedSizesToArray(const_cast<uint8_t*>(slice.begin()));
  return slice;
}

// A request: a oneof goes out at the place of its lowest member number. (A reply made
// canonical keeps libprotobuf's order, which the JSON writer walks.)
grpc::ByteBuffer to_buffer(const google::protobuf::Message& m) {
  grpc::Slice slice = serialized(m);
  place_oneofs({reinterpret_cast<char*>(const_cast<uint8_t*>(slice.begin())), slice.size()}, m.GetDescriptor());
  return grpc::ByteBuffer(&slice, 1);
}

// The buffer's bytes in one slice: shared when gRPC received them in one, copied otherwise.
grpc::Slice single_slice(const grpc::ByteBuffer& b) {
  grpc::Slice s;
  if (!b.TrySingleSlice(&s).ok()) (void)b.DumpToSingleSlice(&s);
  return s;
}

std::string_view view(const grpc::Slice& s) { return {reinterpret_cast<const char*>(s.begin()), s.size()}; }

StatusError too_large(size_t n) {
  return StatusError(grpc::StatusCode::OUT_OF_RANGE,
                     "Error, decoded message length too large: found " + std::to_string(n) +
                         " bytes, the limit is: " + std::to_string(kMaxReplyBytes) + " bytes");
}

StatusError missing_message() { return StatusError(grpc::StatusCode::INTERNAL, "Missing response message."); }

// A failed call's status with the trailing metadata that came with it. Only once the call
// is over: gRPC fills the trailers with the status.
StatusError failure(const grpc::Status& s, const grpc::ClientContext& ctx) {
  StatusError::Metadata metadata;
  for (const auto& [k, v] : ctx.GetServerTrailingMetadata()) {
    std::string_view key(k.data(), k.size());
    // gRPC hands the code and the message apart, never as metadata; the details are in `s`.
    if (key == "grpc-status-details-bin") continue;
    metadata.emplace_back(key, std::string_view(v.data(), v.size()));
  }
  return StatusError(s, std::move(metadata));
}

// A unary call as a one-message stream, so that replies without a message, with two
// messages or with an oversized one are seen and answered by our own rules. A plain unary
// call cannot be used: gRPC never ends one whose reply holds a second message.
struct UnaryResult {
  std::optional<StatusError> failed;  // the call's status when not OK
  bool has_first = false;
  std::optional<StatusError> first_failure;
  std::optional<StatusError> later_failure;
  grpc::Slice first;  // the first message, whole
};

class UnaryCall {
 public:
  UnaryCall(Queue& q, const google::protobuf::Descriptor* reply_type) : queue_(q), reply_type_(reply_type) {}
  virtual ~UnaryCall() = default;

  grpc::ClientContext ctx;

  void start(const Channel& channel, const std::string& path, grpc::ByteBuffer request) {
    request_ = std::move(request);
    // The headers leave with the message, in one write.
    ctx.set_initial_metadata_corked(true);
    grpc::GenericStub stub(channel);
    rpc_ = stub.PrepareCall(&ctx, path, &queue_.cq());
    queue_.expect(3);
    rpc_->StartCall(nullptr);
    rpc_->WriteLast(request_, grpc::WriteOptions(), &write_);
    rpc_->Finish(&status_, &finish_);
    // Last: once it completes, the queue's thread issues the next Read, and a call's methods
    // must not be used from two threads at once.
    rpc_->Read(&in_, &read_);
  }

 protected:
  // Every operation is over: hand `result_` on and delete this.
  virtual void complete() = 0;
  Queue& queue_;
  UnaryResult result_;

 private:
  enum Kind { Write, Read, Finish };
  struct Step final : Tag {
    UnaryCall* call;
    Kind kind;
    Step(UnaryCall* c, Kind k) : call(c), kind(k) {}
    void done(bool ok) override { call->on(kind, ok); }
  };

  void on(Kind kind, bool ok) {
    if (kind == Read && ok) {
      take(in_);
      in_.Clear();
      queue_.expect(1);
      rpc_->Read(&in_, &read_);
      return;
    }
    if (kind == Finish && !status_.ok()) result_.failed = failure(status_, ctx);
    if (--left_ == 0) complete();
  }

  void take(const grpc::ByteBuffer& b) {
    size_t n = b.Length();
    if (!result_.has_first) {
      result_.has_first = true;
      if (n > kMaxReplyBytes)
        result_.first_failure = too_large(n);
      else
        result_.first = single_slice(b);
      return;
    }
    if (result_.later_failure) return;
    // Later messages are read and dropped, but must still be well formed.
    if (n > kMaxReplyBytes) {
      result_.later_failure = too_large(n);
      return;
    }
    grpc::Slice bytes = single_slice(b);
    if (auto d = check_wire(view(bytes), reply_type_))
      result_.later_failure = StatusError(grpc::StatusCode::INTERNAL, "failed to decode Protobuf message: " + *d);
  }

  const google::protobuf::Descriptor* reply_type_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> rpc_;
  grpc::ByteBuffer request_, in_;
  grpc::Status status_;
  Step write_{this, Write}, read_{this, Read}, finish_{this, Finish};
  int left_ = 3;  // the write, the reads (until one fails), the status
};

// While alive, a terminal cancellation of the coroutine whose slot it is cancels `ctx`'s call.
class CancelOnTerminal {
 public:
  CancelOnTerminal(asio::cancellation_slot slot, grpc::ClientContext& ctx) : slot_(slot) {
    if (!slot_.is_connected()) return;
    slot_.assign([&ctx](asio::cancellation_type_t type) {
      if (!!(type & asio::cancellation_type::terminal)) ctx.TryCancel();
    });
  }
  ~CancelOnTerminal() { slot_.clear(); }
  CancelOnTerminal(const CancelOnTerminal&) = delete;
  CancelOnTerminal& operator=(const CancelOnTerminal&) = delete;

 private:
  asio::cancellation_slot slot_;
};

// The coroutine's side: the result travels to the awaiting handler on its own executor. A
// terminal cancellation of the awaiting coroutine (its client left) cancels the call.
template <class Handler>
class UnaryCallFor final : public UnaryCall {
 public:
  UnaryCallFor(Queue& q, const google::protobuf::Descriptor* reply_type, Handler h)
      : UnaryCall(q, reply_type), handler_(std::move(h)) {}

  // After start(), on the caller's executor.
  void cancel_on_terminal() { cancel_.emplace(asio::get_associated_cancellation_slot(handler_), ctx); }

 private:
  void complete() override {
    if (queue_.polled_here()) {
      // On the caller's own thread, between two turns of its loop: resume it now.
      finish(std::unique_ptr<UnaryCallFor>(this));
      return;
    }
    // The slot is the caller's: it is let go on the caller's executor, where it may fire.
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, [self = std::unique_ptr<UnaryCallFor>(this)]() mutable { finish(std::move(self)); });
  }
  static void finish(std::unique_ptr<UnaryCallFor> self) {
    self->cancel_.reset();
    Handler h = std::move(self->handler_);
    UnaryResult r = std::move(self->result_);
    self.reset();
    std::move(h)(std::move(r));
  }
  Handler handler_;
  std::optional<CancelOnTerminal> cancel_;  // the caller's slot, let go before it resumes
};

}  // namespace

Channel make_channel(const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& creds) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // A reply's headers can echo what a request carried (an id in a status message, sent
  // percent-encoded). gRPC's default limits are far below what an HTTP head may hold, and
  // metadata over them cost other calls on the same connection too.
  args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, kMaxMetadataBytes);
  // A fixed read-ahead per call. Auto-tuned, the window of a stream that is read slowly (a
  // download to a slow client) grows far past what is read, and all of it is held here. A
  // pending read still lets its whole message in.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1 << 20);
  // Every call fails while the back end is away, so the wait for the next connection attempt
  // is how long the gateway stays unavailable once it is back. gRPC's backoff grows to two
  // minutes; an attempt is cheap next to that, so they come about twice a second.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 500);
  return grpc::CreateCustomChannel(target, creds, args);
}

namespace {

std::optional<StatusError> check_reply(std::string_view bytes, const google::protobuf::Descriptor* type,
                                       bool* canonical = nullptr) {
  if (bytes.size() > kMaxReplyBytes) return too_large(bytes.size());
  if (auto d = check_wire(bytes, type, canonical))
    return StatusError(grpc::StatusCode::INTERNAL, "failed to decode Protobuf message: " + *d);
  return std::nullopt;
}

// Bytes that passed check_reply.
std::optional<StatusError> parse_checked(std::string_view bytes, google::protobuf::Message& out) {
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return StatusError(grpc::StatusCode::INTERNAL, "failed to decode Protobuf message: invalid message");
  out.DiscardUnknownFields();
  return std::nullopt;
}

}  // namespace

std::optional<StatusError> decode_reply(std::string_view bytes, google::protobuf::Message& out) {
  if (auto err = check_reply(bytes, out.GetDescriptor())) return err;
  return parse_checked(bytes, out);
}

std::optional<StatusError> make_canonical(RawReply& r, const google::protobuf::Message& prototype) {
  if (r.canonical) return std::nullopt;
  std::unique_ptr<google::protobuf::Message> m(prototype.New());
  if (auto err = parse_checked(r.bytes(), *m)) return err;
  r.slice = serialized(*m);
  r.canonical = true;
  return std::nullopt;
}

Expected<std::string> authorization_value(const Credentials& c) {
  std::string v;
  v.reserve(c.scheme.size() + 1 + c.credentials.size());
  v.append(c.scheme).push_back(' ');
  v.append(c.credentials);
  for (unsigned char b : v)
    if (b < 0x20 || b > 0x7e) return StatusError(grpc::StatusCode::INVALID_ARGUMENT, "failed to parse metadata value");
  return v;
}

std::string Client::path(std::string_view method) const {
  std::string p;
  p.reserve(service_.size() + method.size() + 2);
  p.push_back('/');
  p.append(service_).push_back('/');
  p.append(method);
  return p;
}

asio::awaitable<Expected<RawReply>> Client::call_raw(std::string_view method,
                                                    const google::protobuf::Message& request,
                                                    const google::protobuf::Descriptor* reply_type) const {
  std::optional<std::string> auth;
  if (creds_) {
    auto v = authorization_value(*creds_);
    if (!v) co_return std::move(v.error());
    auth = std::move(v.value());
  }
  std::string p = path(method);
  grpc::ByteBuffer req = to_buffer(request);
  auto start = [&](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    auto* call = new UnaryCallFor<decltype(handler)>(queue_for(ex), reply_type, std::move(handler));
    if (auth) call->ctx.AddMetadata("authorization", *auth);
    call->start(channel_, p, std::move(req));
    call->cancel_on_terminal();
  };
  UnaryResult result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(UnaryResult)>(start, asio::use_awaitable);
  // Failures in the order they arrive: reply headers, the first message, the end of the
  // reply without a message, a later message, the trailers.
  if (!result.has_first) {
    if (result.failed) co_return std::move(*result.failed);
    co_return missing_message();
  }
  if (result.first_failure) co_return std::move(*result.first_failure);
  RawReply reply{std::move(result.first)};
  if (auto err = check_reply(reply.bytes(), reply_type, &reply.canonical)) co_return std::move(*err);
  if (result.later_failure) co_return std::move(*result.later_failure);
  if (result.failed) co_return std::move(*result.failed);
  co_return std::move(reply);
}

asio::awaitable<std::optional<StatusError>> Client::call(std::string_view method,
                                                         const google::protobuf::Message& request,
                                                         google::protobuf::Message& reply) const {
  auto raw = co_await call_raw(method, request, reply.GetDescriptor());
  if (!raw) co_return std::move(raw.error());
  co_return parse_checked(raw->bytes(), reply);
}

// ---------------------------------------------------------------------------------------
// Server streaming: the coroutine asks for one event at a time.

namespace {

struct Event {
  enum Kind { Headers, Message, Done } kind;
  bool ok = true;
  std::string bytes;
  size_t length = 0;
  grpc::Status status;
};

}  // namespace

struct Stream::State final : grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
  grpc::ClientContext ctx;
  grpc::ByteBuffer request;
  grpc::ByteBuffer in;
  std::mutex mu;
  std::deque<Event> events;
  std::function<void(Event)> waiter;
  // Our hold keeps gRPC from finishing the call (OnDone) while we may still start a read.
  bool held = true;
  bool reading = false;    // a read is outstanding
  bool abandoned = false;  // the caller is gone: read to the end so gRPC can finish
  std::shared_ptr<State> self;  // keeps the state alive until gRPC is finished with it

  void read() {
    {
      std::lock_guard lock(mu);
      reading = true;
    }
    StartRead(&in);
  }

  void release() {
    if (!held) return;
    held = false;
    RemoveHold();
  }
  void push(Event e) {
    std::function<void(Event)> w;
    {
      std::lock_guard lock(mu);
      if (!waiter) {
        events.push_back(std::move(e));
        return;
      }
      w = std::move(waiter);
      waiter = nullptr;
    }
    w(std::move(e));
  }
  // Hands the next event to `w`, now or when it arrives.
  void wait(std::function<void(Event)> w) {
    Event e;
    {
      std::lock_guard lock(mu);
      if (events.empty()) {
        waiter = std::move(w);
        return;
      }
      e = std::move(events.front());
      events.pop_front();
    }
    w(std::move(e));
  }

  void OnReadInitialMetadataDone(bool ok) override { push(Event{Event::Headers, ok}); }
  void OnWriteDone(bool) override {}
  void OnReadDone(bool ok) override {
    bool drain;
    {
      std::lock_guard lock(mu);
      reading = false;
      drain = abandoned;
    }
    if (drain) {
      // gRPC delivers the final status only once the messages are read.
      if (ok) {
        in.Clear();
        read();
      }
      return;
    }
    Event e{Event::Message, ok};
    if (ok) {
      e.length = in.Length();
      if (e.length <= kMaxReplyBytes) e.bytes = to_string(in);
      in.Clear();
    }
    push(std::move(e));
  }
  void OnDone(const grpc::Status& s) override {
      Event e{Event::Done, true};
    e.status = s;
    push(std::move(e));
    std::shared_ptr<State> keep;
    std::lock_guard lock(mu);
    keep = std::move(self);
  }
};

namespace {
// The caller keeps the state alive across the wait. (A shared_ptr captured in a temporary
// of a co_await expression is destroyed twice by GCC 12.)
asio::awaitable<Event> next_event(Stream::State* st) {
  co_return co_await await_callback<Event>([st](std::function<void(Event)> w) { st->wait(std::move(w)); });
}
}  // namespace

asio::awaitable<Expected<std::unique_ptr<Stream>>> Client::stream(std::string_view method,
                                                                 const google::protobuf::Message& request) const {
  std::optional<std::string> auth;
  if (creds_) {
    auto v = authorization_value(*creds_);
    if (!v) co_return std::move(v.error());
    auth = std::move(v.value());
  }
  auto st = std::make_shared<Stream::State>();
  if (auth) st->ctx.AddMetadata("authorization", *auth);
  st->request = to_buffer(request);
  st->self = st;
  grpc::GenericStub stub(channel_);
  stub.PrepareBidiStreamingCall(&st->ctx, path(method), grpc::StubOptions(), st.get());
  st->AddHold();
  st->StartWriteLast(&st->request, grpc::WriteOptions());
  st->StartCall();
  CancelOnTerminal cancel((co_await asio::this_coro::cancellation_state).slot(), st->ctx);
  Event e = co_await next_event(st.get());
  if (!e.ok) {
    // No headers: the call is over; its status says why.
    st->release();
    e = co_await next_event(st.get());
    while (e.kind != Event::Done) e = co_await next_event(st.get());
    if (!e.status.ok()) co_return failure(e.status, st->ctx);
    std::lock_guard lock(st->mu);
    st->events.push_front(std::move(e));
  }
  co_return std::make_unique<Stream>(std::move(st));
}

Stream::~Stream() {
  if (!state_->held) return;
  state_->ctx.TryCancel();
  bool idle;
  {
    std::lock_guard lock(state_->mu);
    state_->abandoned = true;
    idle = !state_->reading;
  }
  if (idle) state_->read();
  state_->release();
}

void Stream::cancel() { state_->ctx.TryCancel(); }

asio::awaitable<Expected<bool>> Stream::next(google::protobuf::Message& out) {
  auto st = state_;
  if (st->held) st->read();
  CancelOnTerminal cancel((co_await asio::this_coro::cancellation_state).slot(), st->ctx);
  for (;;) {
    Event e = co_await next_event(st.get());
    if (e.kind == Event::Message) {
      if (!e.ok) {  // no more messages: the status follows once we let go
        st->release();
        continue;
      }
      if (e.length > kMaxReplyBytes) co_return too_large(e.length);
      out.Clear();
      if (auto err = decode_reply(e.bytes, out)) co_return std::move(*err);
      co_return true;
    }
    if (e.kind == Event::Done) {
      // Keep the final event, so that reading past the end answers the same again.
      {
        std::lock_guard lock(st->mu);
        st->events.push_front(e);
      }
      if (!e.status.ok()) co_return failure(e.status, st->ctx);
      co_return false;
    }
  }
}

}  // namespace tarvex::backend
