/*
 * Handles the confirmation link. The path id goes to the User service's AfterConfirmEmail hook,
 * and on success the answer echoes that id as JSON. A failed call becomes the status answer.
 */
#include "json/primitives.hpp"
#include "log/log.hpp"
#include "pattern/authorize.hpp"
#include "pattern/status_answer.hpp"
#include "tarvex/user/v1/accounts_rpc.pb.h"
#include "v1/handlers.hpp"

namespace tarvex::v1::action_confirm_emails {

namespace {
constexpr std::string_view kTarget = "tarvex_rest_server_new::v1::action_confirm_emails";
}  // namespace

// The link from the confirmation e-mail: open, so the hook is called without credentials.
Handler get(Context& c) {
  log::entry(kTarget, "get", c.id);
  auto client = authorize::plain_user_client(c.state);
  tarvex::user::v1::AfterConfirmEmailRequest req;
  req.set_id(c.id);
  auto reply = co_await client.unary<tarvex::user::v1::AfterConfirmEmailResponse>("AfterConfirmEmail", req);
  if (!reply) co_return error_answer(reply.error());
  // The answer is built by hand from the path id alone; no field of the reply is read.
  std::string body = R"({"actionConfirmEmail":{"id":)";
  json::write_string(body, c.id);
  body.append("}}");
  co_return Response::json(std::move(body));
}

}  // namespace tarvex::v1::action_confirm_emails
