#include "base/text.hpp"

#include <cstdint>
#include <cstring>

namespace tarvex::text {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoder itself, for `left` >= 1 bytes at p; inline here so that the check of long
// texts keeps it in its loop.
inline Utf8Step step(const unsigned char* p, std::size_t left) {
  const unsigned c = p[0];
  if (c < 0x80) return {1, c, 0, false};
  std::size_t len;
  // The range of the second byte that excludes overlong forms, surrogates and code points
  // past U+10FFFF; every later byte is any continuation byte.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 0, 1, false};
  }
  char32_t cp = c & (0x7Fu >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if (k == left) return {0, 0, k, true};
    const unsigned b = p[k];
    if (b < lo || b > hi) return {0, 0, k, false};
    lo = 0x80;
    hi = 0xBF;
    cp = cp << 6 | (b & 0x3F);
  }
  return {len, cp, 0, false};
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

void append_code_point(std::string& out, char32_t c) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[c & 15];
    c >>= 4;
  } while (c);
  out.append("\\u{");
  while (n) out.push_back(digits[--n]);
  out.push_back('}');
}

// What a line must never carry raw, since it could end the line or start a terminal
// control: the C0 controls, DEL, the C1 controls, and the line and paragraph separators.
bool breaks_line(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029; }

char letter(char c) {
  switch (c) {
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\0': return '0';
    default: return c;
  }
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

Utf8Step utf8_step(std::string_view s, std::size_t i) {
  return step(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
}

std::optional<Utf8Fault> utf8_fault(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step st = step(p + i, n - i);
    if (st.length == 0) return Utf8Fault{i, st};
    i += st.length;
  }
  return std::nullopt;
}

bool valid_utf8(std::string_view s) { return !utf8_fault(s); }

std::string utf8_lossy(std::string s) {
  const auto fault = utf8_fault(s);
  if (!fault) return s;
  std::string out;
  out.reserve(s.size() + 8);
  out.append(s, 0, fault->index);
  std::size_t i = fault->index;
  while (i < s.size()) {
    const Utf8Step st = utf8_step(s, i);
    if (st.length != 0) {
      out.append(s, i, st.length);
      i += st.length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += st.bad;
    }
  }
  return out;
}

void append_escaped(std::string& out, std::string_view raw, const EscapeForm& form) {
  constexpr const char* digits = "0123456789ABCDEF";
  out.reserve(out.size() + raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const char ch = raw[i];
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x80 && form.named.find(ch) != std::string_view::npos) {
      out.push_back('\\');
      out.push_back(letter(ch));
      ++i;
      continue;
    }
    if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(ch);
      ++i;
      continue;
    }
    const Utf8Step st = utf8_step(raw, i);
    if (st.length == 0 || (st.length == 1 && form.controls_as_bytes)) {
      // A byte outside UTF-8 too: a reader of another encoding could take 0x85 for a line
      // end, or 0x9b for the start of a control sequence.
      out.append("\\x");
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 15]);
      ++i;
      continue;
    }
    if (breaks_line(st.code_point) && (st.length == 1 || form.wide_breaks)) {
      append_code_point(out, st.code_point);
    } else {
      out.append(raw.substr(i, st.length));
    }
    i += st.length;
  }
}

}  // namespace tarvex::text
