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

bool cont(unsigned char c) { return c >= 0x80 && c <= 0xbf; }

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to the number of bytes
// that one replacement character stands for.
size_t sequence(const std::string& s, size_t i, size_t& bad) {
  auto at = [&](size_t k) -> int { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1; };
  int b0 = at(0);
  if (b0 < 0x80) return 1;
  int width = (b0 >= 0xc2 && b0 <= 0xdf) ? 2 : (b0 >= 0xe0 && b0 <= 0xef) ? 3 : (b0 >= 0xf0 && b0 <= 0xf4) ? 4 : 0;
  bad = 1;
  if (width == 0) return 0;
  int b1 = at(1);
  if (b1 < 0) return 0;
  bool ok1;
  if (width == 2) ok1 = cont(static_cast<unsigned char>(b1));
  else if (b0 == 0xe0) ok1 = b1 >= 0xa0 && b1 <= 0xbf;
  else if (b0 == 0xed) ok1 = b1 >= 0x80 && b1 <= 0x9f;
  else if (width == 3) ok1 = cont(static_cast<unsigned char>(b1));
  else if (b0 == 0xf0) ok1 = b1 >= 0x90 && b1 <= 0xbf;
  else if (b0 == 0xf4) ok1 = b1 >= 0x80 && b1 <= 0x8f;
  else ok1 = cont(static_cast<unsigned char>(b1));
  if (!ok1) return 0;
  if (width == 2) return 2;
  bad = 2;
  int b2 = at(2);
  if (b2 < 0 || !cont(static_cast<unsigned char>(b2))) return 0;
  if (width == 3) return 3;
  bad = 3;
  int b3 = at(3);
  if (b3 < 0 || !cont(static_cast<unsigned char>(b3))) return 0;
  return 4;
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

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & kHighBits) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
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
      return false;
    }
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}


std::string utf8_lossy(std::string s) {
  if (valid_utf8(s)) return s;
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    size_t bad = 1;
    size_t n = sequence(s, i, bad);
    if (n) {
      out.append(s, i, n);
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

}  // namespace tarvex::text
