#pragma once
// The error document of a failed validation.
#include "http/response.hpp"
#include "tarvex/user/v1/common.pb.h"

namespace tarvex::v1::jsonapi_error {

// Answers with the first object's status and {"errorObject":[...]}. A first status that is
// not three digits (100-999) is answered 400 "invalid status code", and so is one that may
// carry no body (1xx, 204, 304): a document under it would corrupt the exchange.
http::Response send_errors(const tarvex::user::v1::ErrorObjects& errors);

}  // namespace tarvex::v1::jsonapi_error
