// The URL parser. Input up to the first newline is parsed on its own; when there is a
// newline, what follows is resolved against it as the base. Any URL that parses must
// serialize to a text that parses again to the same text, and its parts must agree with
// its serialization.
#include "base/url.hpp"
#include "fuzz/check.hpp"

using namespace tarvex;

namespace {

void check(const url::Url& u) {
  const std::string s = u.serialize();
  auto again = url::parse(s);
  fuzz::must(again.ok(), "a serialized URL does not parse");
  fuzz::must(again->serialize() == s, "a serialized URL serializes to another text");
  fuzz::must(s.starts_with(u.scheme() + ":"), "a serialization does not start with its scheme");
  fuzz::must(again->host() == u.host() && again->port() == u.port() && again->path() == u.path() &&
                 again->query() == u.query() && again->fragment() == u.fragment(),
             "a reparsed URL has other parts");
  const std::string target = u.request_target();
  fuzz::must(u.opaque_path() || target.starts_with('/'), "a request target does not start with \"/\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text(data, size);
  const auto nl = in.find('\n');
  auto first = url::parse(in.substr(0, nl));
  if (first.ok()) check(*first);
  if (nl == std::string_view::npos || !first.ok()) return 0;
  auto resolved = url::parse(in.substr(nl + 1), *first);
  if (resolved.ok()) check(*resolved);
  return 0;
}
