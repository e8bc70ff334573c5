#include "backend/wire.hpp"

#include "base/text.hpp"
#include "base/wire_format.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarvex::backend {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

constexpr int kMaxDepth = 100;

using wire::kEndGroup, wire::kFixed32, wire::kFixed64, wire::kStartGroup, wire::kVarint;
constexpr int kLen = wire::kDelimited;

const char* wire_name(int w) {
  switch (w) {
    case kVarint: return "Varint";
    case kFixed64: return "SixtyFourBit";
    case kLen: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    case kFixed32: return "ThirtyTwoBit";
  }
  return "Unknown";
}

int expected_wire(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64: return kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32: return kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return kLen;
    case FieldDescriptor::TYPE_GROUP: return kStartGroup;
    default: return kVarint;
  }
}

// --- what the check needs of each message type, looked up once --------------------------

// The range of varint values that libprotobuf writes for a field's type.
enum class Range : uint8_t { Any, Int32, UInt32, Bool };

struct MessageInfo;

struct FieldInfo {
  const FieldDescriptor* fd = nullptr;
  const MessageInfo* message = nullptr;  // the type of a message field (a map's entry type)
  uint8_t want = kVarint;                // the wire type of one value
  Range range = Range::Any;
  bool packable = false;  // repeated numbers, which may also come packed
  bool packed = false;    // and which libprotobuf writes packed
  bool repeated = false;
  bool implicit = false;  // singular without presence: written only when not the default
  bool is_map = false;
  bool is_string = false;
  int oneof = -1;  // the index of its real oneof
  uint32_t place = 0;  // where a writer puts it: its number, or its oneof's lowest member number
};

struct MessageInfo {
  const Descriptor* d = nullptr;
  std::vector<FieldInfo> fields;     // by the descriptor's index
  std::vector<int16_t> by_number;    // index + 1 for numbers below kSmallNumbers, 0 for none
  int key_wire = kLen;               // of the key, when the type is a map entry
  bool scattered = false;            // a oneof's members lie on both sides of another field
  bool holds_scattered = false;      // it, or a message type it holds at any depth, is scattered
  bool settled = false;              // holds_scattered is known
  static constexpr uint64_t kSmallNumbers = 512;

  const FieldInfo* find(uint64_t number) const {
    if (number < by_number.size()) {
      const int i = by_number[number];
      return i == 0 ? nullptr : &fields[static_cast<size_t>(i - 1)];
    }
    if (number < kSmallNumbers) return nullptr;
    const FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(number));
    return f ? &fields[static_cast<size_t>(f->index())] : nullptr;
  }
};

class Registry {
 public:
  const MessageInfo& get(const Descriptor* d) {
    std::lock_guard lock(mu_);
    const MessageInfo& m = build(d);
    // Only types built just now are unsettled, and they reach no other kind.
    for (auto& [type, info] : infos_) {
      if (info->settled) continue;
      std::unordered_set<const MessageInfo*> seen;
      info->holds_scattered = reaches_scattered(*info, seen);
      info->settled = true;
    }
    return m;
  }

 private:
  static bool reaches_scattered(const MessageInfo& m, std::unordered_set<const MessageInfo*>& seen) {
    if (!seen.insert(&m).second) return false;
    if (m.scattered) return true;
    for (const FieldInfo& f : m.fields)
      if (f.message && reaches_scattered(*f.message, seen)) return true;
    return false;
  }

