#include <cstdlib>

#include "core/authorize.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "tarvex/user/v1/teams_rpc.pb.h"
#include "v1/handlers.hpp"

namespace tarvex::v1::action_accept_invites {

namespace {

constexpr std::string_view kTarget = "tarvex_rest_server_new::v1::action_accept_invites";

// Length of the UTF-8 sequence at s[i], or 0 when none starts there.
size_t utf8_sequence(std::string_view s, size_t i) {
  for (size_t n = 1; n <= 4 && i + n <= s.size(); ++n)
    if (text::valid_utf8(s.substr(i, n))) return n;
  return 0;
}

// A raw value in quotes, readable whatever its bytes: quotes, backslashes and control
// characters escaped, bytes that are not UTF-8 as \xHH.
std::string quoted(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < raw.size();) {
    size_t n = utf8_sequence(raw, i);
    auto c = static_cast<unsigned char>(raw[i]);
    if (n == 0) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(raw.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back("0123456789abcdef"[c >> 4]);
          out.push_back("0123456789abcdef"[c & 15]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

// Read when a redirect is built, never cached: the console may move while we run.
Expected<std::string> console_url() {
  const char* v = std::getenv("CONSOLE_URL");
  if (!v) return StatusError(grpc::StatusCode::UNAVAILABLE, "environment variable not found");
  std::string value(v);
  if (!text::valid_utf8(value))
    return StatusError(grpc::StatusCode::UNAVAILABLE, "environment variable was not valid unicode: " + quoted(value));
  return value;
}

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
  if (!reply) co_return reply.error().error_response();
  if (reply->suggest_redirect_to_registration()) {
    auto location = registration_location(c.id);
    if (!location) co_return location.error().error_response();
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
