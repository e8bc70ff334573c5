#include "v1/handlers.hpp"

namespace tarvex::v1::plans {

namespace {
constexpr resource::Filter kFilters[] = {
    {"filter[service]", "service"},
    {"filter[visible]", "visible", resource::Kind::Bool},
};
}  // namespace

// Like services, a plan is readable by id without credentials.
const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::plans",
    .name = "Plan",
    .plural = "Plans",
    .single_key = "plan",
    .list_key = "plans",
    .envelope = "JsonPlan",
    .plain = resource::GetSingle,
    .filters = kFilters,
};

}  // namespace tarvex::v1::plans
