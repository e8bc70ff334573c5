#include "pattern/query.hpp"

#include "base/text.hpp"

namespace tarvex::query {
namespace {

// Decoded, or the raw text when the decoded bytes are not UTF-8. The request line may carry
// raw bytes of 0x80 and above, so the raw text is repaired too: filters go out as protobuf
// strings, which must be UTF-8.
std::string decode(std::string_view raw) {
  std::string d = text::percent_decode(raw);
  if (!text::valid_utf8(d)) return text::utf8_lossy(std::string(raw));
  return d;
}

}  // namespace

Query::Query(std::string_view raw) {
  if (raw.starts_with('?')) raw.remove_prefix(1);
  size_t pos = 0;
  while (pos < raw.size()) {
    if (raw[pos] == '&') {
      ++pos;
      continue;
    }
    size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view piece = raw.substr(pos, amp - pos);
    size_t eq = piece.find('=');
    if (eq == 0) {
      // No key: the "=" goes, and reading starts again right after it.
      ++pos;
      continue;
    }
    if (eq == std::string_view::npos)
      pairs_.emplace_back(decode(piece), std::string());
    else
      pairs_.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    pos = amp;
  }
}

std::optional<std::string_view> Query::get(std::string_view key) const {
  for (auto& [k, v] : pairs_)
    if (k == key) return std::string_view(v);
  return std::nullopt;
}

}  // namespace tarvex::query
