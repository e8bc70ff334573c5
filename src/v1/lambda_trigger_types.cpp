#include "v1/handlers.hpp"

namespace tarvex::v1::lambda_trigger_types {

namespace {
// The two flags are true only for exactly "true"; any other value, the empty one included,
// still sends them, as false.
constexpr resource::Filter kFilters[] = {
    {"filter[runsAtControlPlane]", "runs_at_control_plane", resource::Kind::Bool},
    {"filter[runsAtDevices]", "runs_at_devices", resource::Kind::Bool},
    {"filter[ownerTeam]", "owner_team"},
    {"filter[ownerUser]", "owner_user"},
};
}  // namespace

// The envelope keys are snake_case, unlike the record's own keys.
const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::lambda_trigger_types",
    .name = "LambdaTriggerType",
    .plural = "LambdaTriggerTypes",
    .single_key = "lambda_trigger_type",
    .list_key = "lambda_trigger_types",
    .envelope = "JsonLambdaTriggerType",
    .filters = kFilters,
};

}  // namespace tarvex::v1::lambda_trigger_types
