#include "v1/handlers.hpp"

namespace tarvex::v1::endpoints {

namespace {
constexpr resource::Filter kFilters[] = {
    {"filter[name]", "name"},
    {"filter[ownerServiceInstance]", "owner_service_instance"},
    {"filter[serviceInstance]", "service_instance"},
    {"filter[device]", "device"},
};
}  // namespace

// Read only: the route table names get_many and get_single alone.
const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::endpoints",
    .name = "Endpoint",
    .plural = "Endpoints",
    .single_key = "endpoint",
    .list_key = "endpoints",
    .envelope = "JsonEndpoint",
    .filters = kFilters,
};

}  // namespace tarvex::v1::endpoints
