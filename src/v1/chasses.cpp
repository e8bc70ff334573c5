#include "v1/handlers.hpp"

namespace tarvex::v1::chasses {

namespace {
// "filter[type]" takes the Redfish chassis type by its exact name; any other text leaves the
// type out of the filter rather than asking for Blade, whose number is 0.
constexpr resource::Filter kFilters[] = {
    {"filter[assetTag]", "asset_tag"},
    {"filter[chassisType]", "chassis_type"},
    {"filter[createdBy]", "created_by"},
    {"filter[facility]", "facility"},
    {"filter[id]", "id"},
    {"filter[ids]", "ids", resource::Kind::List},
    {"filter[name]", "name"},
    {"filter[ownerTeam]", "owner_team"},
    {"filter[ownerUser]", "owner_user"},
    {"filter[parent]", "parent"},
    {"filter[tags]", "tags", resource::Kind::List},
    {"filter[type]", "type", resource::Kind::EnumOrUnset},
};
// The related records are asked for, and decoded with the reply, but never answered.
constexpr resource::Flag kFlags[] = {{resource::GetSingle, 2}};
}  // namespace

const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::chasses",
    .name = "Chassis",
    .plural = "Chasses",
    .single_key = "chassis",
    .list_key = "chasses",
    .envelope = "JsonChassis",
    .filters = kFilters,
    .flags = kFlags,
};

}  // namespace tarvex::v1::chasses
