#pragma once
// Checks a reply's bytes against the message's descriptor before libprotobuf reads them.
// libprotobuf quietly keeps a known field that arrives with the wrong wire type as an
// unknown field; the gateway must refuse it, naming the path to the field. And puts the
// fields of a request in the order the back ends are promised.
#include <google/protobuf/descriptor.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvex::backend {

// nullopt when the bytes are a well-formed encoding of `type`; otherwise the description
// "Msg.field: ... cause", innermost pair first (without the "failed to decode" prefix).
// `canonical`, when given, tells whether well-formed bytes are exactly what libprotobuf
// writes for the message they decode to, unknown fields dropped (map entries may come in
// any order and leave out a key or value at its default): the form that the JSON writer
// walks as it stands.
std::optional<std::string> check_wire(std::string_view bytes, const google::protobuf::Descriptor* type,
                                      bool* canonical = nullptr);

// The next length-delimited value of field `number` in well-formed bytes, from `at` on
// (0 for the first); false when there is none. A record or a list of records of a reply,
// read without parsing the reply.
bool next_value(std::string_view bytes, uint32_t number, size_t& at, std::string_view& value);

// Moves, in bytes libprotobuf wrote for `type`, each oneof member to the place of its
// oneof's lowest member number, in nested messages too: libprotobuf writes fields in number
// order, so a member numbered past another field would come after it. The length stays.
void place_oneofs(std::span<char> bytes, const google::protobuf::Descriptor* type);

}  // namespace tarvex::backend
