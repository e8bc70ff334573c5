#pragma once
// Every method of both services, worked out once from the service descriptors: a method
// named Find, Create, Update, Delete or Validate plus a record name gets the generic
// behaviour over its messages; the few others are listed by name.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "records.hpp"

namespace tarvex::standin {

// What a server-streaming call sends, one message at a time.
class Source {
 public:
  virtual ~Source() = default;
  // The next message; false when the stream is over.
  virtual bool next(Message& out) = 0;
  // How long to wait before each message after the first.
  virtual std::chrono::microseconds pause() const { return std::chrono::microseconds(0); }
};

struct Method {
  const google::protobuf::MethodDescriptor* desc = nullptr;
  // Exactly one of the two is set.
  std::function<grpc::Status(const Message& request, Message& reply)> unary;
  std::function<grpc::Status(const Message& request, std::unique_ptr<Source>& out)> stream;
};

struct StoredFile {
  std::string content;
};

// Everything both services share.
struct State {
  Records records;
  std::unordered_map<std::string, StoredFile> files;  // filled before serving, then read only
  struct Token {
    std::string token, refresh_token;
    std::chrono::system_clock::time_point until;
  };
  std::mutex tokens_mu;
  std::deque<Token> tokens;
};

// The methods of `service` by request path ("/tarvex.user.v1.User/FindTeam").
std::unordered_map<std::string, Method> methods_of(const google::protobuf::ServiceDescriptor* service, State& state);

// A bcrypt hash of `password` (cost 10); empty when hashing failed.
std::string bcrypt_hash(const std::string& password);

}  // namespace tarvex::standin
