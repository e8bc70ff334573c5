#pragma once
// The token service's own JSON records: the two request bodies, the token claims and the
// provider answers. Each is a small struct read in object or array form.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/tokenizer.hpp"

namespace tarvex::v1::tokens {

// The body of POST /v1/tokenAuth: every member optional, null counts as absent.
struct JsonOAuthParams {
  std::optional<std::string> code;
  std::optional<std::string> client_id;
  std::optional<std::string> password;
  std::optional<std::string> username;
};

// A token pair: the answer of both token routes and the body of POST /v1/tokenRefresh.
struct JsonJwtToken {
  std::string token;
  std::string refresh_token;
};

// The payload of every token.
struct Claims {
  std::uint64_t exp = 0;
  std::string user;
};

// --- a record as a list of fields -------------------------------------------------------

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
bool read_record(json::Tokenizer& t, const RecordShape& shape, std::span<FieldValue> out);
// A whole document holding one record; the refusal is formatted with its position.
std::optional<std::string> read_document(std::string_view text, const RecordShape& shape, std::span<FieldValue> out);
// A whole document holding an array of records, each handed to `each` as it is read.
std::optional<std::string> read_document_list(std::string_view text, const RecordShape& shape,
                                              const std::function<void(std::span<FieldValue>)>& each);

// --- the records ------------------------------------------------------------------------

// The refusal text ("... at line L column C") or nullopt with `out` filled.
std::optional<std::string> read_oauth_params(std::string_view body, JsonOAuthParams& out);
std::optional<std::string> read_jwt_token(std::string_view body, JsonJwtToken& out);
std::optional<std::string> read_claims(std::string_view text, Claims& out);

std::string write_jwt_token(const JsonJwtToken& t);
std::string write_claims(const Claims& c);
// {"error":...,"error_description":...}
std::string write_oauth_error(std::string_view error, std::string_view description);

}  // namespace tarvex::v1::tokens
