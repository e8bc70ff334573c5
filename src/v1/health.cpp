/*
 * Health check that makes a Noop call to the User service. Success answers an empty 200, and a
 * failure is answered from the call's status.
 */
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "pattern/authorize.hpp"
#include "pattern/status_answer.hpp"
#include "tarvex/user/v1/common_rpc.pb.h"
#include "v1/handlers.hpp"

namespace tarvex::v1::health {

namespace {
constexpr std::string_view kTarget = "tarvex_rest_server_new::v1::health";
}

// Whether the User service answers; the Store is not asked.
Handler get(Context& ctx) {
  log::entry(kTarget, "get");
  auto client = authorize::plain_user_client(ctx.state);
  // The request is empty; only whether the call succeeds matters.
  auto reply = co_await client.unary<tarvex::user::v1::NoopResponse>("Noop", tarvex::user::v1::NoopRequest{});
  if (!reply) co_return error_answer(reply.error());
  co_return Response(200);
}

}  // namespace tarvex::v1::health
