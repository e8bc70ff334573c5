#pragma once

// Per-descriptor tables of the JSON codec: for every message type the fields in write
// order with their keys, kinds and presence, the member-name lookup, and the enumeration
// names. Built once per type, shared by all workers.

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/wire_format.hpp"

namespace tarvex::json::detail {

namespace pb = google::protobuf;

enum class Kind : std::uint8_t {
  String,
  Bytes,
  Bool,
  Int32,
  Int64,
  UInt32,
  UInt64,
  Float,
  Double,
  Enum,
  Timestamp,
  Any,
  Message,
};

enum class Shape : std::uint8_t {
  Plain,     // written always, null refused
  Optional,  // presence: written when present, null means absent
  Repeated,
  Map,
};

struct EnumTable {
  // name by number - min; nullptr where the number has no name
  std::vector<const std::string*> by_number;
  int min = 0;
  std::vector<std::string> quoted;  // "\"Name\"" by number - min
  std::vector<std::pair<std::string_view, int>> names;
  std::string list;     // ["A", "B"], refusals say "one of: " and this
  std::string choices;  // `A` or `B` / one of `A`, `B`, `C`

  const std::string* name(int v) const {
    const long long k = static_cast<long long>(v) - min;
    if (k < 0 || k >= static_cast<long long>(by_number.size())) return nullptr;
    return by_number[static_cast<std::size_t>(k)];
  }
  const std::string* quoted_name(int v) const {
    return name(v) ? &quoted[static_cast<std::size_t>(v - min)] : nullptr;
  }
  bool find(std::string_view s, int& v) const {
    for (const auto& [n, number] : names) {
      if (n == s) {
        v = number;
        return true;
      }
    }
    return false;
  }
};

struct MessageTable;

// How numbers of a kind travel in the serialized form.
enum class Encoding : std::uint8_t { Varint, ZigZag, Fixed32, Fixed64, Delimited };

using wire::kDelimited, wire::kFixed32, wire::kFixed64, wire::kVarint;

constexpr int wire_type_of(Encoding e) {
  switch (e) {
    case Encoding::Varint:
    case Encoding::ZigZag: return kVarint;
    case Encoding::Fixed32: return kFixed32;
    case Encoding::Fixed64: return kFixed64;
    case Encoding::Delimited: break;
  }
  return kDelimited;
}

// How one value of a field (or of a map entry's value) is written and read.
struct ValueType {
  Kind kind = Kind::String;
  Encoding encoding = Encoding::Delimited;
  const MessageTable* message = nullptr;  // Message, Any
  const EnumTable* enumeration = nullptr;
};

struct FieldInfo {
  const pb::FieldDescriptor* fd = nullptr;
  Shape shape = Shape::Plain;
  ValueType value;              // of the field, of a list element, of a map value
  const pb::FieldDescriptor* map_key = nullptr;
  const pb::FieldDescriptor* map_value = nullptr;
  int oneof = -1;               // position among the real oneofs
  int slot = 0;                 // repeated-key tracking
  std::string key;              // "jsonName"
  std::string prefix;           // ",\"jsonName\":"
  // The prefix again in a padded buffer, copied in one fixed-size move when short.
  static constexpr std::size_t kPad = 32;
  char padded[kPad] = {};
  std::uint8_t wire_types = 0;  // the wire types this field is read from, one bit each
  std::string absent;           // the JSON of a plain field, list or map that holds nothing
  // The whole member of such a field, prefix and value, in a padded buffer when short.
  char absent_member[kPad] = {};
  std::uint8_t absent_member_size = 0;  // 0: longer, or nothing to write
  std::string duplicate;        // "duplicate field `jsonName`"
};

struct MessageTable {
  const pb::Descriptor* descriptor = nullptr;
  std::string expecting;  // struct tarvex.user.v1.Tag
  // Write order: fields without a oneof by number, then the oneof members.
  std::vector<FieldInfo> fields;
  std::size_t plain_count = 0;
  std::vector<const pb::OneofDescriptor*> oneofs;
  // Field by number: directly for the usual small numbers, else by search.
  std::vector<std::int16_t> by_small_number;           // fields position + 1, 0 for none
  std::vector<std::pair<int, int>> by_large_number;    // (field number, fields position), sorted
  static constexpr int kSmallNumbers = 512;

