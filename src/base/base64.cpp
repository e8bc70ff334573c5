/*
 * Encodes and decodes base64 under the alphabet and padding that a Form names. Encoding turns each
 * group of three bytes into four symbols. A tail of one or two bytes becomes two or three symbols,
 * padded with "=" when the Form asks. Decoding checks the length, reads every chunk of eight but
 * the last in groups of four, then gathers the last chunk into one 64-bit word.
 */
#include "base/base64.hpp"

namespace tarvex::base64 {

std::size_t encoded_size(std::size_t bytes, bool padding) {
  if (padding) return (bytes + 2) / 3 * 4;
  // Five bytes come to 4 symbols for the triple plus 2+1 for the rest, 7 in all; padded, (5+2)/3*4
  // gives 8.
  return bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1);
}

char* encode(std::string_view bytes, const Form& form, char* q) {
  const char* a = form.alphabet.symbol;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    *q++ = a[v >> 18];
    *q++ = a[(v >> 12) & 0x3F];
    *q++ = a[(v >> 6) & 0x3F];
    *q++ = a[v & 0x3F];
  }
  if (i < n) {
    // A missing second byte counts as zero, so the second symbol carries only the first byte's low
    // bits.
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (i + 1 < n ? std::uint32_t{p[i + 1]} << 8 : 0);
    *q++ = a[v >> 18];
    *q++ = a[(v >> 12) & 0x3F];
    if (i + 1 < n) {
      *q++ = a[(v >> 6) & 0x3F];
    } else if (form.padding) {
      *q++ = '=';
    }
    if (form.padding) *q++ = '=';
  }
  return q;
}

std::string encode(std::string_view bytes, const Form& form) {
  std::string out(encoded_size(bytes.size(), form.padding), '\0');
  encode(bytes, form, out.data());
  return out;
}

std::string Failure::text() const {
  switch (what) {
    case What::InvalidByte:
      return "Invalid byte " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
    case What::InvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
    case What::InvalidLength:
      break;
  }
  // InvalidLength leaves the switch and takes this text.
  return "Encoded text cannot have a 6-bit remainder.";
}

std::optional<Failure> decode(std::string_view in, const Form& form, std::string& out) {
  using W = Failure::What;
  const std::int8_t* value = form.alphabet.value;
  const auto pad = [&](unsigned char b) { return form.padding && b == '='; };
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  // One symbol past a group holds six bits, less than a byte.
  if (n % 8 == 1 || n % 8 == 5) {
    if (form.bytes_before_length) {
      for (std::size_t i = 0; i < n; ++i)
        if (!pad(p[i]) && value[p[i]] < 0) return Failure{W::InvalidByte, i, p[i]};
    } else {
      const unsigned char last = p[n - 1];
      if (!pad(last) && value[last] < 0) return Failure{W::InvalidByte, n - 1, last};
    }
    return Failure{W::InvalidLength};
  }
  out.clear();
  out.reserve(n / 4 * 3 + 3);
  // All chunks of eight but the last: n of 20 gives 16, leaving 4, and n of 16 gives 8, so the
  // tail is empty only when n is.
  const std::size_t body = n == 0 ? 0 : (n + 7) / 8 * 8 - 8;
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int m = value[p[i + k]];
      if (m < 0) return Failure{W::InvalidByte, i + k, p[i + k]};
      v = (v << 6) | static_cast<std::uint32_t>(m);
    }
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
  }
  std::uint64_t bits = 0;
  std::size_t morsels = 0, padding = 0, first_padding = 0;
  unsigned char last_symbol = 0;
  for (std::size_t i = 0; body + i < n; ++i) {
    const unsigned char b = p[body + i];
    if (pad(b)) {
      // "=" may stand only third or fourth in a group; once padding has begun, a refusal names the
      // first "=".
      if (i % 4 < 2) return Failure{W::InvalidByte, body + (padding > 0 ? first_padding : i), b};
      if (padding == 0) first_padding = i;
      ++padding;
      continue;
    }
    if (padding > 0) return Failure{W::InvalidByte, body + first_padding, '='};
    last_symbol = b;
    const int m = value[b];
    if (m < 0) return Failure{W::InvalidByte, body + i, b};
    bits |= static_cast<std::uint64_t>(m) << (64 - (morsels + 1) * 6);
    ++morsels;
  }
  // Whole bytes for a count of symbols: two give 8 bits, three 16, four 24.
  static constexpr int kReady[9] = {0, 0, 8, 16, 24, 0, 32, 40, 48};
  const int ready = kReady[morsels];
  const std::uint64_t mask = ready == 0 ? ~std::uint64_t{0} : ~std::uint64_t{0} >> ready;
  // Leftover bits must be zero: "QQ" gives the byte 65, but "QR" sets a bit past it and is refused
  // at its last symbol.
  if ((bits & mask) != 0) return Failure{W::InvalidLastSymbol, body + morsels - 1, last_symbol};
  for (int k = 0; k < ready / 8; ++k) out.push_back(static_cast<char>(bits >> (56 - 8 * k)));
  return std::nullopt;
}

}  // namespace tarvex::base64
