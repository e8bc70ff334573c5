#include "v1/handlers.hpp"

namespace tarvex::v1::data_sources {

namespace {
constexpr resource::Filter kFilters[] = {
    {"filter[name]", "name"},
    {"filter[ownerTeam]", "owner_team"},
    {"filter[ownerUser]", "owner_user"},
};
}  // namespace

// A record whose `type` has no name cannot be written: the answer is the serialize error.
const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::data_sources",
    .name = "DataSource",
    .plural = "DataSources",
    .single_key = "dataSource",
    .list_key = "dataSources",
    .envelope = "JsonDataSource",
    .filters = kFilters,
};

}  // namespace tarvex::v1::data_sources
