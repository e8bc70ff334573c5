/*
 * Converts the string forms that the JSON reader accepts for scalars: float literals including inf
 * and nan, base64 in either alphabet, and RFC 3339 timestamps. Each entry point returns nullopt on
 * success and otherwise the refusal text. The float and timestamp parsers write their outputs only
 * after the whole input has been accepted. Floats first pass a strict decimal grammar check, and
 * only then does std::from_chars convert them.
 */
#include "json/scalars.hpp"

#include <charconv>
#include <cstdlib>

#include "base/base64.hpp"
#include "json/calendar.hpp"

namespace tarvex::json::detail {

namespace {

// Only `a` is folded to lower case, so `b` must already be lower case, as each literal passed here
// is.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

template <class T>
std::optional<std::string_view> float_text(std::string_view s, T& out) {
  if (s.empty()) return "cannot parse float from empty string";
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  constexpr std::string_view kInvalid = "invalid float literal";
  if (s.empty()) return kInvalid;
  T v;
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
    v = std::numeric_limits<T>::infinity();
  } else if (equals_ignoring_case(s, "nan")) {
    v = std::numeric_limits<T>::quiet_NaN();
  } else {
    // At least one digit is needed across the integer and fraction parts together, so "5." and
    // ".5" pass but "." does not. An exponent needs a digit of its own, so "1e+" is refused.
    std::size_t i = 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return kInvalid;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      std::size_t exp_digits = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
      if (exp_digits == 0) return kInvalid;
    }
    // Leftovers such as the "x1" of "0x1" are refused here, so from_chars only ever sees a plain
    // decimal and cannot stop short of the end.
    if (i != s.size()) return kInvalid;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc()) {
      // Beyond the type's range: an infinity, or zero for tiny values.
      const std::string copy(s);
      if constexpr (std::is_same_v<T, float>) {
        v = std::strtof(copy.c_str(), nullptr);
      } else {
        v = std::strtod(copy.c_str(), nullptr);
      }
    }
  }
  out = negative ? -v : v;
  return std::nullopt;
}

// --- base64 ---------------------------------------------------------------------------

// Either alphabet, padding optional; a text of impossible length is refused for its
// length unless its last byte is bad, as the readers of these refusals expect.
constexpr base64::Form kStandardForm{base64::kStandard, true, false};
constexpr base64::Form kUrlForm{base64::kUrl, true, false};

// --- RFC 3339 -------------------------------------------------------------------------

constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";

// Gregorian rule: 1900 gives February 28 days and 2000 gives 29. The caller has already limited m
// to 1..12, which kDays[m - 1] relies on.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0))) return 29;
  return kDays[m - 1];
}

}  // namespace

std::optional<std::string_view> parse_float_text(std::string_view s, float& out) { return float_text(s, out); }
std::optional<std::string_view> parse_float_text(std::string_view s, double& out) { return float_text(s, out); }

// The URL-safe alphabet is tried only when the standard one stops at '-' or '_', bytes that belong
// to that alphabet alone. "ab-_" fails the first pass and is read by the second; any other failure
// is reported from the first pass.
std::optional<std::string> decode_bytes(std::string_view text, std::string& out) {
  auto failure = base64::decode(text, kStandardForm, out);
  if (failure && failure->what == base64::Failure::What::InvalidByte &&
      (failure->byte == '-' || failure->byte == '_')) {
    failure = base64::decode(text, kUrlForm, out);
  }
  if (failure) return failure->text();
  return std::nullopt;
}

