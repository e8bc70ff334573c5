#include "v1/handlers.hpp"

namespace tarvex::v1::file_groups {

// No filter keys: every list request carries the empty filter.
const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::file_groups",
    .name = "FileGroup",
    .plural = "FileGroups",
    .single_key = "fileGroup",
    .list_key = "fileGroups",
    .envelope = "JsonFileGroup",
};

}  // namespace tarvex::v1::file_groups
