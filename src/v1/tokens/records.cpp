/*
 * Reads and writes the token service's JSON records. Each reader hands a field table to
 * json::read_document, which fills a FieldValue array slot by slot in table order, and the reader
 * then moves those slots into the struct. The writers build the JSON text directly, with fixed
 * keys in a fixed order and json::write_string or write_uint for the values.
 */
#include "v1/tokens/records.hpp"

#include "json/primitives.hpp"

namespace tarvex::v1::tokens {

namespace {

using json::FieldKind;
using json::FieldSpec;
using json::FieldValue;
using json::read_document;

// The readers index FieldValue slots by their position in these tables, so reordering or adding a
// field means changing the matching reader and its array size.
constexpr FieldSpec kOAuthParamsFields[] = {
    {"code", FieldKind::OptionalString},
    {"client_id", FieldKind::OptionalString},
    {"password", FieldKind::OptionalString},
    {"username", FieldKind::OptionalString},
};
constexpr FieldSpec kJwtTokenFields[] = {
    {"token", FieldKind::String},
    {"refresh_token", FieldKind::String},
};
constexpr FieldSpec kClaimsFields[] = {
    {"exp", FieldKind::Unsigned},
    {"user", FieldKind::String},
};

}  // namespace

std::optional<std::string> read_oauth_params(std::string_view body, JsonOAuthParams& out) {
  FieldValue v[4];
  // On a refusal `out` is left as it was, because fields are moved into it only after
  // read_document succeeds.
  if (auto err = read_document(body, {"JsonOAuthParams", kOAuthParamsFields}, v)) return err;
  out.code = std::move(v[0].text);
  out.client_id = std::move(v[1].text);
  out.password = std::move(v[2].text);
  out.username = std::move(v[3].text);
  return std::nullopt;
}

std::optional<std::string> read_jwt_token(std::string_view body, JsonJwtToken& out) {
  FieldValue v[2];
  if (auto err = read_document(body, {"JsonJwtToken", kJwtTokenFields}, v)) return err;
  // These are FieldKind::String fields, so text is dereferenced directly; this relies on
  // read_document refusing a document that lacks either field.
  out.token = std::move(*v[0].text);
  out.refresh_token = std::move(*v[1].text);
  return std::nullopt;
}

std::optional<std::string> read_claims(std::string_view text, Claims& out) {
  FieldValue v[2];
  if (auto err = read_document(text, {"Claims", kClaimsFields}, v)) return err;
  out.exp = v[0].number;
  out.user = std::move(*v[1].text);
  return std::nullopt;
}

// The key order here matches kJwtTokenFields, so a pair written here reads back through
// read_jwt_token.
std::string write_jwt_token(const JsonJwtToken& t) {
  std::string out = "{\"token\":";
  json::write_string(out, t.token);
  out.append(",\"refresh_token\":");
  json::write_string(out, t.refresh_token);
  out.push_back('}');
  return out;
}

std::string write_claims(const Claims& c) {
  std::string out = "{\"exp\":";
  json::write_uint(out, c.exp);
  out.append(",\"user\":");
  json::write_string(out, c.user);
  out.push_back('}');
  return out;
}

std::string write_oauth_error(std::string_view error, std::string_view description) {
  std::string out = "{\"error\":";
  json::write_string(out, error);
  out.append(",\"error_description\":");
  json::write_string(out, description);
  out.push_back('}');
  return out;
}

}  // namespace tarvex::v1::tokens