  const MessageInfo& build(const Descriptor* d) {
    auto& slot = infos_[d];
    if (slot) return *slot;  // built, or being built further up (a recursive type)
    slot = std::make_unique<MessageInfo>();
    MessageInfo& m = *slot;
    m.d = d;
    if (d->map_key() != nullptr) m.key_wire = expected_wire(d->map_key());
    m.fields.resize(static_cast<size_t>(d->field_count()));
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      FieldInfo& info = m.fields[static_cast<size_t>(i)];
      info.fd = f;
      info.want = static_cast<uint8_t>(expected_wire(f));
      switch (f->type()) {
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_ENUM: info.range = Range::Int32; break;
        case FieldDescriptor::TYPE_UINT32:
        case FieldDescriptor::TYPE_SINT32: info.range = Range::UInt32; break;
        case FieldDescriptor::TYPE_BOOL: info.range = Range::Bool; break;
        default: break;
      }
      info.repeated = f->is_repeated();
      info.packable = f->is_repeated() && f->is_packable();
      info.packed = info.packable && f->is_packed();
      info.implicit = !f->is_repeated() && !f->has_presence();
      info.is_map = f->is_map();
      info.is_string = f->type() == FieldDescriptor::TYPE_STRING;
      if (const auto* o = f->real_containing_oneof()) info.oneof = o->index();
      if (f->type() == FieldDescriptor::TYPE_MESSAGE) info.message = &build(f->message_type());
      const auto number = static_cast<uint64_t>(f->number());
      if (number < MessageInfo::kSmallNumbers) {
        if (m.by_number.size() <= number) m.by_number.resize(number + 1, 0);
        m.by_number[number] = static_cast<int16_t>(i + 1);
      }
      info.place = static_cast<uint32_t>(f->number());
    }
    for (int k = 0; k < d->real_oneof_decl_count(); ++k) {
      const auto* o = d->oneof_decl(k);
      int lowest = o->field(0)->number(), highest = lowest;
      for (int j = 1; j < o->field_count(); ++j) {
        lowest = std::min(lowest, o->field(j)->number());
        highest = std::max(highest, o->field(j)->number());
      }
      for (int j = 0; j < o->field_count(); ++j) m.fields[static_cast<size_t>(o->field(j)->index())].place = static_cast<uint32_t>(lowest);
      for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        if (f->real_containing_oneof() != o && f->number() > lowest && f->number() < highest) m.scattered = true;
      }
    }
    return m;
  }

  std::mutex mu_;
  std::unordered_map<const Descriptor*, std::unique_ptr<MessageInfo>> infos_;
};

const MessageInfo& info_for(const Descriptor* d) {
  static Registry registry;
  thread_local const Descriptor* last = nullptr;
  thread_local const MessageInfo* last_info = nullptr;
  if (d == last) return *last_info;
  thread_local std::unordered_map<const Descriptor*, const MessageInfo*> local;
  const MessageInfo*& found = local[d];
  if (found == nullptr) found = &registry.get(d);
  last = d;
  last_info = found;
  return *found;
}

// --- reading ------------------------------------------------------------------------------

using Reader = wire::Reader;

struct Failure {
  std::vector<std::string> pairs;  // innermost first
  std::string cause;
};

// Whether the bytes are exactly what libprotobuf writes for the message they decode to,
// but for map entries, which may come in any order and leave out a key or value at its
// default: fields in number order, a singular field once, a list in one run (numbers
// packed when the field is packed, in one non-empty block), no value of a field without
// presence at its default, no unknown field, varints in their shortest form and in the
// range of their type, map keys distinct. Then the JSON writer can walk the bytes as they
// are. nullptr where nobody asks.
struct Canonical {
  bool* ok;
  bool wanted() const { return ok != nullptr && *ok; }
  void no() const {
    if (ok) *ok = false;
  }
};

// A varint that ends at p and began at start is as short as it can be.
bool shortest(const unsigned char* start, const unsigned char* p) {
  const long n = p - start;
  return n == 1 || (p[-1] != 0 && (n < 10 || p[-1] == 1));
}

bool in_range(Range range, uint64_t v) {
  switch (range) {
    case Range::Int32: return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))) == v;
    case Range::UInt32: return v <= 0xFFFFFFFFu;
    case Range::Bool: return v <= 1;
    case Range::Any: break;
  }
  return true;
}

