#include <cstdlib>

#include "backend/wire.hpp"
#include <cstdio>
#include "log/log.hpp"
#include "v1/handlers.hpp"

namespace tarvex::v1::info {

namespace {
constexpr std::string_view kTarget = "tarvex_rest_server_new::v1::info";

// Interim string writer until the JSON codec's lands.
void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out.append(buf);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void client_id(std::string& out, const char* var) {
  const char* v = std::getenv(var);
  if (!v || !backend::valid_utf8(v))
    out.append("null");
  else
    write_string(out, v);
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
