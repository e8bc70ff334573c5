#pragma once
// HS256 JSON Web Tokens in the compact form: signing with the one header this system
// writes, and verification with its fixed rules (exp required, 60 s of leeway, no
// audience accepted).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "v1/tokens/records.hpp"

namespace tarvex::v1::tokens::jwt {

inline constexpr std::uint64_t kLeewaySeconds = 60;

std::string base64url_encode(std::string_view bytes);
// Without padding; nullopt and `error` set to the decoder's text.
std::optional<std::string> base64url_decode(std::string_view text, std::string& error);

// The compact token for `claims` under `key`.
std::string sign(const Claims& claims, std::string_view key);

// The claims of a token that passes every check, or the verifier's text ("InvalidToken",
// "InvalidSignature", "Base64 error: ...", ...). `now`: seconds since the epoch.
std::variant<Claims, std::string> verify(std::string_view token, std::string_view key, std::uint64_t now);

}  // namespace tarvex::v1::tokens::jwt