// The keys of one map's entries, to tell whether one comes twice.
class MapKeys {
 public:
  bool add(std::string_view key) {
    if (n_ <= kInline) {
      for (size_t i = 0; i < n_; ++i)
        if (inline_[i] == key) return false;
      if (n_ < kInline) {
        inline_[n_++] = key;
        return true;
      }
      set_.insert(inline_.begin(), inline_.end());
      n_ = kInline + 1;
    }
    return set_.insert(key).second;
  }
  void clear() {
    n_ = 0;
    set_.clear();
  }

 private:
  static constexpr size_t kInline = 16;
  std::array<std::string_view, kInline> inline_;
  size_t n_ = 0;
  std::unordered_set<std::string_view> set_;
};

// Field number 0 and numbers past 2^29 - 1 are no field at all, inside a group as well.
bool valid_number(uint64_t number, Failure& fail) {
  if (number != 0 && number <= 536870911) return true;
  fail.cause = "invalid tag value: " + std::to_string(number);
  return false;
}

// Skips one value of wire type `w` whose tag was already read; groups nest.
bool skip(Reader& r, int w, uint32_t number, Failure& fail, int depth) {
  switch (r.skip(w)) {
    case wire::Fault::None: return true;
    case wire::Fault::Varint: return fail.cause = "invalid varint", false;
    case wire::Fault::Underflow: return fail.cause = "buffer underflow", false;
    case wire::Fault::WireType: break;
    case wire::Fault::Group:
      if (w == kEndGroup) return fail.cause = "unexpected end group tag", false;
      if (depth >= kMaxDepth) return fail.cause = "recursion limit reached", false;
      for (;;) {
        uint64_t tag;
        if (!r.tag(tag)) return fail.cause = "unexpected end of group", false;
        int inner = static_cast<int>(tag & 7);
        if (!valid_number(tag >> 3, fail)) return false;
        uint32_t n = static_cast<uint32_t>(tag >> 3);
        if (inner == kEndGroup) {
          if (n != number) return fail.cause = "unexpected end group tag", false;
          return true;
        }
        if (inner > 5) return fail.cause = "invalid wire type value: " + std::to_string(inner), false;
        if (!skip(r, inner, n, fail, depth + 1)) return false;
      }
  }
  fail.cause = "invalid wire type value: " + std::to_string(w);
  return false;
}

bool check_message(Reader r, const MessageInfo& m, Failure& fail, int depth, const Canonical& canon,
                   std::string_view* entry_key = nullptr);

std::string pair_name(const Descriptor* d, const FieldDescriptor* f) {
  std::string s(d->name());
  s.push_back('.');
  // A oneof member reports the oneof it belongs to.
  const auto* oneof = f->real_containing_oneof();
  s.append(oneof ? oneof->name() : f->name());
  return s;
}

bool check_packed(Reader r, const FieldInfo& f, Failure& fail, const Canonical& canon) {
  const int w = f.want;
  while (r.p < r.end) {
    uint64_t v;
    if (w == kVarint) {
      const unsigned char* start = r.p;
      if (!r.varint(v)) return fail.cause = "invalid varint", false;
      if (canon.wanted() && !(shortest(start, r.p) && in_range(f.range, v))) canon.no();
    } else if (!r.fixed(w == kFixed64 ? 8 : 4, v)) {
      return fail.cause = "buffer underflow", false;
    }
  }
  return true;
}

