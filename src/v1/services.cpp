#include "v1/handlers.hpp"

namespace tarvex::v1::services {

namespace {
// `extra_flag` is never set: it stays false and off the wire.
constexpr resource::Filter kFilters[] = {{"filter[tag]", "tag"}};
}  // namespace

// The catalog is readable service by service without credentials.
const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::services",
    .name = "Service",
    .plural = "Services",
    .single_key = "service",
    .list_key = "services",
    .envelope = "JsonService",
    .plain = resource::GetSingle,
    .filters = kFilters,
};

}  // namespace tarvex::v1::services
