/*
 * Declares the Team resource for v1, with its names and JSON keys and three filters pairing
 * filter[id], filter[name] and filter[ownerUser] with their fields.
 */
#include "v1/handlers.hpp"

namespace tarvex::v1::teams {

namespace {
constexpr resource::Filter kFilters[] = {
    {"filter[id]", "id"},
    {"filter[name]", "name"},
    {"filter[ownerUser]", "owner_user"},
};
}  // namespace

const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::teams",
    .name = "Team",
    .plural = "Teams",
    .single_key = "team",
    .list_key = "teams",
    .envelope = "JsonTeam",
    .filters = kFilters,
};

}  // namespace tarvex::v1::teams
