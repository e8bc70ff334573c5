#include "v1/handlers.hpp"

namespace tarvex::v1::file_infos {

// Read without credentials; the file download makes the same lookup. The envelope key is
// snake_case.
const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::file_infos",
    .name = "FileInfo",
    .plural = "FileInfos",
    .single_key = "file_info",
    .list_key = "file_infos",
    .envelope = "JsonFileInfo",
    .plain = resource::GetSingle,
};

}  // namespace tarvex::v1::file_infos
