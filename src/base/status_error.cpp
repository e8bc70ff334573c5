/*
 * Builds the gateway's failure type from a gRPC status and turns its parts into text: the code's
 * name, the details as decimal bytes, and the metadata through a quoting function the caller
 * passes in. Details and metadata live in a heap-allocated Extra that exists only when either is
 * present. Copies therefore deep-copy Extra, and readers must handle its absence.
 */
#include "base/status_error.hpp"

#include "base/base64.hpp"

namespace tarvex {

StatusError::StatusError(const grpc::Status& s, Metadata metadata)
    : code_(s.error_code()), message_(s.error_message()) {
  // Either one being non-empty is enough to allocate Extra; otherwise extra_ stays null and the
  // object is just a code and a message.
  if (!s.error_details().empty() || !metadata.empty())
    extra_ = std::make_unique<Extra>(Extra{s.error_details(), std::move(metadata)});
}

StatusError::StatusError(const StatusError& o)
    : code_(o.code_), message_(o.message_), extra_(o.extra_ ? std::make_unique<Extra>(*o.extra_) : nullptr) {}

StatusError& StatusError::operator=(const StatusError& o) {
  // Copy-constructs a temporary, which deep-copies Extra, then move-assigns it into *this.
  if (this != &o) *this = StatusError(o);
  return *this;
}

const StatusError::Metadata& StatusError::metadata() const {
  // A shared empty vector lets this accessor return a reference even when extra_ is null.
  static const Metadata kNone;
  return extra_ ? extra_->metadata : kNone;
}

std::string_view code_name(grpc::StatusCode code) {
  static constexpr std::string_view kNames[] = {
      "Ok",       "Cancelled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  auto i = static_cast<size_t>(code);
  // Indexed by the numeric code, 0 to 16; any value past the table reads as "Unknown".
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

void append_details(std::string& out, std::string_view details) {
  out.push_back('[');
  for (size_t i = 0; i < details.size(); ++i) {
    if (i > 0) out.append(", ");
    // Each byte is read as unsigned, so bytes above 0x7F print as 128 to 255 rather than as
    // negative numbers.
    out.append(std::to_string(static_cast<unsigned char>(details[i])));
  }
  out.push_back(']');
}

void append_metadata(std::string& out, const StatusError::Metadata& metadata, AppendQuoted quote) {
  static constexpr base64::Form kCarried{base64::kStandard, false, false};
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : metadata) {
    if (!first) out.append(", ");
    first = false;
    quote(out, key);
    out.append(": ");
    if (std::string_view(key).ends_with("-bin"))
      quote(out, base64::encode(value, kCarried));
    else
      quote(out, value);
  }
  out.push_back('}');
}

}  // namespace tarvex
