#pragma once
// Small JSON records read as a list of fields, each of a few plain kinds, in object or array
// form, with the refusal texts of the gateway's other readers: request bodies of their own
// shape, token claims and headers, the answers of identity providers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/tokenizer.hpp"

namespace tarvex::json {

enum class FieldKind {
  String,          // a JSON string, required
  OptionalString,  // a JSON string or null, may be missing
  Unsigned,        // an unsigned 64-bit JSON integer, required
  Id,              // a JSON string or an unsigned integer (as its digits), required
  Variant,         // a JSON string naming one of `variants`, required
  Bool,            // true or false, required; `number` is 1 for true
};

struct FieldSpec {
  std::string_view key;
  FieldKind kind;
  std::span<const std::string_view> variants = {};
};

struct FieldValue {
  bool seen = false;
  std::optional<std::string> text;
  std::uint64_t number = 0;
};

struct RecordShape {
  std::string_view name;  // "JsonJwtToken", as refusals name it
  std::span<const FieldSpec> fields;
  bool array_form = true;  // the values in field order are accepted in place of the object
};

// One record at the tokenizer: false with the refusal (placed) left in it.
bool read_record(Tokenizer& t, const RecordShape& shape, std::span<FieldValue> out);
// A whole document holding one record; the refusal is formatted with its position.
std::optional<std::string> read_document(std::string_view text, const RecordShape& shape, std::span<FieldValue> out);
// A whole document holding an array, each element read by `read_element`.
std::optional<std::string> read_document_list(std::string_view text, ValueReader read_element);

}  // namespace tarvex::json
