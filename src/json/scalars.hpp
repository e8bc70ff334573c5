#pragma once

// Text forms of values that the reader converts: integers and floats given as strings,
// base64, RFC 3339. Each returns nothing on success, else the refusal text.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarvex::json::detail {

// Digits with one optional leading "+" ("-" for signed types).
template <class T>
std::optional<std::string_view> parse_integer_text(std::string_view s, T& out) {
  if (s.empty()) return "cannot parse integer from empty string";
  bool negative = false;
  if ((s[0] == '+' || s[0] == '-') && s.size() == 1) return "invalid digit found in string";
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (std::is_signed_v<T> && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  T v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    const T d = static_cast<T>(c - '0');
    if (negative) {
      if (v < (std::numeric_limits<T>::min() + d) / 10) return "number too small to fit in target type";
      v = static_cast<T>(v * 10 - d);
    } else {
      if (v > (std::numeric_limits<T>::max() - d) / 10) return "number too large to fit in target type";
      v = static_cast<T>(v * 10 + d);
    }
  }
  out = v;
  return std::nullopt;
}

// A decimal number, or inf, infinity or nan in any case, with an optional sign.
std::optional<std::string_view> parse_float_text(std::string_view s, float& out);
std::optional<std::string_view> parse_float_text(std::string_view s, double& out);

// Either base64 alphabet, padding optional, no bits beyond the last whole byte.
std::optional<std::string> decode_bytes(std::string_view text, std::string& out);

// Any offset; the instant is stored in UTC, a leap second as second 59 with one extra
// second of nanoseconds.
std::optional<std::string_view> parse_rfc3339(std::string_view s, std::int64_t& seconds, std::int32_t& nanos);

}  // namespace tarvex::json::detail
