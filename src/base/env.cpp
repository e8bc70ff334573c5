#include "base/env.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace tarvex::env {

namespace {
// The quoted value is part of an error text clients read: a control is written as its code
// point and a byte that is not UTF-8 in uppercase hexadecimal, and quotes and backslashes
// are escaped so that the value's end is plain.
constexpr text::EscapeForm kQuotedForm{false, {"\"'\\\t\n\r\0", 7}};
}  // namespace

void append_quoted(std::string& out, std::string_view raw) {
  out.push_back('"');
  text::append_escaped(out, raw, kQuotedForm);
  out.push_back('"');
}

std::string quoted(std::string_view raw) {
  std::string out;
  append_quoted(out, raw);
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
