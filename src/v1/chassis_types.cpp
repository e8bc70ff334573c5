#include "v1/handlers.hpp"

namespace tarvex::v1::chassis_types {

namespace {
// Unlike a chassis's type, a chassis type's "type" is free text: sent as it is, unchecked.
constexpr resource::Filter kFilters[] = {
    {"filter[type]", "type"},
    {"filter[ids]", "ids", resource::Kind::List},
};
}  // namespace

// The catalogue of chassis types is read without credentials; changing it needs them.
const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::chassis_types",
    .name = "ChassisType",
    .plural = "ChassisTypes",
    .single_key = "chassisType",
    .list_key = "chassisTypes",
    .envelope = "JsonChassisType",
    .plain = resource::GetMany | resource::GetSingle,
    .filters = kFilters,
};

}  // namespace tarvex::v1::chassis_types
