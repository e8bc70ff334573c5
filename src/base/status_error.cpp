#include "base/status_error.hpp"

namespace tarvex {

unsigned StatusError::http_status(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return 200;
    case grpc::StatusCode::INVALID_ARGUMENT: return 400;
    case grpc::StatusCode::DEADLINE_EXCEEDED: return 408;
    case grpc::StatusCode::NOT_FOUND: return 404;
    case grpc::StatusCode::PERMISSION_DENIED: return 403;
    case grpc::StatusCode::FAILED_PRECONDITION: return 412;
    case grpc::StatusCode::OUT_OF_RANGE: return 416;
    case grpc::StatusCode::UNAVAILABLE: return 503;
    case grpc::StatusCode::UNAUTHENTICATED: return 401;
    default: return 500;
  }
}

http::Response StatusError::error_response() const {
  http::Response r(status_code());
  r.body = message_;
  return r;
}

std::string_view code_name(grpc::StatusCode code) {
  static constexpr std::string_view kNames[] = {
      "Ok",       "Cancelled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  auto i = static_cast<size_t>(code);
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

}  // namespace tarvex
