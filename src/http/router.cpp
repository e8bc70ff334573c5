/*
 * Matches a request path under "/v1/" against a table of scopes. The first path segment picks the
 * scope, and that scope's routes are tried in order for method, served handler and the shape of
 * what lies below the segment. The first route that fits wins, and its raw id segment is
 * percent-decoded, with invalid UTF-8 replaced.
 */
#include "http/router.hpp"

#include "base/text.hpp"

namespace tarvex::http {
namespace {

// Whether `rest` (below the scope) fits the pattern; the raw id segment goes to `id`.
bool fits(Pattern p, std::string_view rest, std::string_view& id) {
  // A scope route fits only the bare scope path, so "/v1/devices/" with its trailing slash misses.
  if (p == Pattern::Scope) return rest.empty();
  if (rest.size() < 2 || rest[0] != '/') return false;
  rest.remove_prefix(1);
  auto slash = rest.find('/');
  id = rest.substr(0, slash);
  if (id.empty()) return false;
  std::string_view tail = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  switch (p) {
    case Pattern::Id: return tail.empty();
    case Pattern::IdMetrics: return tail == "/metrics";
    case Pattern::IdMetricsStream: return tail == "/metricsStream";
    default: return false;
  }
}

}  // namespace

Match match(std::span<const Scope> scopes, beast::http::verb method, std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/";
  if (!path.starts_with(kPrefix)) return {};
  // The slash is kept: "/v1/devices/ab" gives rest "/devices/ab", end 8, segment "/devices" and
  // below "/ab".
  std::string_view rest = path.substr(kPrefix.size() - 1);  // "/devices/..."
  auto end = rest.find('/', 1);
  std::string_view segment = rest.substr(0, end);
  for (const Scope& s : scopes) {
    if (s.path != segment) continue;
    std::string_view below = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    for (const Route& r : s.routes) {
      std::string_view raw;
      if (r.method != method || !r.handler || !fits(r.pattern, below, raw)) continue;
      return Match{&r, text::utf8_lossy(text::percent_decode(raw))};
    }
    // The first scope whose path equals the segment ends the search, even when none of its routes
    // fit.
    return {};
  }
  return {};
}

}  // namespace tarvex::http
