/*
 * Answers the GitHub and GitLab client ids from the environment, each as a JSON string or null.
 */
#include "base/env.hpp"
#include "json/primitives.hpp"
#include "log/log.hpp"
#include "v1/handlers.hpp"

namespace tarvex::v1::info {

namespace {
constexpr std::string_view kTarget = "tarvex_rest_server_new::v1::info";

// Appends the variable's value as a JSON string, or null when the variable is unset.
void client_id(std::string& out, const char* var) {
  if (auto v = env::get(var))
    json::write_string(out, *v);
  else
    out.append("null");
}
}  // namespace

// The identity providers' client ids, read on every request.
Handler get(Context&) {
  log::entry(kTarget, "get");
  // With only GITHUB_CLIENT_ID=abc set, the body is
  // {"githubClientId":"abc","gitlabClientId":null}.
  std::string body = "{\"githubClientId\":";
  client_id(body, "GITHUB_CLIENT_ID");
  body.append(",\"gitlabClientId\":");
  client_id(body, "GITLAB_CLIENT_ID");
  body.push_back('}');
  co_return Response::json(std::move(body));
}

}  // namespace tarvex::v1::info
