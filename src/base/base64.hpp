#pragma once
// The one base64 codec. Its callers differ in alphabet, in padding and in which refusal
// they name first; each passes those as its Form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::base64 {

struct Alphabet {
  char symbol[64];
  std::int8_t value[256];  // -1 for a byte that is no symbol
  constexpr Alphabet(char c62, char c63) : symbol{}, value{} {
    for (auto& v : value) v = -1;
    for (int i = 0; i < 64; ++i) {
      const char c = i < 26 ? static_cast<char>('A' + i)
                     : i < 52 ? static_cast<char>('a' + i - 26)
                     : i < 62 ? static_cast<char>('0' + i - 52)
                     : i == 62 ? c62 : c63;
      symbol[i] = c;
      value[static_cast<unsigned char>(c)] = static_cast<std::int8_t>(i);
    }
  }
};
inline constexpr Alphabet kStandard('+', '/');
inline constexpr Alphabet kUrl('-', '_');

struct Form {
  const Alphabet& alphabet;
  // Writing: "=" up to a whole group of four. Reading: "=" taken where it can stand but
  // never required; without padding "=" is a byte like any other that is no symbol.
  bool padding;
  // Which refusal a text of impossible length (one symbol past a whole group) gets: the
  // first byte that is no symbol (true), or the length, unless its last byte is no symbol
  // (false). Both are in texts that clients already read.
  bool bytes_before_length;
};

std::size_t encoded_size(std::size_t bytes, bool padding);
// Writes encoded_size() bytes at `out`; returns their end.
char* encode(std::string_view bytes, const Form& form, char* out);
std::string encode(std::string_view bytes, const Form& form);

struct Failure {
  enum class What { InvalidByte, InvalidLastSymbol, InvalidLength } what;
  std::size_t offset = 0;
  unsigned char byte = 0;

  // "Invalid byte 33, offset 4.", "Invalid last symbol 82, offset 1.", "Encoded text
  // cannot have a 6-bit remainder."
  std::string text() const;
};

// `out` gets the bytes. Bits beyond the last whole byte must be zero, so that one text
// means one value. Bad bytes are named in the order a chunked decoder meets them: every
// chunk of eight but the last, then the last chunk.
std::optional<Failure> decode(std::string_view in, const Form& form, std::string& out);

}  // namespace tarvex::base64
