/*
 * Configures the API key resource for the shared pattern, with a single list filter by creator.
 */
#include "v1/handlers.hpp"

namespace tarvex::v1::api_keys {

namespace {
constexpr resource::Filter kFilters[] = {{"filter[createdBy]", "created_by"}};
}  // namespace

// The route table registers no put route for this resource.
const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::api_keys",
    .name = "ApiKey",
    .plural = "ApiKeys",
    .single_key = "apiKey",
    .list_key = "apiKeys",
    .envelope = "JsonApiKey",
    .filters = kFilters,
};

}  // namespace tarvex::v1::api_keys
