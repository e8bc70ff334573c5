#include "base/status_error.hpp"

namespace tarvex {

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
