#pragma once
// The token service's operations, as the two token routes compose them.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/status_error.hpp"
#include "http/response.hpp"
#include "pattern/app_state.hpp"
#include "v1/tokens/oauth_client.hpp"

namespace tarvex::v1::tokens {

using http::Response;
namespace asio = boost::asio;

namespace target {
inline constexpr std::string_view kCreateToken = "tarvex_rest_server_new::v1::tokens::create_token";
inline constexpr std::string_view kPasswordGrant =
    "tarvex_rest_server_new::v1::tokens::create_token_for_password_grant";
inline constexpr std::string_view kCodeGrant =
    "tarvex_rest_server_new::v1::tokens::create_token_for_authorization_code_grant";
inline constexpr std::string_view kGenerate = "tarvex_rest_server_new::v1::tokens::generate_and_store_tokens";
inline constexpr std::string_view kRefresh = "tarvex_rest_server_new::v1::tokens::refresh_token";
inline constexpr std::string_view kGithub = "tarvex_rest_server_new::v1::tokens::github";
inline constexpr std::string_view kGitlab = "tarvex_rest_server_new::v1::tokens::gitlab";
}  // namespace target

namespace idps {
inline constexpr std::string_view kGithub = "GitHub";
inline constexpr std::string_view kGitlab = "GitLab";
}  // namespace idps

// --- settings ---------------------------------------------------------------------------

inline constexpr std::string_view kEnvNotFound = "environment variable not found";

// The variable's text, or nullopt with `error` set to why there is none.
std::optional<std::string> env_var(const char* name, std::string& error);
// The signing key: the UTF-8 bytes of JWT_SECRET. Unset, empty or not UTF-8 is refused.
Expected<std::string> jwt_secret();

// A failed call's status as error lines show it: code, message, details, metadata.
std::string status_text(const StatusError& e);

// --- operations -------------------------------------------------------------------------

// The OAuth2-style refusal: the given status, {"error","error_description"}, no content type.
Response oauth_error(unsigned status, const std::string& error, const std::string& error_description);

inline constexpr std::chrono::seconds kTokenLifetime{28800};

// One signed token for `user`, valid for `lifetime` from now.
std::string generate_token_string(std::string_view user, std::chrono::seconds lifetime, std::string_view key);
// Signs a pair for the account, records it with the Store, marks the account active and
// answers with the pair.
asio::awaitable<Response> generate_and_store_tokens(const AppState& state, const std::string& account_id);

asio::awaitable<Response> create_token_for_password_grant(const AppState& state, const std::string& username,
                                                          const std::string& password);

asio::awaitable<Response> create_token_for_authorization_code_grant(const AppState& state, const std::string& code,
                                                                    const std::string& client_id);
// Finds or creates the Store account of a provider user, links it and issues the pair.
asio::awaitable<Response> after_successful_authorization_code_grant(oauth::IdpSignInResult result,
                                                                    const AppState& state, std::string_view idp);

// At start-up: when a provider's client id is set, makes the TLS context its sign-ins share,
// so that no sign-in (anyone can send one) waits for the roots to load; without one, that
// context is never made.
void prepare_providers();

// A provider flow: the outcome of its sign-in, or the text of a failed set-up.
using FlowResult = std::variant<oauth::IdpSignInResult, std::string>;
namespace github {
asio::awaitable<FlowResult> create_token_for_authorization_code_grant(const std::string& code);
}
namespace gitlab {
asio::awaitable<FlowResult> create_token_for_authorization_code_grant(const std::string& code);
}

}  // namespace tarvex::v1::tokens
