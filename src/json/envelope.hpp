#pragma once

// One-key envelopes around request and response records: {"device":{...}} or, on input,
// the array form [{...}]. The reader is generic over the value it holds, so that the same
// rules serve records, the WebSocket AuthMsg and other one-member bodies.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/codec.hpp"
#include "json/primitives.hpp"
#include "json/tokenizer.hpp"

namespace google::protobuf {
class Message;
}

namespace tarvex::json {

struct Envelope {
  std::string_view key;   // "chassisType"
  std::string_view name;  // "JsonChassisType", as refusals name it
};

// A whole request body: the envelope object (the member named env.key holds the value,
// other members are skipped) or an array of exactly one value, then only whitespace.
std::optional<Error> read_envelope(std::string_view body, const Envelope& env, ValueReader read_value);

// The same with a record as the value.
std::optional<Error> read_envelope(std::string_view body, const Envelope& env,
                                   google::protobuf::Message& record);

// {"key":record}. On failure returns the writer's text and leaves `out` as it was.
std::optional<std::string> write_envelope(std::string& out, std::string_view key,
                                          const google::protobuf::Message& record);

// {"keys":[record,...]} for any range of messages (or of pointers to them), in order.
template <class Range>
std::optional<std::string> write_envelope_list(std::string& out, std::string_view key,
                                               const Range& records) {
  const std::size_t mark = out.size();
  out.push_back('{');
  write_string(out, key);
  out += ":[";
  bool first = true;
  for (const auto& r : records) {
    if (!first) out.push_back(',');
    first = false;
    std::optional<std::string> failure;
    if constexpr (std::is_pointer_v<std::remove_cvref_t<decltype(r)>>) {
      failure = write(out, *r);
    } else {
      failure = write(out, r);
    }
    if (failure) {
      out.resize(mark);
      return failure;
    }
  }
  out += "]}";
  return std::nullopt;
}

}  // namespace tarvex::json
