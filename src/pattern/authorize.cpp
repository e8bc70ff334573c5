/*
 * Turns the request's authorization header into the scheme and credentials forwarded to the User
 * service, and builds User and Store clients from the channels in AppState.
 */
#include "pattern/authorize.hpp"

#include "pattern/app_state.hpp"

namespace tarvex::authorize {

Expected<backend::Credentials> authorize(const http::Request& req) {
  auto value = req.header("authorization");
  if (!value) return StatusError(grpc::StatusCode::UNAUTHENTICATED, "Authorization is required");
  // Only tabs and visible ASCII pass; any other byte is refused as INTERNAL before the scheme is
  // read.
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e))
      return StatusError(grpc::StatusCode::INTERNAL, "failed to convert header to a str");
  // The scheme matches case-sensitively with one blank: "Bearer abc" yields "abc", while "bearer
  // abc" is refused.
  if (value->starts_with("Bearer ")) return backend::Credentials{"Bearer", std::string(value->substr(7))};
  if (value->starts_with("Basic ")) return backend::Credentials{"Basic", std::string(value->substr(6))};
  return StatusError(grpc::StatusCode::INTERNAL, "A bearer token or basic token is required");
}

backend::Client user_client(const AppState& state, backend::Credentials creds) {
  return backend::Client(state.user_channel, backend::kUserService, std::move(creds));
}

backend::Client plain_user_client(const AppState& state) {
  return backend::Client(state.user_channel, backend::kUserService);
}

backend::Client store_client(const AppState& state) {
  return backend::Client(state.store_channel, backend::kStoreService);
}

}  // namespace tarvex::authorize
