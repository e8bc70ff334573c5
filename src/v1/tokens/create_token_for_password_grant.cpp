/*
 * Exchanges a username and password for a token pair. The account is found in the Store by
 * username, its stored hash is checked as UTF-8 and then verified with bcrypt off the worker
 * thread, and only an undeleted account with a confirmed email reaches generate_and_store_tokens.
 * A Store failure answers through error_answer, a hash that is not UTF-8 gets a plain-text 400,
 * and every other refusal is a 400 with an OAuth error body.
 */
#include "base/text.hpp"
#include "log/log.hpp"
#include "pattern/authorize.hpp"
#include "pattern/status_answer.hpp"
#include "tarvex/store/v1/store.pb.h"
#include "v1/tokens/bcrypt.hpp"
#include "v1/tokens/tokens.hpp"

namespace tarvex::v1::tokens {

namespace store = tarvex::store::v1;

namespace {

// Where `s` stops being UTF-8, in the words of the decoder: nullopt when it is valid.
std::optional<std::string> utf8_error(std::string_view s) {
  const auto fault = text::utf8_fault(s);
  if (!fault) return std::nullopt;
  // Example: a bad 2-byte sequence at index 5 reads "invalid utf-8 sequence of 2 bytes from index
  // 5"; a sequence cut off there reads "incomplete utf-8 byte sequence from index 5".
  const std::string at = " from index " + std::to_string(fault->index);
  if (fault->step.cut) return "incomplete utf-8 byte sequence" + at;
  return "invalid utf-8 sequence of " + std::to_string(fault->step.bad) + " bytes" + at;
}

}  // namespace

asio::awaitable<Response> create_token_for_password_grant(const AppState& state, const std::string& username,
                                                          const std::string& password) {
  log::entry(target::kPasswordGrant, "create_token_for_password_grant");
  auto client = authorize::store_client(state);
  store::FindAccountsRequest find;
  find.mutable_filter()->set_username(username);
  auto found = co_await client.unary<store::FindAccountsResponse>("FindAccounts", find);
  if (!found) co_return error_answer(found.error());
  if (found->accounts().empty()) co_return oauth_error(400, "invalid_client_id", "Login failed");
  // When several accounts share the username, only the first is used.
  const store::Account& account = found->accounts(0);

  const std::string& hash = account.hashed_password();
  if (auto err = utf8_error(hash)) co_return Response::text(400, *err);
  // verify_off_loop takes both strings by value, so the coroutine works on its own copies of the
  // password and hash.
  auto verdict = co_await bcrypt::verify_off_loop(password, hash);
  if (!verdict.usable) {
    log::error(target::kPasswordGrant, "Failed validating password", {{"e", verdict.fault}});
    co_return oauth_error(400, "server_error", verdict.fault);
  }
  if (!verdict.match) {
    log::error(target::kPasswordGrant, "Invalid password presented", {{"username", username}});
    co_return oauth_error(400, "server_error", "Login failed");
  }
  // A deleted account gets no tokens, here as on refresh.
  if (account.has_deleted_at()) co_return oauth_error(400, "inactive_user", "No such user");
  // Like the deleted check, this is reached only after a matching password.
  if (!account.email_confirmed()) {
    log::warn(target::kPasswordGrant, "Email address not yet confirmed", {{"username", username}});
    co_return oauth_error(400, "authorization_pending", "This account has not yet confirmed its email address");
  }
  co_return co_await generate_and_store_tokens(state, account.id());
}

}  // namespace tarvex::v1::tokens
