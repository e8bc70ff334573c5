#include "v1/handlers.hpp"

namespace tarvex::v1::linked_accounts {

namespace {
constexpr resource::Filter kFilters[] = {
    {"filter[createdBy]", "created_by"},
    {"filter[identityProvider]", "identity_provider"},
    {"filter[user]", "user"},
};
}  // namespace

// The envelope keys are snake_case, unlike the record's own keys.
const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::linked_accounts",
    .name = "LinkedAccount",
    .plural = "LinkedAccounts",
    .single_key = "linked_account",
    .list_key = "linked_accounts",
    .envelope = "JsonLinkedAccount",
    .filters = kFilters,
};

}  // namespace tarvex::v1::linked_accounts
