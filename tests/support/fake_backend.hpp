#pragma once
// A scriptable gRPC server that takes any method of either service: it records every call
// (method, metadata, raw request bytes) and answers from a script.
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvex::testing {

struct RecordedCall {
  std::string method;  // "/tarvex.user.v1.User/FindDevice"
  std::multimap<std::string, std::string> metadata;
  std::string request;  // raw bytes of the request message

  std::optional<std::string> header(const std::string& key) const {
    auto it = metadata.find(key);
    if (it == metadata.end()) return std::nullopt;
    return it->second;
  }
  template <class M>
  M parsed() const {
    M m;
    m.ParseFromString(request);
    return m;
  }
};

// What one call answers: the messages (raw bytes), then the status.
struct Reply {
  std::vector<std::string> messages;
  grpc::Status status = grpc::Status::OK;
  std::chrono::milliseconds delay{0};         // before the first message
  std::chrono::milliseconds between{0};       // between messages (streams)
  bool hang = false;                          // never answer
  std::vector<std::pair<std::string, std::string>> trailers;  // sent with the status

  static Reply message(const google::protobuf::Message& m) { return Reply{{m.SerializeAsString()}}; }
  static Reply bytes(std::string raw) { return Reply{{std::move(raw)}}; }
  static Reply none() { return Reply{}; }
  static Reply error(grpc::StatusCode code, std::string msg) {
    Reply r;
    r.status = grpc::Status(code, std::move(msg));
    return r;
  }
};

class FakeBackend {
 public:
  // TLS with a certificate of the test run's authority (support/fake_provider.hpp), made
  // for `names`: its subject alternative names.
  struct Tls {
    std::string names = "IP:127.0.0.1,DNS:localhost";
  };

  FakeBackend();  // listens on 127.0.0.1 at a free port
  explicit FakeBackend(const Tls& tls);
  ~FakeBackend();

  int port() const { return port_; }
  // Stops listening and ends every call; restart() listens again on the same port.
  void stop();
  void restart();
  std::string url() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }

  // Answers for `method` ("FindDevice" or a full path): queued replies first, then the
  // default. Methods without a script answer an empty message (Noop and friends).
  void on(const std::string& method, Reply r);
  void always(const std::string& method, Reply r);
  void always(const std::string& method, std::function<Reply(const RecordedCall&)> f);

  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls(const std::string& method) const;
  // Every call but the start-up check's Noop.
  std::vector<RecordedCall> calls_but_noop() const;
  // The calls of `method` that the client cancelled before their answer was complete.
  size_t cancelled(const std::string& method) const;
  void clear();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace tarvex::testing
