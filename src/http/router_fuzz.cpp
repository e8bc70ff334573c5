// The route matcher over the real /v1 table, and the path id decoding. The first byte picks
// the method; the rest is the path. A match must be a served route of that method whose id
// is valid UTF-8, and the id written back percent-encoded must match the same route and id.
#include "base/text.hpp"
#include "fuzz/check.hpp"
#include "http/router.hpp"
#include "v1/handlers.hpp"

using namespace tarvex;
using boost::beast::http::verb;

namespace {

constexpr verb kVerbs[] = {verb::get, verb::post, verb::put, verb::delete_, verb::patch, verb::head, verb::options, verb::unknown};

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string_view suffix(http::Pattern p) {
  switch (p) {
    case http::Pattern::IdMetrics: return "/metrics";
    case http::Pattern::IdMetricsStream: return "/metricsStream";
    default: return "";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const verb method = kVerbs[data[0] & 7];
  const std::string_view path = fuzz::text(data + 1, size - 1);
  const auto scopes = v1::scopes();
  auto m = http::match(scopes, method, path);
  if (!m.route) return 0;
  fuzz::must(m.route->method == method, "a route of another method matched");
  fuzz::must(m.route->handler != nullptr, "a route not served matched");
  fuzz::must(text::valid_utf8(m.id), "a path id is not UTF-8");
  const http::Scope* scope = nullptr;
  for (const auto& s : scopes)
    for (const auto& r : s.routes)
      if (&r == m.route) scope = &s;
  fuzz::must(scope && path.starts_with(std::string("/v1") + std::string(scope->path)), "a route of another scope matched");
  if (m.route->pattern == http::Pattern::Scope) {
    fuzz::must(m.id.empty(), "a scope route has an id");
    fuzz::must(path.size() == 3 + scope->path.size(), "a scope route matched a longer path");
    return 0;
  }
  fuzz::must(!m.id.empty(), "an id route matched without an id");
  const std::string again = "/v1" + std::string(scope->path) + "/" + percent_encode(m.id) + std::string(suffix(m.route->pattern));
  auto m2 = http::match(scopes, method, again);
  fuzz::must(m2.route == m.route && m2.id == m.id, "an encoded id does not match again");
  return 0;
}
