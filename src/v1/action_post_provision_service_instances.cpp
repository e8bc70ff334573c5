#include "json/primitives.hpp"
#include "log/log.hpp"
#include "pattern/authorize.hpp"
#include "pattern/status_answer.hpp"
#include "tarvex/user/v1/files_rpc.pb.h"
#include "v1/handlers.hpp"

namespace tarvex::v1::action_post_provision_service_instances {

namespace {
constexpr std::string_view kTarget = "tarvex_rest_server_new::v1::action_post_provision_service_instances";
}  // namespace

// The return from a checkout: open, so the hook is called without credentials. The success
// address is handed back in the answer, never followed.
Handler get(Context& c) {
  log::entry(kTarget, "get", c.id);
  auto client = authorize::plain_user_client(c.state);
  tarvex::user::v1::AfterStripeCheckoutRequest req;
  req.set_id(c.id);
  auto reply = co_await client.unary<tarvex::user::v1::AfterStripeCheckoutResponse>("AfterStripeCheckout", req);
  if (!reply) co_return error_answer(reply.error());
  // The answer names the path id, whatever id the reply carries.
  std::string body = R"({"actionPostProvisionServiceInstance":{"id":)";
  json::write_string(body, c.id);
  body.append(R"(,"serviceInstanceId":)");
  json::write_string(body, reply->service_instance_id());
  body.append(R"(,"successUrl":)");
  json::write_string(body, reply->success_url());
  body.append("}}");
  co_return Response::json(std::move(body));
}

}  // namespace tarvex::v1::action_post_provision_service_instances
