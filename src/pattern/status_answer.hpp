#pragma once
// The one place where a gRPC status becomes an HTTP answer.
#include <grpcpp/support/status.h>

#include "base/status_error.hpp"
#include "http/response.hpp"

namespace tarvex {

// The status table: which HTTP status answers each gRPC code.
unsigned http_status(grpc::StatusCode code);

// The status from the table, the message as the whole body, no content type.
http::Response error_answer(const StatusError& e);

}  // namespace tarvex
