#pragma once

// The JSON form of every protocol message, driven by its descriptor: one writer and one
// reader for all records. Keys are the fields' json names (the snake_case name is also
// read), plain fields are written always, fields with presence only when present, oneof
// members after all other keys.

#include <optional>
#include <string>
#include <string_view>

#include "base/buffer.hpp"
#include "json/tokenizer.hpp"

namespace google::protobuf {
class Descriptor;
class Message;
}

namespace tarvex::json {

// Appends m as one compact JSON object. On failure returns the text ("Invalid variant 7",
// a timestamp that has no date) and leaves `out` as it was.
std::optional<std::string> write(std::string& out, const google::protobuf::Message& m);
std::optional<std::string> write(Buffer& out, const google::protobuf::Message& m);

// The same for a message of `type` in its serialized form, which must be canonical: as
// libprotobuf writes it, or as the wire check of the client layer finds it. `within` is
// the readable block that holds `bytes` (the whole reply), if any: strings followed by
// enough of it are copied in whole blocks.
std::optional<std::string> write(Buffer& out, std::string_view bytes, const google::protobuf::Descriptor* type,
                                 std::string_view within = {});

// Reads one JSON value at the tokenizer as m; m starts from its defaults. On failure m
// is cleared and the refusal is returned.
std::optional<Error> read(Tokenizer& t, google::protobuf::Message& m);

// A whole document: one value as m and nothing but whitespace after it.
std::optional<Error> read(std::string_view json, google::protobuf::Message& m);

// The same readers in the tokenizer's own convention, for composing (envelopes): false
// with the refusal left in the tokenizer.
bool read_value(Tokenizer& t, google::protobuf::Message& m);
// A JSON string ("invalid type: ..., expected a string" otherwise).
bool read_string_value(Tokenizer& t, std::string& out);

}  // namespace tarvex::json