  const FieldInfo* field_numbered(std::uint64_t number) const noexcept {
    if (number < by_small_number.size()) {
      const int at = by_small_number[number];
      return at == 0 ? nullptr : &fields[static_cast<std::size_t>(at - 1)];
    }
    auto it = std::lower_bound(by_large_number.begin(), by_large_number.end(), number,
                               [](const auto& e, std::uint64_t n) { return static_cast<std::uint64_t>(e.first) < n; });
    if (it == by_large_number.end() || static_cast<std::uint64_t>(it->first) != number) return nullptr;
    return &fields[static_cast<std::size_t>(it->second)];
  }
  int slots = 0;

  // Member names, both spellings, in an open-addressing table keyed by the first and
  // last eight bytes and the length, which settle most names without a memcmp.
  struct KeySlot {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    const char* text = nullptr;
    std::uint32_t size = 0;
    int field = -1;
  };
  std::vector<KeySlot> key_slots;
  unsigned key_shift = 64;

  static std::uint64_t head_of(const char* p, std::size_t n) noexcept {
    std::uint64_t v = 0;
    if (n >= 8) {
      std::memcpy(&v, p, 8);
    } else {
      for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    }
    return v;
  }
  static std::uint64_t tail_of(const char* p, std::size_t n) noexcept {
    std::uint64_t v = 0;
    if (n > 8) std::memcpy(&v, p + n - 8, 8);
    return v;
  }
  static std::uint64_t hash_of(std::uint64_t head, std::uint64_t tail, std::size_t n) noexcept {
    return (head ^ (tail * 0x9E3779B97F4A7C15ULL) ^ n) * 0xFF51AFD7ED558CCDULL;
  }

  void add_key(std::string_view text, int field) {
    const std::uint64_t head = head_of(text.data(), text.size());
    const std::uint64_t tail = tail_of(text.data(), text.size());
    const std::size_t mask = key_slots.size() - 1;
    std::size_t i = static_cast<std::size_t>(hash_of(head, tail, text.size()) >> key_shift);
    while (key_slots[i].field >= 0) i = (i + 1) & mask;
    key_slots[i] = {head, tail, text.data(), static_cast<std::uint32_t>(text.size()), field};
  }

  // As lookup(), trying first the few fields from `from` on: members mostly come in the
  // order in which they are written, and the fields lie close in memory.
  int lookup_after(std::string_view name, int from) const noexcept {
    constexpr int kAhead = 4;
    const int end = std::min(from + kAhead, static_cast<int>(fields.size()));
    for (int i = from; i < end; ++i) {
      const std::string& key = fields[static_cast<std::size_t>(i)].key;
      if (key.size() == name.size() && std::memcmp(key.data(), name.data(), name.size()) == 0) return i;
    }
    return lookup(name);
  }

  int lookup(std::string_view name) const noexcept {
    if (key_slots.empty()) return -1;
    const std::size_t n = name.size();
    const std::uint64_t head = head_of(name.data(), n);
    const std::uint64_t tail = tail_of(name.data(), n);
    const std::size_t mask = key_slots.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash_of(head, tail, n) >> key_shift);; i = (i + 1) & mask) {
      const KeySlot& k = key_slots[i];
      if (k.field < 0) return -1;
      if (k.size == n && k.head == head && k.tail == tail &&
          (n <= 16 || std::memcmp(k.text + 8, name.data() + 8, n - 16) == 0)) {
        return k.field;
      }
    }
  }
};

Encoding encoding_of(pb::FieldDescriptor::Type type);

// The table of a message type; the first call for a type builds it.
const MessageTable& table_for(const pb::Descriptor* d);

}  // namespace tarvex::json::detail
