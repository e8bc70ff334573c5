/*
 * Issues a token pair for an account. Both tokens are JWTs for the account id, signed with the
 * JWT_SECRET key. The pair is recorded in the Store with fixed lifetimes, the account is marked
 * active, and the pair is returned as JSON. A missing key or a failed Store call answers through
 * error_answer instead.
 */
#include "log/log.hpp"
#include "pattern/authorize.hpp"
#include "pattern/status_answer.hpp"
#include "tarvex/store/v1/store.pb.h"
#include "v1/tokens/jwt.hpp"
#include "v1/tokens/tokens.hpp"

namespace tarvex::v1::tokens {

namespace store = tarvex::store::v1;

namespace {
// What the Store is told about a pair; not the lifetimes written into the tokens.
constexpr std::int64_t kStoredTokenLifetime = 900;
// In seconds: 900 is fifteen minutes and 34560 is nine hours and thirty-six minutes.
constexpr std::int64_t kStoredRefreshLifetime = 34560;
}  // namespace

// exp is the current time, floored to whole seconds, plus `lifetime`; for example, 1000.7 s with a
// 900 s lifetime gives exp 1900.
std::string generate_token_string(std::string_view user, std::chrono::seconds lifetime, std::string_view key) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  Claims claims{static_cast<std::uint64_t>((now + lifetime).count()), std::string(user)};
  return jwt::sign(claims, key);
}

asio::awaitable<Response> generate_and_store_tokens(const AppState& state, const std::string& account_id) {
  log::entry(target::kGenerate, "generate_and_store_tokens");
  auto key = jwt_secret();
  if (!key) co_return error_answer(key.error());
  // The token and the refresh token are both signed with kTokenLifetime for the same user.
  JsonJwtToken pair{generate_token_string(account_id, kTokenLifetime, *key),
                    generate_token_string(account_id, kTokenLifetime, *key)};

  auto client = authorize::store_client(state);
  store::CreateTokensRequest create;
  create.set_token(pair.token);
  create.set_refresh_token(pair.refresh_token);
  create.mutable_token_lifetime()->set_seconds(kStoredTokenLifetime);
  create.mutable_refresh_token_lifetime()->set_seconds(kStoredRefreshLifetime);
  auto created = co_await client.unary<store::CreateTokensResponse>("CreateTokens", create);
  if (!created) co_return error_answer(created.error());

  // This runs only after the pair is stored, so if it fails the stored pair stays but the client
  // still gets an error.
  store::TrackActiveAccountRequest track;
  track.set_id(account_id);
  auto tracked = co_await client.unary<store::TrackActiveAccountResponse>("TrackActiveAccount", track);
  if (!tracked) co_return error_answer(tracked.error());

  co_return Response::json(write_jwt_token(pair));
}

}  // namespace tarvex::v1::tokens
