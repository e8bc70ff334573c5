#include "v1/handlers.hpp"

namespace tarvex::v1::applications {

// Applications have no list criteria: the list request goes out empty, whatever the query.
const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::applications",
    .name = "Application",
    .plural = "Applications",
    .single_key = "application",
    .list_key = "applications",
    .envelope = "JsonApplication",
    .send_filter = false,
};

}  // namespace tarvex::v1::applications
