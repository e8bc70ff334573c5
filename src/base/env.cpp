#include "base/env.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "log/log.hpp"

namespace tarvex::env {

std::string quoted(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < raw.size();) {
    char32_t c = 0;
    const size_t n = log::utf8_at(raw, i, c);
    if (n == 0) {
      auto byte = static_cast<unsigned char>(raw[i++]);
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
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
        if (log::breaks_line(c))
          log::append_code_point(out, c);
        else
          out.append(raw.substr(i, n));
    }
    i += n;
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
