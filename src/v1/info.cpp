#include <cstdlib>

#include "backend/wire.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "v1/handlers.hpp"

namespace tarvex::v1::info {

namespace {
constexpr std::string_view kTarget = "tarvex_rest_server_new::v1::info";

void client_id(std::string& out, const char* var) {
  const char* v = std::getenv(var);
  if (!v || !backend::valid_utf8(v))
    out.append("null");
  else
    json::write_string(out, v);
}
}  // namespace

// The identity providers' client ids, read on every request.
Handler get(Context&) {
  log::entry(kTarget, "get");
  std::string body = "{\"githubClientId\":";
  client_id(body, "GITHUB_CLIENT_ID");
  body.append(",\"gitlabClientId\":");
  client_id(body, "GITLAB_CLIENT_ID");
  body.push_back('}');
  co_return Response::json(std::move(body));
}

}  // namespace tarvex::v1::info