// `in_entry`: the key or value of a map entry, written by libprotobuf also at its default.
bool check_field(Reader& r, const FieldInfo& f, int w, Failure& fail, int depth, const Canonical& canon,
                 bool in_entry, std::string_view* value = nullptr) {
  const int want = f.want;
  if (w != want && !(f.packable && w == kLen)) {
    fail.cause = std::string("invalid wire type: ") + wire_name(w) + " (expected " + wire_name(want) + ")";
    return false;
  }
  // A value of a field without presence is written only when it is not the default.
  const bool implicit = canon.wanted() && !in_entry && f.implicit;
  if (canon.wanted() && f.packable && (w == kLen) != f.packed) canon.no();
  const unsigned char* start = r.p;
  if (w == kVarint) {
    uint64_t v;
    if (!r.varint(v)) return fail.cause = "invalid varint", false;
    if (canon.wanted() && (!shortest(start, r.p) || !in_range(f.range, v) || (implicit && v == 0))) canon.no();
    if (value) *value = {reinterpret_cast<const char*>(start), static_cast<size_t>(r.p - start)};
    return true;
  }
  if (w != kLen) {
    if (!skip(r, w, static_cast<uint32_t>(f.fd->number()), fail, depth)) return false;
    if (implicit && std::all_of(start, r.p, [](unsigned char b) { return b == 0; })) canon.no();
    if (value) *value = {reinterpret_cast<const char*>(start), static_cast<size_t>(r.p - start)};
    return true;
  }
  uint64_t len;
  if (!r.size(len)) return fail.cause = "invalid varint", false;
  if (len > r.left()) return fail.cause = "buffer underflow", false;
  if (canon.wanted() && (!shortest(start, r.p) || (len == 0 && (implicit || (f.packable && want != kLen))))) canon.no();
  Reader sub{r.p, r.p + len};
  r.p += len;
  if (value) *value = {reinterpret_cast<const char*>(sub.p), static_cast<size_t>(len)};
  if (f.packable && want != kLen) return check_packed(sub, f, fail, canon);
  if (f.is_string) {
    if (!text::valid_utf8({reinterpret_cast<const char*>(sub.p), static_cast<size_t>(len)})) {
      fail.cause = "invalid string value: data is not UTF-8 encoded";
      return false;
    }
    return true;
  }
  if (f.message) {
    if (depth + 1 >= kMaxDepth) return fail.cause = "recursion limit reached", false;
    std::string_view key;
    if (!check_message(sub, *f.message, fail, depth + 1, canon, f.is_map ? &key : nullptr)) return false;
    if (value && f.is_map) *value = key;
  }
  return true;
}

// `entry_key`: the message is a map entry; receives its key as it stands on the wire.
bool check_message(Reader r, const MessageInfo& m, Failure& fail, int depth, const Canonical& canon,
                   std::string_view* entry_key) {
  uint64_t last = 0;            // the number of the field before
  uint64_t oneofs = 0;          // the oneofs that have a member, one bit each
  std::optional<MapKeys> keys;  // of the map whose entries come now
  if (entry_key) *entry_key = {};
  bool keyed = false;
  while (r.p < r.end) {
    const unsigned char* start = r.p;
    uint64_t tag;
    if (!r.tag(tag)) return fail.cause = "invalid varint", false;
    int w = static_cast<int>(tag & 7);
    uint64_t number = tag >> 3;
    if (!valid_number(number, fail)) return false;
    if (w > 5) return fail.cause = "invalid wire type value: " + std::to_string(w), false;
    const FieldInfo* f = m.find(number);
    if (!f) {
      canon.no();
      if (!skip(r, w, static_cast<uint32_t>(number), fail, depth)) return false;
      continue;
    }
    const bool again = number == last;
    if (canon.wanted()) {
      if (!shortest(start, r.p) || number < last || (again && !(f->repeated && !f->packed))) canon.no();
      if (f->oneof >= 0 && !again) {
        const int i = f->oneof;
        if (i >= 64 || (oneofs >> i & 1)) canon.no();
        if (i < 64) oneofs |= uint64_t{1} << i;
      }
    }
    last = number;
    const bool track_key = canon.wanted() && (f->is_map || (entry_key && number == 1));
    std::string_view value;
    if (!check_field(r, *f, w, fail, depth, canon, entry_key != nullptr, track_key ? &value : nullptr)) {
      fail.pairs.push_back(pair_name(m.d, f->fd));
      return false;
    }
    if (!canon.wanted()) continue;
    if (entry_key && number == 1) {
      *entry_key = value;
      keyed = true;
    } else if (f->is_map) {
      if (!again || !keys) {
        if (!keys) keys.emplace();
        keys->clear();
      }
      if (!keys->add(value)) canon.no();
    }
  }
  // A key left out is the default, compared in the form it has when it is sent.
  if (entry_key && !keyed) {
    static constexpr char kZeros[8] = {};
    switch (m.key_wire) {
      case kVarint: *entry_key = {kZeros, 1}; break;
      case kFixed32: *entry_key = {kZeros, 4}; break;
      case kFixed64: *entry_key = {kZeros, 8}; break;
      default: break;
    }
  }
  return true;
}

