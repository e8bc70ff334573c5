#pragma once

// One-key envelopes around request and response records: {"device":{...}} or, on input,
// the array form [{...}]. The reader is generic over the value it holds, so that the same
// rules serve records, the WebSocket AuthMsg and other one-member bodies.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/codec.hpp"
#include "json/tokenizer.hpp"
#include "json/writer.hpp"

namespace google::protobuf {
class Message;
}

namespace tarvex::json {

struct Envelope {
  std::string_view key;   // "chassisType"
  std::string_view name;  // "JsonChassisType", as refusals name it
};

// Reads the value of an envelope from the tokenizer: false with the refusal left in it.
// A non-owning view of the callable, for the duration of one call.
class ValueReader {
 public:
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, ValueReader> &&
             std::is_invocable_r_v<bool, F&, Tokenizer&>)
  ValueReader(F&& f)  // NOLINT: implicit, so that a lambda can be passed as it is
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Tokenizer& t) -> bool { return (*static_cast<std::remove_reference_t<F>*>(o))(t); }) {}

  bool operator()(Tokenizer& t) const { return call_(object_, t); }

 private:
  void* object_;
  bool (*call_)(void*, Tokenizer&);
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
