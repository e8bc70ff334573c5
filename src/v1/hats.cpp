#include "v1/handlers.hpp"

namespace tarvex::v1::hats {

// The list request has no fields: no filter is read or sent. The device that a write or
// delete reports as changed is decoded with the reply and left out of the answer.
const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::hats",
    .name = "Hat",
    .plural = "Hats",
    .single_key = "hat",
    .list_key = "hats",
    .envelope = "JsonHat",
    .send_filter = false,
};

}  // namespace tarvex::v1::hats
