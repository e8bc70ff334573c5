#include "base/env.hpp"
#include <cstdlib>

#include "base/text.hpp"
#include "json/primitives.hpp"
#include "v1/tokens/records.hpp"
#include "v1/tokens/tokens.hpp"

namespace tarvex::v1::tokens {

std::optional<std::string> env_var(const char* name, std::string& error) {
  // Every setting the token service reads is treated as a secret: no value in a message.
  auto v = env::required(name, env::Secret::yes);
  if (!v) {
    error = v.error().message();
    return std::nullopt;
  }
  return std::move(*v);
}

Expected<std::string> jwt_secret() {
  std::string error;
  auto key = env_var("JWT_SECRET", error);
  // An empty key would let anyone sign: treat it as no key at all.
  if (key && key->empty()) {
    key.reset();
    error = kEnvNotFound;
  }
  if (!key) return StatusError(grpc::StatusCode::UNAVAILABLE, error);
  return std::move(*key);
}

std::string status_text(const StatusError& e) {
  std::string out = "code: ";
  out.append(code_name(e.code()));
  out.append(", message: ");
  json::write_string(out, e.message());
  append_details(out.append(", details: "), e.details());
  append_metadata(out.append(", metadata: "), e.metadata(), json::write_string);
  return out;
}

Response oauth_error(unsigned status, const std::string& error, const std::string& error_description) {
  Response r(status);
  r.body = write_oauth_error(error, error_description);
  return r;
}

}  // namespace tarvex::v1::tokens
