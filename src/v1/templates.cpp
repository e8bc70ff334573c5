#include "v1/handlers.hpp"

namespace tarvex::v1::templates {

namespace {
// The creator's key is bare "createdBy"; "filter[createdBy]" sets nothing here.
constexpr resource::Filter kFilters[] = {
    {"createdBy", "created_by"},
    {"filter[name]", "name"},
    {"filter[service]", "service"},
};
}  // namespace

const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::templates",
    .name = "Template",
    .plural = "Templates",
    .single_key = "template",
    .list_key = "templates",
    .envelope = "JsonTemplate",
    .filters = kFilters,
};

}  // namespace tarvex::v1::templates
