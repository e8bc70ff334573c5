/*
 * Serves one gRPC service through the generic callback API. CreateReactor looks up the request
 * path in the Method table and answers with a Refusal when the method is unknown or the
 * credentials fail, otherwise with a Call. A Call reads one request and parses it as the method's
 * input type. It then either writes one unary reply and finishes, or pulls messages from the
 * method's Source one write at a time, waiting Source::pause on an alarm between them. Its
 * lifetime is counted in refs_: one reference is dropped by gRPC's OnDone and one by each pending
 * alarm's callback.
 */
#include "service.hpp"

#include <grpcpp/alarm.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <openssl/crypto.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <variant>

#include "v1/tokens/jwt.hpp"

namespace tarvex::standin {

namespace {

using Traits = grpc::SerializationTraits<google::protobuf::Message>;

// Finishes from its constructor without reading anything, and deletes itself once gRPC reports the
// call done.
class Refusal final : public grpc::ServerGenericBidiReactor {
 public:
  explicit Refusal(grpc::Status status) { Finish(status); }
  void OnDone() override { delete this; }
};

class Call final : public grpc::ServerGenericBidiReactor {
 public:
  // m_ refers into the Service's table, so the Service must outlive its calls. Only one request
  // message is read.
  explicit Call(const Method& m) : m_(m) { StartRead(&in_); }

  void OnReadDone(bool ok) override {
    // The stream closed before any request message arrived.
    if (!ok) return Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request message"));
    auto request = make(m_.desc->input_type());
    if (!Traits::Deserialize(&in_, request.get()).ok())
      return Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                 "request is no " + m_.desc->input_type()->full_name()));
    if (m_.unary) {
      auto reply = make(m_.desc->output_type());
      grpc::Status st = m_.unary(*request, *reply);
      if (!st.ok()) return Finish(st);
      bool own = false;
      (void)Traits::Serialize(*reply, &out_, &own);
      // The reply and the OK status go out together; OnWriteDone then finds no source_ and does
      // nothing.
      return StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
    }
    grpc::Status st = m_.stream(*request, source_);
    if (!st.ok()) return Finish(st);
    // The first message goes out at once; the pause applies only to later ones, from OnWriteDone.
    send_next();
  }

  void OnWriteDone(bool ok) override {
    if (!source_) return;  // the unary answer: Finish is already on its way
    // A failed write means the client is gone.
    if (!ok) return end(grpc::Status::CANCELLED);
    auto pause = source_->pause();
    if (pause.count() == 0) return send_next();
    std::unique_lock lock(mu_);
    if (cancelled_) {
      lock.unlock();
      return end(grpc::Status::CANCELLED);
    }
    waiting_ = true;
    // gRPC does not know the alarm: the reactor stays alive until its callback has run.
    ++refs_;
    alarm_.Set(std::chrono::system_clock::now() + pause, [this](bool fired) {
      bool go;
      {
        std::lock_guard lock(mu_);
        waiting_ = false;
        // Cancel makes the alarm fire with `fired` false, which ends the call as cancelled.
        go = fired && !cancelled_;
      }
      if (go)
        send_next();
      else
        end(grpc::Status::CANCELLED);
      // Unref comes last because it may delete this reactor.
      unref();
    });
  }

  void OnCancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    // The alarm's callback runs on gRPC's executor, never inside Cancel.
    if (waiting_) alarm_.Cancel();
  }

  // Drops gRPC's reference; a pending alarm callback still holds its own reference until it has
  // run.
  void OnDone() override { unref(); }

 private:
  void send_next() {
    // Each item starts as a new message, so no fields carry over from the one before.
    item_ = make(m_.desc->output_type());
    if (!source_->next(*item_)) return end(grpc::Status::OK);
    bool own = false;
    out_.Clear();
    (void)Traits::Serialize(*item_, &out_, &own);
    StartWrite(&out_);
  }

  void unref() {
    if (--refs_ == 0) delete this;
  }

  // Finish may be asked for from the write, the alarm and the cancellation; it runs once,
  // outside the lock, since the reactor may be gone as soon as it has run.
  void end(const grpc::Status& st) {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
    }
    Finish(st);
  }

  const Method& m_;
  grpc::ByteBuffer in_, out_;
  std::unique_ptr<Source> source_;
  std::unique_ptr<Message> item_;
  grpc::Alarm alarm_;
  std::mutex mu_;
  std::atomic<int> refs_{1};
  bool cancelled_ = false, waiting_ = false, finished_ = false;
};

}  // namespace

// A bearer token after the 7-character prefix must verify against jwt_secret at the current time
// in seconds. Any other value must equal `basic`: the lengths are compared first, then
// CRYPTO_memcmp compares the bytes in a time that does not depend on where they differ.
bool Credentials::check(std::string_view authorization) const {
  if (authorization.starts_with("Bearer ")) {
    if (jwt_secret.empty()) return false;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::holds_alternative<v1::tokens::Claims>(
        v1::tokens::jwt::verify(authorization.substr(7), jwt_secret, static_cast<std::uint64_t>(now.count())));
  }
  return authorization.size() == basic.size() && CRYPTO_memcmp(authorization.data(), basic.data(), basic.size()) == 0;
}

Service::Service(const google::protobuf::ServiceDescriptor* service, State& state, const Credentials* credentials)
    : methods_(methods_of(service, state)), credentials_(credentials) {}

grpc::ServerGenericBidiReactor* Service::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  auto it = methods_.find(ctx->method());
  // An unknown method is refused before any credentials are looked at.
  if (it == methods_.end())
    return new Refusal(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "tarvex-standin has no method " + ctx->method()));
  if (credentials_) {
    const auto& md = ctx->client_metadata();
    auto auth = md.find("authorization");
    if (auth != md.end() && !credentials_->check(std::string_view(auth->second.data(), auth->second.size())))
      return new Refusal(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid credentials"));
  }
  return new Call(it->second);
}

}  // namespace tarvex::standin
