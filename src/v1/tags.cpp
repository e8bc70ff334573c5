/*
 * Declares the Tag resource for v1, with one filter that pairs filter[ids] with ids, marked as a
 * resource::Kind::List.
 */
#include "v1/handlers.hpp"

namespace tarvex::v1::tags {

namespace {
constexpr resource::Filter kFilters[] = {{"filter[ids]", "ids", resource::Kind::List}};
}  // namespace

const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::tags",
    .name = "Tag",
    .plural = "Tags",
    .single_key = "tag",
    .list_key = "tags",
    .envelope = "JsonTag",
    .filters = kFilters,
};

}  // namespace tarvex::v1::tags
