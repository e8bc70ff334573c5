/*
 * Configures the facility resource for the shared pattern: its names, envelope keys and three list
 * filters.
 */
#include "v1/handlers.hpp"

namespace tarvex::v1::facilities {

namespace {
constexpr resource::Filter kFilters[] = {
    {"filter[createdBy]", "created_by"},
    {"filter[ownerTeam]", "owner_team"},
    {"filter[ownerUser]", "owner_user"},
};
}  // namespace

// The route table also adds a metrics stream under each facility id.
const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::facilities",
    .name = "Facility",
    .plural = "Facilities",
    .single_key = "facility",
    .list_key = "facilities",
    .envelope = "JsonFacility",
    .filters = kFilters,
};

}  // namespace tarvex::v1::facilities
