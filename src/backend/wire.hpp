#pragma once
// Checks a reply's bytes against the message's descriptor before libprotobuf reads them.
// libprotobuf quietly keeps a known field that arrives with the wrong wire type as an
// unknown field; the gateway must refuse it, naming the path to the field.
#include <google/protobuf/descriptor.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarvex::backend {

// nullopt when the bytes are a well-formed encoding of `type`; otherwise the description
// "Msg.field: ... cause", innermost pair first (without the "failed to decode" prefix).
std::optional<std::string> check_wire(std::string_view bytes, const google::protobuf::Descriptor* type);

}  // namespace tarvex::backend
