#include "v1/handlers.hpp"

namespace tarvex::v1::hat_types {

// The filter has no fields, so every list sends it present and empty, whatever the query.
// The catalogue is read without credentials; changing it needs them.
const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::hat_types",
    .name = "HatType",
    .plural = "HatTypes",
    .single_key = "hatType",
    .list_key = "hatTypes",
    .envelope = "JsonHatType",
    .plain = resource::GetMany | resource::GetSingle,
};

}  // namespace tarvex::v1::hat_types
