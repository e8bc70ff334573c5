#include "v1/handlers.hpp"

namespace tarvex::v1::roles {

// A role is read by id without the caller's credentials; roles have no list filters.
const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::roles",
    .name = "Role",
    .plural = "Roles",
    .single_key = "role",
    .list_key = "roles",
    .envelope = "JsonRole",
    .plain = resource::GetSingle,
};

}  // namespace tarvex::v1::roles
