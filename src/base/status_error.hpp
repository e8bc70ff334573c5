#pragma once
// The one failure type: a gRPC status code and its message. It becomes an HTTP answer only
// in the request pattern (pattern/status_answer.hpp).
#include <grpcpp/support/status.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarvex {

class StatusError {
 public:
  StatusError(grpc::StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  explicit StatusError(const grpc::Status& s) : code_(s.error_code()), message_(s.error_message()) {}

  grpc::StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  grpc::StatusCode code_;
  std::string message_;
};

// The code's name as gRPC's diagnostics print it: "NotFound", "Unauthenticated".
std::string_view code_name(grpc::StatusCode code);

// A value or the StatusError that replaced it.
template <class T>
class Expected {
 public:
  Expected(T v) : v_(std::move(v)) {}
  Expected(StatusError e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  StatusError& error() { return std::get<1>(v_); }
  const StatusError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, StatusError> v_;
};

}  // namespace tarvex
