#include "v1/handlers.hpp"

namespace tarvex::v1::service_instances {

namespace {
// ValidateServiceInstanceRequest.is_update: a POST is checked as a new record, a PUT as a change.
constexpr resource::Flag kFlags[] = {
    {resource::Post, 2, false},
    {resource::Put, 2, true},
};
}  // namespace

// Every route acts for the caller; the list sends no filter at all. A POST may ask for the
// check alone. The envelope keys are snake_case, unlike the record's own keys.
const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::service_instances",
    .name = "ServiceInstance",
    .plural = "ServiceInstances",
    .single_key = "service_instance",
    .list_key = "service_instances",
    .envelope = "JsonServiceInstance",
    .send_filter = false,
    .flags = kFlags,
    .validate_only = resource::Post,
};

}  // namespace tarvex::v1::service_instances