// --- writing ------------------------------------------------------------------------------

struct Record {
  const unsigned char* start;
  size_t size;
  uint32_t place;
};

// Reorders [p, end), well-formed bytes of `m` in libprotobuf's order, into the order of the
// places; message values are reordered within first, which keeps every length.
void place_fields(unsigned char* p, unsigned char* end, const MessageInfo& m, std::string& scratch, int depth) {
  if (depth >= kMaxDepth) return;
  std::vector<Record> records;
  Failure ignored;
  Reader r{p, end};
  while (r.p < r.end) {
    const unsigned char* start = r.p;
    uint64_t tag;
    if (!r.tag(tag)) return;
    const int w = static_cast<int>(tag & 7);
    const FieldInfo* f = m.find(tag >> 3);
    if (w == kLen) {
      std::string_view value;
      if (!r.delimited(value)) return;
      if (f && f->message && f->message->holds_scattered) {
        auto* body = p + (reinterpret_cast<const unsigned char*>(value.data()) - p);
        place_fields(body, body + value.size(), *f->message, scratch, depth + 1);
      }
    } else if (!skip(r, w, static_cast<uint32_t>(tag >> 3), ignored, depth)) {
      return;
    }
    // Unknown fields stay last, where libprotobuf puts them.
    if (m.scattered) records.push_back({start, static_cast<size_t>(r.p - start), f ? f->place : UINT32_MAX});
  }
  if (!m.scattered) return;
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.place < b.place; });
  scratch.clear();
  for (const Record& rec : records) scratch.append(reinterpret_cast<const char*>(rec.start), rec.size);
  std::copy(scratch.begin(), scratch.end(), p);
}

}  // namespace

void place_oneofs(std::span<char> bytes, const Descriptor* type) {
  const MessageInfo& m = info_for(type);
  if (!m.holds_scattered) return;
  auto* p = reinterpret_cast<unsigned char*>(bytes.data());
  std::string scratch;
  place_fields(p, p + bytes.size(), m, scratch, 0);
}

std::optional<std::string> check_wire(std::string_view bytes, const Descriptor* type, bool* canonical) {
  Failure fail;
  Reader r = Reader::of(bytes);
  if (canonical) *canonical = true;
  if (check_message(r, info_for(type), fail, 0, Canonical{canonical})) return std::nullopt;
  if (canonical) *canonical = false;
  std::string out;
  for (auto& p : fail.pairs) {
    out.append(p);
    out.append(": ");
  }
  out.append(fail.cause);
  return out;
}

bool next_value(std::string_view bytes, uint32_t number, size_t& at, std::string_view& value) {
  const auto* base = reinterpret_cast<const unsigned char*>(bytes.data());
  Reader r{base + std::min(at, bytes.size()), base + bytes.size()};
  Failure ignored;
  while (r.p < r.end) {
    uint64_t tag;
    if (!r.tag(tag)) break;
    const int w = static_cast<int>(tag & 7);
    if ((tag >> 3) == number && w == kLen) {
      if (!r.delimited(value)) break;
      at = static_cast<size_t>(r.p - base);
      return true;
    }
    if (!skip(r, w, static_cast<uint32_t>(tag >> 3), ignored, 0)) break;
  }
  at = bytes.size();
  return false;
}

}  // namespace tarvex::backend
