#pragma once
// The one failure type: a gRPC status, whole. It becomes an HTTP answer only in the request
// pattern (pattern/status_answer.hpp), from its code and message alone.
#include <grpcpp/support/status.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvex {

class StatusError {
 public:
  // Trailing metadata in the order gRPC gives it, without gRPC's own keys; a "-bin" value
  // holds its decoded bytes.
  using Metadata = std::vector<std::pair<std::string, std::string>>;

  // A status of the gateway's own: no details, no metadata.
  StatusError(grpc::StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  // A back end's status with the trailing metadata that came with it.
  explicit StatusError(const grpc::Status& s, Metadata metadata = {});

  StatusError(StatusError&&) noexcept = default;
  StatusError& operator=(StatusError&&) noexcept = default;
  StatusError(const StatusError& o);
  StatusError& operator=(const StatusError& o);
  ~StatusError() = default;

  grpc::StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }
  // The status details (grpc-status-details-bin) as they came; empty for most failures.
  std::string_view details() const { return extra_ ? std::string_view(extra_->details) : std::string_view(); }
  const Metadata& metadata() const;

 private:
  struct Extra {
    std::string details;
    Metadata metadata;
  };
  grpc::StatusCode code_;
  std::string message_;
  // Only for a status that came with details or metadata: the others, nearly all, stay as
  // small and as cheap to move as a code and a message.
  std::unique_ptr<Extra> extra_;
};

// The code's name as gRPC's diagnostics print it: "NotFound", "Unauthenticated".
std::string_view code_name(grpc::StatusCode code);

// The details as a list of decimal byte values: "[8, 16, 18]", "[]" when empty.
void append_details(std::string& out, std::string_view details);

// The metadata as {"key": "value", ...}, "{}" when empty, each key and value written by
// `quote`. A "-bin" value is written in base64 without padding, as gRPC carries it, so that
// whatever its bytes the quoted text is printable ASCII.
using AppendQuoted = void (*)(std::string& out, std::string_view raw);
void append_metadata(std::string& out, const StatusError::Metadata& metadata, AppendQuoted quote);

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
