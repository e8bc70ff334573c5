/*
 * Turns the User service's validation errors into a JSON answer whose HTTP status comes from the
 * first error object.
 */
#include "pattern/jsonapi_error.hpp"

#include "base/status_error.hpp"
#include "json/codec.hpp"
#include "pattern/status_answer.hpp"

namespace tarvex::v1::jsonapi_error {

http::Response send_errors(const tarvex::user::v1::ErrorObjects& errors) {
  const std::string status = errors.error_object_size() > 0 ? errors.error_object(0).status() : std::string();
  // The digits are checked by hand so std::stoi cannot throw: "404" gives 404, while "4x4" or
  // "099" gives 0 and is refused.
  bool digits = status.size() == 3 && status[0] >= '1' && status[0] <= '9' && status[1] >= '0' && status[1] <= '9' &&
                status[2] >= '0' && status[2] <= '9';
  unsigned code = digits ? static_cast<unsigned>(std::stoi(status)) : 0;
  if (!digits || code < 200 || code == 204 || code == 304)
    return error_answer(StatusError(grpc::StatusCode::INVALID_ARGUMENT, "invalid status code"));
  std::string body;
  if (auto err = json::write(body, errors)) return http::Response::serialize_error(*err);
  return http::Response::json(std::move(body), code);
}

}  // namespace tarvex::v1::jsonapi_error
