#pragma once
// Takes the caller's credentials from the request, unread, to forward them to the User service.
#include <string_view>

#include "backend/client.hpp"
#include "base/status_error.hpp"
#include "http/request.hpp"
#include "pattern/app_state.hpp"

namespace tarvex::authorize {

inline constexpr std::string_view kTarget = "tarvex_rest_server_new::authorize";

// ("Bearer" | "Basic", the bytes after the scheme and its blank), or the refusal.
Expected<backend::Credentials> authorize(const http::Request& req);

// A User client that sends those credentials with every call.
backend::Client user_client(const AppState& state, backend::Credentials creds);
// A User client without credentials.
backend::Client plain_user_client(const AppState& state);
backend::Client store_client(const AppState& state);

}  // namespace tarvex::authorize
