#include "stack.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/ws_client.hpp"
#include "tarvex/user/v1/files_rpc.pb.h"

namespace tarvex::testing {

namespace {

// Returns "pw-" followed by 12 characters, each drawn from the 26 lower-case letters and 10
// digits, so the result is always 15 characters long and changes from run to run.
std::string made_up_password() {
  std::random_device rd;
  std::string out = "pw-";
  for (int i = 0; i < 12; ++i) out.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36]);
  return out;
}

// Each call and stream makes its own channel to the loopback address, without TLS.
std::shared_ptr<grpc::Channel> channel(int port) {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
}

// Wraps the serialized message in a buffer of a single slice, the form the generic stub sends.
grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice s(bytes);
  return grpc::ByteBuffer(&s, 1);
}

// Joins the slices of a received buffer back into one string of message bytes, in order.
std::string to_string(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  std::string out;
  (void)b.Dump(&slices);
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Drives one server-streaming call. It sends the single request as the last write, then reads
// until the stream ends or `max_` messages have arrived, and hands a StreamResult through `done`.
// It is created with new and frees itself in OnDone.
class Reader final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  // The deadline covers the whole stream, so a stream that never reaches `max_` messages ends with
  // DEADLINE_EXCEEDED once the timeout has passed.
  Reader(size_t max, std::chrono::milliseconds timeout) : max_(max) {
    ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  }
  grpc::ClientContext ctx;
  grpc::ByteBuffer request;
  // Shared, so the future taken from it stays usable after the reactor has deleted itself.
  std::shared_ptr<std::promise<StreamResult>> done = std::make_shared<std::promise<StreamResult>>();

  // The write and the first read are queued before StartCall, so both begin as soon as the call
  // starts. The clock is read first, so `took` also covers setting up the call.
  void start(grpc::GenericStub& stub, const std::string& path) {
    started_ = std::chrono::steady_clock::now();
    stub.PrepareBidiStreamingCall(&ctx, path, grpc::StubOptions(), this);
    StartWriteLast(&request, grpc::WriteOptions());
    StartRead(&in_);
    StartCall();
  }
  // ok is false once the stream has ended or failed; no further read is started, and gRPC goes on
  // to OnDone. With max 3, the third message cancels the call, so the status comes back CANCELLED.
  void OnReadDone(bool ok) override {
    if (!ok) return;
    result_.messages.push_back(to_string(in_));
    if (result_.messages.size() >= max_) {
      ctx.TryCancel();
      return;
    }
    StartRead(&in_);
  }
  // The promise pointer and the result are moved to locals before `delete this`, because the
  // members are gone after it. The value is set last, so the waiting thread wakes only after the
  // reactor has been freed.
  void OnDone(const grpc::Status& s) override {
    result_.status = s;
    result_.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    auto d = done;
    auto r = std::move(result_);
    delete this;
    d->set_value(std::move(r));
  }

 private:
  size_t max_;
  grpc::ByteBuffer in_;
  StreamResult result_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

Standin::Standin(const std::vector<std::string>& extra_args, bool give_password)
    : demo_password(give_password ? made_up_password() : "") {
  // The User service takes the tokens the gateway signs: both get the same key.
  std::map<std::string, std::string> env{{"TARVEX_DEMO_USER", demo_user}, {"JWT_SECRET", kJwtSecret}};
  if (give_password) env.emplace("TARVEX_DEMO_PASSWORD", demo_password);
  // A port that was free a moment ago may have been taken since by a process of a test
  // running beside this one: the stand-in then refuses it, and other ports are tried.
  for (int attempt = 1;; ++attempt) {
    // Fresh ports on each attempt. The store port is drawn again until it differs from the user
    // port.
    user_port = free_port();
    do store_port = free_port();
    while (store_port == user_port);
    std::vector<std::string> args{"--user-port", std::to_string(user_port), "--store-port", std::to_string(store_port)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // On a retry, this assignment destroys the Process of the failed attempt.
    process = std::make_unique<Process>(TARVEX_STANDIN_BIN, args, env);
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    bool exited = false;
    // Polls stdout every 20 ms until the ready line appears or the process exits. Passing
    // kStartLimit throws with the process's report.
    while (line("user service on").empty() && !exited) {
      exited = process->wait_exit(std::chrono::milliseconds(20)).has_value();
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(process->not_ready("stand-in"));
    }
    if (!exited) return;
    // Only an early exit that reports "cannot listen" on stderr is retried, up to three attempts
    // in all. Any other early exit, or a third clash, throws.
    const bool port_taken = process->err().find("cannot listen") != std::string::npos;
    if (!port_taken || attempt == 3) throw std::runtime_error(process->not_ready("stand-in"));
  }
}

// Scans all stdout captured so far, one line at a time, and returns the first line that contains
// `text`.
std::string Standin::line(const std::string& text) const {
  std::istringstream in(process->out());
  for (std::string l; std::getline(in, l);)
    if (l.find(text) != std::string::npos) return l;
  return {};
}

// Members are initialized in order, so `standin` is already running and its ports are known when
// the gateway starts and writes its own port into `port`.
Stack::Stack(const std::vector<std::string>& standin_args) : standin(standin_args) {
  gateway = start_gateway(port);
}

std::unique_ptr<Process> Stack::start_gateway(int& on_port) const {
  return start_gateway_on_free_port({{"STORE_URL", "http://127.0.0.1:" + std::to_string(standin.store_port)},
                                     {"USER_URL", "http://127.0.0.1:" + std::to_string(standin.user_port)},
                                     {"JWT_SECRET", kJwtSecret}},
                                    on_port);
}

// Matches "key":"value" by regex. A value is read up to the first quote, and a missing key gives
// an empty string. For example, body {"token":"abc","x":1} with key token gives abc.
std::string text_of(const std::string& body, const std::string& key) {
  std::smatch m;
  return std::regex_search(body, m, std::regex("\"" + key + "\":\"([^\"]*)\"")) ? m[1].str() : "";
}

// The JSON body is built by concatenation, so only a user name and password without quotes or
// backslashes give the body meant.
HttpResponse sign_in(int port, const std::string& user, const std::string& password) {
  return http_request(port, "POST", "/v1/tokenAuth", {{"content-type", "application/json"}},
                      R"({"username":")" + user + R"(","password":")" + password + R"("})");
}

std::vector<std::string> standin_file(int user_port, const std::string& id) {
  tarvex::user::v1::StreamDownloadedFileRequest req;
  req.set_id(id);
  StreamResult direct = stream(user_port, std::string(kUserPath) + "StreamDownloadedFile", req, 10000);
  if (!direct.status.ok()) throw std::runtime_error("the stand-in did not stream " + id + ": " + direct.status.error_message());
  std::vector<std::string> pieces;
  for (auto& m : direct.messages) {
    tarvex::user::v1::StreamDownloadedFileResponse piece;
    if (!piece.ParseFromString(m)) throw std::runtime_error("a piece of " + id + " does not parse");
    pieces.push_back(piece.chunk());
  }
  return pieces;
}

// Expects the first two non-ping frames after auth to be text items that start with a deviceCount
// member and also hold onlineMemoryBytes. It then closes with code 1000 and expects the close
// frame that comes back to carry the same code and reason.
void expect_metrics_session(int port, const std::string& target, const std::string& token) {
  WsClient ws(port);
  ws.open(target);
  ws.auth(token);
  for (int i = 0; i < 2; ++i) {
    WsFrame f = ws.next_non_ping();
    ASSERT_EQ(f.kind, WsFrame::Text) << f.payload;
    EXPECT_EQ(f.payload.rfind(R"({"deviceCount":")", 0), 0u) << f.payload;
    EXPECT_NE(f.payload.find(R"("onlineMemoryBytes":")"), std::string::npos) << f.payload;
  }
  ws.close(1000, "seen enough");
  // Text frames the server had already sent before it saw the close may still arrive. They are
  // skipped, so the next other frame must be the close reply.
  WsFrame f = ws.next_non_ping();
  while (f.kind == WsFrame::Text) f = ws.next_non_ping();  // items already on their way
  EXPECT_EQ(f.kind, WsFrame::Close);
  EXPECT_EQ(f.close_code(), 1000u);
  EXPECT_EQ(f.close_reason(), "seen enough");
}

// A null `reply` skips parsing. A successful call whose bytes do not parse as `reply` is turned
// into INTERNAL.
grpc::Status call(int port, const std::string& path, const google::protobuf::Message& request,
                  google::protobuf::Message* reply) {
  grpc::GenericStub stub(channel(port));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::ByteBuffer in = to_buffer(request.SerializeAsString()), out;
  auto done = std::make_shared<std::promise<grpc::Status>>();
  auto result = done->get_future();
  stub.UnaryCall(&ctx, path, grpc::StubOptions(), &in, &out, [done](grpc::Status s) { done->set_value(std::move(s)); });
  // ctx, in and out live in this frame. Waiting here keeps them alive until the callback has run,
  // and the 10 s deadline bounds the wait.
  grpc::Status s = result.get();
  if (s.ok() && reply && !reply->ParseFromString(to_string(out)))
    return grpc::Status(grpc::StatusCode::INTERNAL, "reply does not parse as " + reply->GetTypeName());
  return s;
}

StreamResult stream(int port, const std::string& path, const google::protobuf::Message& request, size_t max,
                    std::chrono::milliseconds timeout) {
  grpc::GenericStub stub(channel(port));
  auto* r = new Reader(max, timeout);
  r->request = to_buffer(request.SerializeAsString());
  auto result = r->done->get_future();
  r->start(stub, path);  // the reader deletes itself when the call is over
  // Blocks until OnDone sets the value, which the deadline set in Reader's constructor bounds.
  return result.get();
}

}  // namespace tarvex::testing
