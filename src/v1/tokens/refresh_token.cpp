#include "log/log.hpp"
#include "pattern/authorize.hpp"
#include "pattern/status_answer.hpp"
#include "tarvex/store/v1/store.pb.h"
#include "v1/handlers.hpp"
#include "v1/tokens/jwt.hpp"
#include "v1/tokens/records.hpp"
#include "v1/tokens/tokens.hpp"

namespace tarvex::v1::tokens {

namespace store = tarvex::store::v1;

// POST /v1/tokenRefresh: a refresh token that verifies is good for a new pair; it is not
// looked up anywhere and stays good until it expires.
Handler refresh_token(Context& ctx) {
  JsonJwtToken body;
  if (auto err = read_jwt_token(ctx.req.body, body)) co_return Response::deserialize_error(*err);
  log::entry(target::kRefresh, "refresh_token");
  if (body.refresh_token.empty()) co_return oauth_error(400, "invalid_grant", "Unknown refresh token");

  auto key = jwt_secret();
  if (!key) co_return error_answer(key.error());
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto verified = jwt::verify(body.refresh_token, *key, static_cast<std::uint64_t>(now));
  if (auto* refusal = std::get_if<std::string>(&verified))
    co_return error_answer(StatusError(grpc::StatusCode::INVALID_ARGUMENT, *refusal));
  const Claims& claims = std::get<Claims>(verified);

  auto client = authorize::store_client(ctx.state);
  store::FindAccountRequest find;
  find.set_id(claims.user);
  auto found = co_await client.unary<store::FindAccountResponse>("FindAccount", find);
  if (!found) co_return error_answer(found.error());
  // Without the account there is nobody to issue tokens for.
  if (!found->has_account())
    co_return error_answer(StatusError(grpc::StatusCode::INTERNAL, "The Store answered without the account"));
  const store::Account& account = found->account();
  if (account.has_deleted_at()) {
    log::warn(target::kRefresh, "Token belongs to a deleted account", {{"account", account.id()}});
    co_return oauth_error(400, "inactive_user", "No such user");
  }
  co_return co_await generate_and_store_tokens(ctx.state, account.id());
}

}  // namespace tarvex::v1::tokens
