#include "base/env.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace tarvex::env {

namespace {

// Length of the UTF-8 sequence at s[i], or 0 when none starts there.
size_t utf8_sequence(std::string_view s, size_t i) {
  for (size_t n = 1; n <= 4 && i + n <= s.size(); ++n)
    if (text::valid_utf8(s.substr(i, n))) return n;
  return 0;
}

// A raw value in quotes, readable whatever its bytes: quotes, backslashes and control
// characters escaped, bytes that are not UTF-8 as \xHH.
}  // namespace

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

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

Expected<std::string> required(const char* name, Secret secret) {
  const char* v = std::getenv(name);
  if (!v) return StatusError(grpc::StatusCode::UNAVAILABLE, "environment variable not found");
  std::string value(v);
  if (!text::valid_utf8(value)) {
    std::string m = "environment variable was not valid unicode";
    if (secret == Secret::no) m += ": " + quoted(value);
    return StatusError(grpc::StatusCode::UNAVAILABLE, std::move(m));
  }
  return value;
}

}  // namespace tarvex::env
