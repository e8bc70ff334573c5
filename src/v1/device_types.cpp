#include "v1/handlers.hpp"

namespace tarvex::v1::device_types {

namespace {
constexpr resource::Filter kFilters[] = {{"filter[ids]", "ids", resource::Kind::List}};
}  // namespace

// The catalogue is read without credentials; changing it needs them.
const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::device_types",
    .name = "DeviceType",
    .plural = "DeviceTypes",
    .single_key = "deviceType",
    .list_key = "deviceTypes",
    .envelope = "JsonDeviceType",
    .plain = resource::GetMany | resource::GetSingle,
    .filters = kFilters,
};

}  // namespace tarvex::v1::device_types
