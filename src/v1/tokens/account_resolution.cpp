// After a provider sign-in: the provider's user becomes a Store account with a linked
// account record, and the pair is issued for it.
#include "log/log.hpp"
#include "pattern/authorize.hpp"
#include "tarvex/store/v1/store.pb.h"
#include "v1/tokens/tokens.hpp"

// GCC 12 takes the coroutine frame's aligned allocation and its sized delete for a
// mismatched pair once it inlines both; they are Asio's own matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvex::v1::tokens {

namespace store = tarvex::store::v1;

namespace {

// Logs the Store error's full status text under `key` on the code-grant target and answers 500;
// `message` goes only to the log, never to the client.
Response failed(std::string_view message, std::string_view key, const StatusError& e) {
  log::error(target::kCodeGrant, message, {{key, status_text(e)}});
  return Response(500);
}

// Precondition: user.email and user.name both hold values, which the caller guarantees before
// calling. Example: "Ada King Byron" gives first "Ada", last "King Byron" and the whole name as
// username; "Ada" alone leaves last unset.
store::Account new_account(const oauth::IdpUser& user) {
  store::Account a;
  a.set_email(*user.email);
  a.set_email_confirmed(true);
  const std::string& name = *user.name;
  // Only a blank separates the first name from the rest; tabs do not.
  auto blank = name.find(' ');
  a.set_first(name.substr(0, blank));
  if (blank != std::string::npos) a.set_last(name.substr(blank + 1));
  a.set_username(name);
  return a;
}

}  // namespace

// Looks up accounts by the provider's email, keeps the first confirmed one, hard-deletes every
// account listed before it (all of them when none is confirmed), and creates an account when none
// is kept. It then creates or refreshes this provider's linked-account record and issues tokens. A
// Store failure midway answers 500 but leaves any deletions already made in place.
asio::awaitable<Response> after_successful_authorization_code_grant(oauth::IdpSignInResult result,
                                                                    const AppState& state, std::string_view idp) {
  log::entry(target::kCodeGrant, "after_successful_authorization_code_grant");
  // Exchange and lookup failures both end here as a bare 500, not as an OAuth error body.
  if (result.kind != oauth::IdpSignInResult::Kind::Completed) co_return Response(500);
  const oauth::IdpUser& user = result.user;
  if (!user.email || user.email->empty()) co_return Response(500);

  // Built once and written either into a new link or over an existing link's identity.
  store::LinkedAccount::Identity identity;
  identity.set_email(*user.email);
  identity.set_email_verified(true);
  identity.set_account_id(user.id);
  if (user.name) identity.set_user_name(*user.name);
  auto client = authorize::store_client(state);

  store::FindAccountsRequest find;
  find.mutable_filter()->set_email(*user.email);
  auto found = co_await client.unary<store::FindAccountsResponse>("FindAccounts", find);
  if (!found) co_return failed("Failed searching for accounts", "err", found.error());

  const auto& accounts = found->accounts();
  // Index of the first account whose email is confirmed, or -1 when there is none; the loop stops
  // at the first match.
  int confirmed = -1;
  for (int i = 0; i < accounts.size() && confirmed < 0; ++i)
    if (accounts[i].email_confirmed()) confirmed = i;
  // Refuse before anything is deleted: a sign-in that cannot end in an account must not
  // cost anyone theirs.
  if (confirmed < 0 && !user.name) co_return Response(500);

  // Example: [unconfirmed, confirmed, unconfirmed] deletes index 0, keeps index 1 and leaves index
  // 2 untouched; [unconfirmed, unconfirmed] deletes both.
  int stop = confirmed < 0 ? accounts.size() : confirmed;
  for (int i = 0; i < stop; ++i) {
    store::DeleteAccountRequest del;
    del.set_id(accounts[i].id());
    del.set_hard_delete(true);
    auto deleted = co_await client.unary<store::DeleteAccountResponse>("DeleteAccount", del);
    if (!deleted) co_return failed("Failed deleting unconfirmed user to make room for a new one", "e", deleted.error());
  }

  store::Account account;
  if (confirmed >= 0) {
    account = accounts[confirmed];
  } else {
    store::CreateAccountRequest create;
    *create.mutable_account() = new_account(user);
    auto created = co_await client.unary<store::CreateAccountResponse>("CreateAccount", create);
    if (!created) co_return failed("Failed creating account", "err", created.error());
    // A successful call that carries no account is still treated as a failure.
    if (!created->has_account()) co_return Response(500);
    account = std::move(*created->mutable_account());
  }

  // Links are matched by this provider and the resolved account id together.
  store::FindLinkedAccountsRequest find_links;
  find_links.mutable_filter()->set_identity_provider(std::string(idp));
  find_links.mutable_filter()->set_account_id(account.id());
  auto links = co_await client.unary<store::FindLinkedAccountsResponse>("FindLinkedAccounts", find_links);
  if (!links) co_return failed("Failed looking up linked accounts", "err", links.error());

  // With no link yet, one is created that records the account as its own creator and updater.
  if (links->linked_accounts().empty()) {
    store::CreateLinkedAccountRequest create;
    auto* link = create.mutable_linked_account();
    *link->mutable_identity() = identity;
    link->set_identity_provider(std::string(idp));
    link->set_account_id(account.id());
    link->set_created_by_account_id(account.id());
    link->set_updated_by_account_id(account.id());
    auto created = co_await client.unary<store::CreateLinkedAccountResponse>("CreateLinkedAccount", create);
    if (!created) co_return failed("Failed creating linked account", "err", created.error());
  } else {
    // Only the first link found is updated, and only its identity is replaced; its other fields go
    // back exactly as they were read.
    store::UpdateLinkedAccountRequest update;
    *update.mutable_linked_account() = links->linked_accounts(0);
    *update.mutable_linked_account()->mutable_identity() = identity;
    auto updated = co_await client.unary<store::UpdateLinkedAccountResponse>("UpdateLinkedAccount", update);
    if (!updated) co_return failed("Failed updating linked account", "err", updated.error());
  }

  // Both paths end here with the resolved account's id, and a token failure becomes the response
  // returned.
  co_return co_await generate_and_store_tokens(state, account.id());
}

}  // namespace tarvex::v1::tokens
