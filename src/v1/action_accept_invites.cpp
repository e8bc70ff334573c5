#include <cstdlib>

#include "base/env.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "json/primitives.hpp"
#include "log/log.hpp"
#include "pattern/authorize.hpp"
#include "pattern/status_answer.hpp"
#include "tarvex/user/v1/teams_rpc.pb.h"
#include "v1/handlers.hpp"

namespace tarvex::v1::action_accept_invites {

namespace {

constexpr std::string_view kTarget = "tarvex_rest_server_new::v1::action_accept_invites";

// Read when a redirect is built, never cached: the console may move while we run.
Expected<std::string> console_url() { return env::required("CONSOLE_URL"); }

// The console's registration page with the invite: the id goes in only through the query
// serializer, so no id can change the address or the header it travels in.
Expected<std::string> registration_location(const std::string& id) {
  auto console = console_url();
  if (!console) return std::move(console.error());
  auto base = url::parse(*console);
  if (!base) return url::status_error(base.error());
  auto page = url::parse("/register", *base);
  if (!page) return url::status_error(page.error());
  page->append_query_pair("invite", id);
  return page->serialize();
}

}  // namespace

// The link from the invitation e-mail: open, so the hook is called without credentials.
Handler get(Context& c) {
  log::entry(kTarget, "get", c.id);
  auto client = authorize::plain_user_client(c.state);
  tarvex::user::v1::AfterAcceptInviteRequest req;
  req.set_id(c.id);
  auto reply = co_await client.unary<tarvex::user::v1::AfterAcceptInviteResponse>("AfterAcceptInvite", req);
  if (!reply) co_return error_answer(reply.error());
  if (reply->suggest_redirect_to_registration()) {
    auto location = registration_location(c.id);
    if (!location) co_return error_answer(location.error());
    Response r(302);
    r.header("location", std::move(*location));
    co_return r;
  }
  std::string body = R"({"actionAcceptInvite":{"id":)";
  json::write_string(body, c.id);
  body.append("}}");
  co_return Response::json(std::move(body));
}

}  // namespace tarvex::v1::action_accept_invites
