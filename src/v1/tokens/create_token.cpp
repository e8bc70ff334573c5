#include "json/primitives.hpp"
#include "log/log.hpp"
#include "v1/handlers.hpp"
#include "v1/tokens/records.hpp"
#include "v1/tokens/tokens.hpp"

namespace tarvex::v1::tokens {
namespace {

// What the entry line shows of the body: the client id and user name, and only whether
// a code came (it is a credential); never the password, not even whether one came.
std::string render(const JsonOAuthParams& p) {
  std::string out = "code: ";
  out.append(p.code ? "given" : "absent");
  auto member = [&](std::string_view name, const std::optional<std::string>& v) {
    out.append(", ");
    out.append(name);
    out.append(": ");
    if (v)
      json::write_string(out, *v);
    else
      out.append("absent");
  };
  member("client_id", p.client_id);
  member("username", p.username);
  return out;
}

}  // namespace

// POST /v1/tokenAuth: the grant is chosen by the members present.
Handler create_token(Context& ctx) {
  JsonOAuthParams params;
  if (auto err = read_oauth_params(ctx.req.body, params))
    co_return Response::deserialize_error(*err);
  log::entry(target::kCreateToken, "create_token", render(params));
  if (params.code && params.client_id)
    co_return co_await create_token_for_authorization_code_grant(ctx.state, *params.code, *params.client_id);
  if (params.username && params.password)
    co_return co_await create_token_for_password_grant(ctx.state, *params.username, *params.password);
  co_return Response(400);
}

}  // namespace tarvex::v1::tokens
