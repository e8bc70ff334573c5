#pragma once
// The token service's own JSON records: the two request bodies and the token claims,
// each a small struct read in object or array form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/fields.hpp"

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

// The refusal text ("... at line L column C") or nullopt with `out` filled.
std::optional<std::string> read_oauth_params(std::string_view body, JsonOAuthParams& out);
std::optional<std::string> read_jwt_token(std::string_view body, JsonJwtToken& out);
std::optional<std::string> read_claims(std::string_view text, Claims& out);

std::string write_jwt_token(const JsonJwtToken& t);
std::string write_claims(const Claims& c);
// {"error":...,"error_description":...}
std::string write_oauth_error(std::string_view error, std::string_view description);

}  // namespace tarvex::v1::tokens
