#pragma once

// The one hot loop of reading and writing strings: find the next byte that a JSON string
// cannot hold as it is (quote, backslash, control character).

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvex::json::detail {

inline bool is_special(unsigned char c) noexcept { return c == '"' || c == '\\' || c < 0x20; }

// First special byte in [p, end), or end. `high` gets a non-zero bit when a byte of 0x80
// or above stands before it, so that UTF-8 checks can be skipped for ASCII text.
inline const char* find_special(const char* p, const char* end, unsigned& high) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    const auto top = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      high |= top & ((1u << k) - 1);
      return p + k;
    }
    high |= top;
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (is_special(c)) return p;
    high |= c & 0x80u;
  }
  return end;
}

}  // namespace tarvex::json::detail