std::optional<std::string_view> parse_rfc3339(std::string_view s, std::int64_t& seconds,
                                              std::int32_t& nanos) {
  std::size_t i = 0;
  // Reads min to max digits at i and advances past them. Too few bytes left gives the
  // premature-end refusal, and a non-digit before min digits gives the invalid-character refusal;
  // with min equal to max, exactly that many digits are read.
  auto number = [&](std::size_t min, std::size_t max, std::int64_t& v) -> std::optional<std::string_view> {
    if (s.size() - i < min) return kTooShort;
    v = 0;
    std::size_t k = 0;
    for (; k < max && i + k < s.size(); ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') {
        if (k < min) return kInvalid;
        break;
      }
      v = v * 10 + (c - '0');
    }
    i += k;
    return std::nullopt;
  };
  auto expect = [&](char c) -> std::optional<std::string_view> {
    if (i == s.size()) return kTooShort;
    if (s[i] != c) return kInvalid;
    ++i;
    return std::nullopt;
  };
  std::int64_t year, month, day, hour, minute, second, fraction = 0;
  if (auto e = number(4, 4, year)) return e;
  if (auto e = expect('-')) return e;
  if (auto e = number(2, 2, month)) return e;
  if (month < 1 || month > 12) return kOutOfRange;
  if (auto e = expect('-')) return e;
  if (auto e = number(2, 2, day)) return e;
  if (day < 1 || day > 31) return kOutOfRange;
  if (i == s.size()) return kTooShort;
  if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return kInvalid;
  ++i;
  if (auto e = number(2, 2, hour)) return e;
  if (hour > 23) return kOutOfRange;
  if (auto e = expect(':')) return e;
  if (auto e = number(2, 2, minute)) return e;
  if (minute > 59) return kOutOfRange;
  if (auto e = expect(':')) return e;
  if (auto e = number(2, 2, second)) return e;
  if (second > 60) return kOutOfRange;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t before = i;
    // Up to nine digits are read and scaled to nanoseconds by their count: ".5" reads 5 with one
    // digit, times 100000000, giving 500000000. Digits past the ninth are skipped by the loop
    // below, so the fraction is truncated, not rounded.
    if (auto e = number(1, 9, fraction)) return e;
    static constexpr std::int64_t kScale[10] = {0, 100000000, 10000000, 1000000, 100000,
                                                10000, 1000, 100, 10, 1};
    fraction *= kScale[i - before];
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else {
    bool negative;
    if (i == s.size()) return kTooShort;
    if (s[i] == '+') {
      negative = false;
      ++i;
    } else if (s[i] == '-') {
      negative = true;
      ++i;
    } else if (s.substr(i, 3) == "\xE2\x88\x92") {  // U+2212 MINUS SIGN
      negative = true;
      i += 3;
    } else {
      return kInvalid;
    }
    // Offset hours have no bound of their own; only the total is limited to 23:59. So "+24:00"
    // gives 86400 seconds, which is above 86340 and out of range.
    if (s.size() - i < 2) return kTooShort;
    if (s[i] < '0' || s[i] > '9' || s[i + 1] < '0' || s[i + 1] > '9') return kInvalid;
    const int hours = (s[i] - '0') * 10 + (s[i + 1] - '0');
    i += 2;
    if (auto e = expect(':')) return e;
    if (s.size() - i < 2) return kTooShort;
    const char m1 = s[i], m2 = s[i + 1];
    if (m2 < '0' || m2 > '9' || m1 < '0' || m1 > '9') return kInvalid;
    if (m1 > '5') return kOutOfRange;
    const int minutes = (m1 - '0') * 10 + (m2 - '0');
    i += 2;
    offset = hours * 3600 + minutes * 60;
    if (offset > (23 * 60 + 59) * 60) return kOutOfRange;
    if (negative) offset = -offset;
  }
  if (i != s.size()) return kTooLong;
  // The exact length of the month is checked only after the whole text is read, so a syntax fault
  // anywhere is reported before an impossible day such as February 30.
  if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) return kOutOfRange;
  std::int64_t leap = 0;
  // A leap second is kept as second 59 plus a full second of nanoseconds, so nanos can reach
  // 1999999999, which still fits in int32.
  if (second == 60) {
    second = 59;
    leap = 1'000'000'000;
  }
  // Subtracting the offset yields UTC: "T01:00:00+02:00" gives 3600 - 7200 = -3600 seconds from
  // the start of that day, which is 23:00 on the day before.
  seconds = detail::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
            hour * 3600 + minute * 60 + second - offset;
  nanos = static_cast<std::int32_t>(fraction + leap);
  return std::nullopt;
}

}  // namespace tarvex::json::detail
