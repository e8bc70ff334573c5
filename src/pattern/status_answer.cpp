/*
 * Maps gRPC status codes to HTTP statuses and builds error responses whose body is the status
 * message.
 */
#include "pattern/status_answer.hpp"

namespace tarvex {

// Codes not listed, such as INTERNAL or ALREADY_EXISTS, answer 500.
unsigned http_status(grpc::StatusCode code) {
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

http::Response error_answer(const StatusError& e) {
  http::Response r(http_status(e.code()));
  r.body = e.message();
  return r;
}

}  // namespace tarvex
