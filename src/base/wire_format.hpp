#pragma once
// Reading the protobuf wire format: varints, tags, lengths and the values they delimit,
// fixed-width numbers. The limits are libprotobuf's own, so that bytes read here are
// bytes it reads too.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tarvex::wire {

// Fixed-width numbers are copied as they stand.
static_assert(std::endian::native == std::endian::little);

enum WireType : int { kVarint = 0, kFixed64 = 1, kDelimited = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// Why a value could not be read over.
enum class Fault : std::uint8_t { None, Varint, Underflow, Group, WireType };

struct Reader {
  const unsigned char* p;
  const unsigned char* end;

  static Reader of(std::string_view bytes) noexcept {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    return {b, b + bytes.size()};
  }

  bool done() const noexcept { return p >= end; }
  std::size_t left() const noexcept { return static_cast<std::size_t>(end - p); }

  bool varint(std::uint64_t& v, int max_bytes = 10) noexcept {
    if (p != end && *p < 0x80) {
      v = *p++;
      return true;
    }
    v = 0;
    for (int shift = 0; shift < 7 * max_bytes; shift += 7) {
      if (p == end) return false;
      const unsigned char b = *p++;
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) return true;
    }
    return false;
  }
  // libprotobuf reads a tag, and a length, in at most five bytes, and no length of 2 GiB
  // less its 16 bytes of slop or more; it refuses the longer forms, so this does too.
  bool tag(std::uint64_t& v) noexcept { return varint(v, 5); }
  bool size(std::uint64_t& v) noexcept { return varint(v, 5) && v <= 0x7FFFFFEF; }

  // The next n bytes.
  bool take(std::uint64_t n, std::string_view& v) noexcept {
    if (n > left()) return false;
    v = std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    p += n;
    return true;
  }
  // A little-endian number of n (4 or 8) bytes.
  bool fixed(std::size_t n, std::uint64_t& v) noexcept {
    if (left() < n) return false;
    v = 0;
    std::memcpy(&v, p, n);
    p += n;
    return true;
  }
  // A length and the bytes it counts.
  bool delimited(std::string_view& v) noexcept {
    std::uint64_t n;
    return size(n) && take(n, v);
  }

  // Over one value of wire type w, its tag read; groups are for the caller, which knows
  // how deep it may go.
  Fault skip(int w) noexcept {
    std::uint64_t v;
    std::string_view d;
    switch (w) {
      case kVarint: return varint(v) ? Fault::None : Fault::Varint;
      case kFixed64: return fixed(8, v) ? Fault::None : Fault::Underflow;
      case kFixed32: return fixed(4, v) ? Fault::None : Fault::Underflow;
      case kDelimited:
        if (!size(v)) return Fault::Varint;
        return take(v, d) ? Fault::None : Fault::Underflow;
      case kStartGroup:
      case kEndGroup: return Fault::Group;
      default: return Fault::WireType;
    }
  }

  // The next tag without taking it; 0 when there is none.
  std::uint64_t peek_tag() const noexcept {
    Reader copy = *this;
    std::uint64_t t = 0;
    return copy.tag(t) ? t : 0;
  }
};

}  // namespace tarvex::wire
