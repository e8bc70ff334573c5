#include "v1/handlers.hpp"

namespace tarvex::v1::devices {

namespace {
// `extra_filter` has no key: the service alone fills it.
constexpr resource::Filter kFilters[] = {
    {"filter[assetTag]", "asset_tag"},
    {"filter[chassis]", "chassis"},
    {"filter[createdBy]", "created_by"},
    {"filter[id]", "id"},
    {"filter[macAddr]", "mac_addr"},
    {"filter[name]", "name"},
    {"filter[ownerTeam]", "owner_team"},
    {"filter[ownerUser]", "owner_user"},
    {"filter[serialNumber]", "serial_number"},
    {"filter[deviceType]", "device_type"},
    {"filter[ids]", "ids", resource::Kind::List},
    {"filter[tags]", "tags", resource::Kind::List},
    {"filter[macAddrs]", "mac_addrs", resource::Kind::List},
};
// A read asks for the related records, which the answer then leaves out. Validation sends
// `is_update` false on PUT as on POST, so it needs no flag.
constexpr resource::Flag kFlags[] = {{resource::GetSingle, 2}};
}  // namespace

const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::devices",
    .name = "Device",
    .plural = "Devices",
    .single_key = "device",
    .list_key = "devices",
    .envelope = "JsonDevice",
    .filters = kFilters,
    .flags = kFlags,
};

}  // namespace tarvex::v1::devices
