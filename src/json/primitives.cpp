/*
 * Formats JSON scalar values onto the Out cursor: escaped strings, shortest floating-point text,
 * integers, base64 bytes, RFC 3339 timestamps and the Any object. Each put_ function asks the
 * cursor once for room for its worst case, writes through the raw pointer, then commits the new
 * end. Strings are copied first, and put_escaped takes over only from the first byte that needs an
 * escape. The public write_ functions wrap a cursor around the caller's string for one call, and
 * the cursor trims the string to what was committed when it goes.
 */
#include "json/primitives.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/base64.hpp"
#include "json/calendar.hpp"
#include "json/out.hpp"
#include "json/scan.hpp"

namespace tarvex::json {

namespace {

using detail::find_special;

// 0: plain byte; 1: two-character escape; 2: \u00xx.
constexpr unsigned char kEscape[256] = {
    2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2, 1, 1, 2, 2,  //
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  //
    0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // '"'
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,  // '\\'
};

// Only bytes that kEscape marks 1 reach this switch. Any byte not listed maps to t, which covers
// the tab.
char short_escape(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    default: return 't';
  }
}

// Shortest round-trip digits, reshaped: plain notation while the decimal exponent kk
// (10^(kk-1) <= |v| < 10^kk) lies in (min_kk, max_kk], exponent notation outside.
// Writes at most 32 bytes.
template <class T>
char* format_shortest(char* o, T v, int max_kk, int min_kk) {
  // The sign is written before the zero test, so -0.0 prints as -0.0.
  if (std::signbit(v)) *o++ = '-';
  if (v == 0) {
    std::memcpy(o, "0.0", 3);
    return o + 3;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  // buf holds d[.ddd]e(+|-)XX
  char digits[24];
  int n = 0;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exponent = 0;
  // from_chars takes no leading plus, so the plus is skipped. For example, 1234.5 prints as
  // 1.2345e+03, giving digits 12345 (n = 5), exponent 3, kk = 4 and k = -1.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exponent);
  const int kk = exponent + 1;
  const int k = kk - n;
  // Whole numbers are the digits, then k zeros, then .0: 100 (digits 1, kk 3, k 2) gives 100.0.
  if (k >= 0 && kk <= max_kk) {
    std::memcpy(o, digits, static_cast<std::size_t>(n));
    o += n;
    std::memset(o, '0', static_cast<std::size_t>(k));
    o += k;
    std::memcpy(o, ".0", 2);
    return o + 2;
  }
  // Here the point falls inside the digits: 1234.5 splits after kk = 4 digits into 1234.5.
  if (kk > 0 && kk <= max_kk) {
    std::memcpy(o, digits, static_cast<std::size_t>(kk));
    o += kk;
    *o++ = '.';
    std::memcpy(o, digits + kk, static_cast<std::size_t>(n - kk));
    return o + (n - kk);
  }
  // Small magnitudes: 0.00012 has kk = -3, giving "0.", three zeros, then 12. With min_kk -5, 1e-5
  // (kk -4) is the smallest double written this way.
  if (kk > min_kk && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', static_cast<std::size_t>(-kk));
    o += -kk;
    std::memcpy(o, digits, static_cast<std::size_t>(n));
    return o + n;
  }
  *o++ = digits[0];
  // Exponent form, with the exponent as a plain integer: 1e16 (kk 17, above 16) prints as 1e16,
  // and 1.5e-7 (kk -6) prints as 1.5e-7.
  if (n > 1) {
    *o++ = '.';
    std::memcpy(o, digits + 1, static_cast<std::size_t>(n - 1));
    o += n - 1;
  }
  *o++ = 'e';
  return std::to_chars(o, o + 8, kk - 1).ptr;
}

// Bytes fields: the standard alphabet, padded.
constexpr base64::Form kBytes{base64::kStandard, true, false};

// Dates the timestamp writer supports: years -262144 to 262143.
constexpr std::int64_t kMinDay = detail::days_from_civil(-262144, 1, 1);
constexpr std::int64_t kMaxDay = detail::days_from_civil(262143, 12, 31);

char* two_digits(char* o, unsigned v) {
  o[0] = static_cast<char>('0' + v / 10);
  o[1] = static_cast<char>('0' + v % 10);
  return o + 2;
}

// Digits are written right to left with leading zeros, and any digits beyond width are dropped.
char* fixed_digits(char* o, unsigned v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    o[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return o + width;
}

// How many leading bytes of p[0, n) need no escape; reads up to 15 bytes past n.
std::size_t clean_prefix(const char* p, std::size_t n) {
#if defined(__SSE2__)
  // min(v, 0x1F) equals v exactly for bytes 0x00 to 0x1F, which flags control bytes alongside
  // quote and backslash. On a last, partial block the mask keeps only the bits below n, so bytes
  // read past n never count.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  for (std::size_t i = 0; i < n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (n - i < 16) mask &= (1u << (n - i)) - 1;
    if (mask != 0) return i + static_cast<unsigned>(__builtin_ctz(mask));
  }
  return n;
#else
  unsigned high = 0;
  return static_cast<std::size_t>(detail::find_special(p, p + n, high) - p);
#endif
}

// The rest of a string from its first byte that needs an escape, and the closing quote.
// Room is asked for one escape at a time, never for the rest of the string: a Buffer
// meets a request its block cannot with a new block of that size, and asking for the rest
// at every escape would cost the square of the length.
void put_escaped(detail::Out& o, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* end = p + s.size();
  for (;;) {
    unsigned high = 0;
    const char* special = find_special(p, end, high);
    if (special != p) o.put(std::string_view(p, static_cast<std::size_t>(special - p)));
    if (special == end) break;
    char* q = o.room(6);
    const auto c = static_cast<unsigned char>(*special);
    *q++ = '\\';
    if (kEscape[c] == 1) {
      *q++ = short_escape(c);
    } else {
      const char e[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::memcpy(q, e, 5);
      q += 5;
    }
    o.commit(q);
    p = special + 1;
  }
  o.put('"');
}

}  // namespace

namespace detail {

// Copies the text first and then looks for bytes to escape in the copy, where whole
// 16-byte blocks can be read: the cursor's buffer always has the room.
void put_string(Out& o, std::string_view s) {
  // The room holds both quotes, the text and 16 more bytes, so clean_prefix may read past the
  // copied text without leaving the room. When an escape is needed, the commit keeps only the
  // clean prefix, and put_escaped writes over the rest of the copy from the special byte on.
  const std::size_t n = s.size();
  char* q = o.room(n + 2 + 16);
  *q = '"';
  std::memcpy(q + 1, s.data(), n);
  const std::size_t clean = clean_prefix(q + 1, n);
  if (clean == n) {
    q[n + 1] = '"';
    o.commit(q + n + 2);
    return;
  }
  o.commit(q + 1 + clean);
  put_escaped(o, s.substr(clean));
}

void put_padded_string(Out& o, std::string_view s) {
#if defined(__SSE2__)
  // The source is scanned directly, and each 16-byte block is stored into the room as it is
  // checked. The last store may carry up to 15 bytes past the text; they lie inside the room and
  // the commit leaves them out.
  const std::size_t n = s.size();
  char* q = o.room(n + 2 + 16);
  *q = '"';
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  for (std::size_t i = 0; i < n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 1 + i), v);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (n - i < 16) mask &= (1u << (n - i)) - 1;
    if (mask != 0) {
      const std::size_t clean = i + static_cast<unsigned>(__builtin_ctz(mask));
      o.commit(q + 1 + clean);
      put_escaped(o, s.substr(clean));
      return;
    }
  }
  q[n + 1] = '"';
  o.commit(q + n + 2);
#else
  put_string(o, s);
#endif
}

void put_double(Out& o, double v) {
  if (!std::isfinite(v)) return o.put("null");
  o.commit(format_shortest(o.room(32), v, 16, -5));
}

void put_float(Out& o, float v) {
  if (!std::isfinite(v)) return o.put("null");
  o.commit(format_shortest(o.room(32), v, 13, -6));
}

void put_uint(Out& o, std::uint64_t v) {
  char* q = o.room(20);
  o.commit(std::to_chars(q, q + 20, v).ptr);
}

void put_int(Out& o, std::int64_t v) {
  char* q = o.room(20);
  o.commit(std::to_chars(q, q + 20, v).ptr);
}

void put_base64(Out& o, std::string_view bytes) {
  char* q = o.room(2 + base64::encoded_size(bytes.size(), kBytes.padding));
  *q++ = '"';
  q = base64::encode(bytes, kBytes, q);
  *q++ = '"';
  o.commit(q);
}

const char* put_timestamp(Out& o, std::int64_t seconds, std::int32_t nanos) {
  if (nanos < 0) return "out of range integral type conversion attempted";
  // Floor division keeps the second of day in [0, 86400): seconds -1 gives day -1 at second 86399,
  // not day 0 at -1.
  std::int64_t days = seconds / 86400;
  std::int64_t secs = seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const auto nano = static_cast<std::uint32_t>(nanos);
  // Nanos from one billion up to just under two billion are allowed only in the last second of a
  // minute, where they become second 60. Second 59 with nanos 1,200,000,000 gives :60.200.
  if (days < kMinDay || days > kMaxDay || nano >= 2'000'000'000 ||
      (nano >= 1'000'000'000 && secs % 60 != 59)) {
    return "invalid or out-of-range datetime";
  }
  std::int64_t year;
  unsigned month, day;
  detail::civil_from_days(days, year, month, day);
  auto sec = static_cast<unsigned>(secs % 60);
  std::uint32_t frac = nano;
  if (frac >= 1'000'000'000) {
    ++sec;
    frac -= 1'000'000'000;
  }
  char* q = o.room(48);
  *q++ = '"';
  // Years 0 to 9999 take four digits. Other years get a sign and at least four digits: -5 gives
  // -0005, and 12345 gives +12345.
  if (year >= 0 && year <= 9999) {
    q = fixed_digits(q, static_cast<unsigned>(year), 4);
  } else {
    *q++ = year < 0 ? '-' : '+';
    const auto magnitude = static_cast<unsigned>(year < 0 ? -year : year);
    q = magnitude < 10000 ? fixed_digits(q, magnitude, 4) : std::to_chars(q, q + 8, magnitude).ptr;
  }
  *q++ = '-';
  q = two_digits(q, month);
  *q++ = '-';
  q = two_digits(q, day);
  *q++ = 'T';
  q = two_digits(q, static_cast<unsigned>(secs / 3600));
  *q++ = ':';
  q = two_digits(q, static_cast<unsigned>(secs / 60 % 60));
  *q++ = ':';
  q = two_digits(q, sec);
  // The fraction is cut to 3 or 6 digits when the dropped digits are zeros: 500,000,000 gives
  // .500, 2,000 gives .000002, and 1,500 keeps nine digits as .000001500.
  if (frac != 0) {
    *q++ = '.';
    if (frac % 1'000'000 == 0) {
      q = fixed_digits(q, frac / 1'000'000, 3);
    } else if (frac % 1000 == 0) {
      q = fixed_digits(q, frac / 1000, 6);
    } else {
      q = fixed_digits(q, frac, 9);
    }
  }
  std::memcpy(q, "+00:00\"", 7);
  o.commit(q + 7);
  return nullptr;
}

void put_any(Out& o, std::string_view type_url, std::string_view value) {
  // The comma before value is written only when typeUrl was, and both empty gives {}.
  o.put('{');
  if (!type_url.empty()) {
    o.put("\"typeUrl\":");
    put_string(o, type_url);
  }
  if (!value.empty()) {
    o.put(type_url.empty() ? "\"value\":" : ",\"value\":");
    put_base64(o, value);
  }
  o.put('}');
}

}  // namespace detail

void write_string(std::string& out, std::string_view s) {
  detail::Out o(out);
  detail::put_string(o, s);
}

void write_string(Buffer& out, std::string_view s) {
  detail::Out o(out);
  detail::put_string(o, s);
}

// This skips put_double's finiteness check, so the caller must pass a finite value.
void append_double(std::string& out, double v) {
  detail::Out o(out);
  o.commit(format_shortest(o.room(32), v, 16, -5));
}

void write_double(std::string& out, double v) {
  detail::Out o(out);
  detail::put_double(o, v);
}

void write_float(std::string& out, float v) {
  detail::Out o(out);
  detail::put_float(o, v);
}

void write_uint(std::string& out, std::uint64_t v) {
  detail::Out o(out);
  detail::put_uint(o, v);
}

void write_uint_as_string(std::string& out, std::uint64_t v) {
  detail::Out o(out);
  o.put('"');
  detail::put_uint(o, v);
  o.put('"');
}

void write_int_as_string(std::string& out, std::int64_t v) {
  detail::Out o(out);
  o.put('"');
  detail::put_int(o, v);
  o.put('"');
}

void write_base64(std::string& out, std::string_view bytes) {
  detail::Out o(out);
  detail::put_base64(o, bytes);
}

std::optional<std::string_view> write_timestamp(std::string& out, std::int64_t seconds,
                                                std::int32_t nanos) {
  detail::Out o(out);
  // Nothing is committed on failure, so the cursor leaves the string at its old length.
  if (const char* failure = detail::put_timestamp(o, seconds, nanos)) return failure;
  return std::nullopt;
}

void write_any(std::string& out, std::string_view type_url, std::string_view value) {
  detail::Out o(out);
  detail::put_any(o, type_url, value);
}

}  // namespace tarvex::json
