/*
 * Converts protobuf messages to JSON text and back, driven by per-type tables (MessageTable,
 * FieldInfo, ValueType, EnumTable). The Writer never touches reflection: it walks a message's
 * serialized bytes record by record. It writes plain fields in table order, fills each skipped
 * field with its absent form, and writes oneof members last. The Reader pulls tokens from a
 * Tokenizer and sets fields through protobuf reflection, marking each field's slot in a bitset so
 * that a repeated member is refused. Errors are recorded in the tokenizer; an error left unplaced
 * is placed once the enclosing array or object has been skipped to its end. On failure the public
 * entry points clear the message, or truncate the output back to where it began.
 */
#include "json/codec.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "json/out.hpp"
#include "json/scalars.hpp"
#include "json/tables.hpp"

namespace tarvex::json {

namespace pb = google::protobuf;

namespace {

using namespace detail;

// Error text given when a number field receives something that is neither a numeric string nor a
// number in range, for example `true` or an array.
constexpr std::string_view kNoVariantMatched =
    "data did not match any variant of untagged enum Content";


// --- Timestamp access -----------------------------------------------------------------

void set_timestamp(pb::Message& m, std::int64_t seconds, std::int32_t nanos) {
  // The generated Timestamp class is set directly. Any other message falls back to reflection on
  // field numbers 1 and 2, which assumes its descriptor declares them as int64 and int32.
  if (auto* ts = dynamic_cast<pb::Timestamp*>(&m)) {
    ts->set_seconds(seconds);
    ts->set_nanos(nanos);
    return;
  }
  const pb::Reflection* r = m.GetReflection();
  r->SetInt64(&m, m.GetDescriptor()->FindFieldByNumber(1), seconds);
  r->SetInt32(&m, m.GetDescriptor()->FindFieldByNumber(2), nanos);
}

// ======================================================================================
// Writer: walks the message's serialized form, which holds exactly the fields that carry
// something, in field-number order; what it lacks is written from the tables.
// ======================================================================================

using WireReader = wire::Reader;

// One value as it stood in the serialized form.
struct WireValue {
  // Fixed32 values occupy the low 32 bits; a ZigZag value is kept still encoded, and signed_of
  // decodes it.
  std::uint64_t number;   // varint and fixed encodings
  // A view into the serialized bytes being walked, so it lives only as long as those bytes.
  std::string_view bytes;  // delimited encoding
};

// Reads one value in the given encoding without interpreting it. ZigZag is read as a plain varint
// here. False means the reader ran out or found a malformed value.
inline bool read_value(WireReader& w, Encoding e, WireValue& v) {
  switch (e) {
    case Encoding::Varint:
    case Encoding::ZigZag: return w.varint(v.number);
    case Encoding::Fixed32: return w.fixed(4, v.number);
    case Encoding::Fixed64: return w.fixed(8, v.number);
    case Encoding::Delimited: return w.delimited(v.bytes);
  }
  // Reached only for an encoding outside the switch, which then counts as malformed.
  return false;
}

// Turns a raw wire number into a signed value. For ZigZag, ~(n & 1) + 1 is 0 when n is even and
// all ones when n is odd: n = 3 gives 1 ^ all-ones, which is -2. Fixed32 is sign-extended from 32
// bits, so 0xFFFFFFFE gives -2. Anything else is reinterpreted as 64-bit two's complement.
std::int64_t signed_of(const ValueType& t, std::uint64_t n) {
  if (t.encoding == Encoding::ZigZag) return static_cast<std::int64_t>((n >> 1) ^ (~(n & 1) + 1));
  if (t.encoding == Encoding::Fixed32) return static_cast<std::int32_t>(static_cast<std::uint32_t>(n));
  return static_cast<std::int64_t>(n);
}

// Writes one message's JSON into Out while walking its serialized form. Each method returns false
// on failure, with the reason kept in error_text_ for take_error.
class Writer {
 public:
  // Strings that end at least 16 bytes before `readable_end` are copied in whole blocks.
  Writer(detail::Out& out, const char* readable_end) : out_(out), readable_end_(readable_end) {}
  // Moves the text out, so a second call returns an empty string.
  std::string take_error() { return std::move(error_text_); }

  bool message(std::string_view bytes, const MessageTable& t);

 private:
  bool value(const ValueType& t, const WireValue& v);
  bool field(WireReader& w, const FieldInfo& f, int wire_type, std::uint64_t tag);
  bool list(WireReader& w, const FieldInfo& f, int wire_type, std::uint64_t tag);
  bool map(WireReader& w, const FieldInfo& f, std::uint64_t tag);
  bool timestamp(std::string_view bytes);
  bool any(std::string_view bytes);
  // Writes a field that has no record in the serialized form. Optional fields are left out
  // entirely. A precomputed member text is copied as one kPad-byte block, and only its true size
  // is committed. Otherwise the key is followed by the absent text; an empty absent text means no
  // default can be written, which gives the same error as an enum without a name for 0.
  bool absent(const FieldInfo& f) {
    if (f.shape == Shape::Optional) return true;
    if (f.absent_member_size != 0) {
      char* q = out_.room(FieldInfo::kPad);
      std::memcpy(q, f.absent_member, FieldInfo::kPad);
      out_.commit(q + f.absent_member_size);
      return true;
    }
    key(f);
    if (f.absent.empty()) return fail("Invalid variant 0");
    out_.put(f.absent);
    return true;
  }
  // ",\"key\":"
  void key(const FieldInfo& f) {
    // A prefix longer than kPad is written normally. A shorter one is copied as a full kPad-byte
    // padded block, and the bytes past the prefix are overwritten by whatever comes next.
    if (f.prefix.size() > FieldInfo::kPad) return out_.put(f.prefix);
    char* q = out_.room(FieldInfo::kPad);
    std::memcpy(q, f.padded, FieldInfo::kPad);
    out_.commit(q + f.prefix.size());
  }
  // Elements are written after a comma each; the first comma becomes the bracket.
  void close_list(std::size_t start, char open, char close) {
    // Nothing was written since start, so the result is the empty pair, such as "[]". Otherwise
    // the leading comma at start becomes the bracket: ",1,2" turns into "[1,2]".
    if (out_.size() == start) {
      out_.put(open);
    } else {
      out_.at(start) = open;
    }
    out_.put(close);
  }
  // Chooses the block-copy path only when at least 16 readable bytes follow the string's end,
  // because the whole 16-byte blocks can extend past it. The end <= readable check comes first so
  // the subtraction cannot wrap.
  void text(std::string_view s) {
    const auto end = reinterpret_cast<std::uintptr_t>(s.data() + s.size());
    const auto readable = reinterpret_cast<std::uintptr_t>(readable_end_);
    if (end <= readable && readable - end >= 16) {
      detail::put_padded_string(out_, s);
    } else {
      detail::put_string(out_, s);
    }
  }
  // Always returns false, so a caller can write `return fail(...)`.
  bool fail(std::string text) {
    error_text_ = std::move(text);
    return false;
  }
  bool malformed() { return fail("failed to read the serialized message"); }

  detail::Out& out_;
  // The end of the memory that may be read around the serialized bytes; it decides which path
  // text() takes.
  const char* readable_end_;
  std::string error_text_;
};

// Every member is written with its leading comma; the first comma then becomes the
// opening brace.
bool Writer::message(std::string_view bytes, const MessageTable& t) {
  // The oneof members found are kept as the field and its value, and are written after all plain
  // fields. Inline storage covers up to four oneofs; more than that moves to the two vectors.
  WireReader w = WireReader::of(bytes);
  constexpr std::size_t kInline = 4;
  const FieldInfo* inline_members[kInline];
  WireValue inline_values[kInline];
  std::vector<const FieldInfo*> heap_members;
  std::vector<WireValue> heap_values;
  const FieldInfo** members = inline_members;
  WireValue* member_values = inline_values;
  if (t.oneofs.size() > kInline) {
    heap_members.resize(t.oneofs.size());
    heap_values.resize(t.oneofs.size());
    members = heap_members.data();
    member_values = heap_values.data();
  }
  // A null entry marks a oneof for which no member was seen.
  for (std::size_t o = 0; o < t.oneofs.size(); ++o) members[o] = nullptr;

  // The offset of the first member's leading comma, which is later replaced by '{'.
  const std::size_t start = out_.size();
  // Fields are indexed in field-number order, so every plain field whose index is below next has
  // been written, either from a record or by absent().
  std::size_t next = 0;  // the first field without a oneof that is not written yet
  while (!w.done()) {
    std::uint64_t tag;
    if (!w.tag(tag)) return malformed();
    const auto wire_type = static_cast<int>(tag & 7);
    const FieldInfo* f = t.field_numbered(tag >> 3);
    // Records of unknown numbers are skipped. So are wire types the field does not take:
    // wire_types holds one bit per wire type, so a mask of 0b101 accepts varint (0) and delimited
    // (2) records.
    if (f == nullptr || ((f->wire_types >> wire_type) & 1) == 0) {
      if (w.skip(wire_type) != wire::Fault::None) return malformed();
      continue;
    }
    // A later record of the same oneof overwrites the earlier one, so the last member seen is the
    // one written.
    if (f->oneof >= 0) {
      WireValue v;
      if (!read_value(w, f->value.encoding, v)) return malformed();
      members[f->oneof] = f;
      member_values[f->oneof] = v;
      continue;
    }
    const auto at = static_cast<std::size_t>(f - t.fields.data());
    // A field at or below a field already written is skipped, so for a repeated scalar the first
    // record wins. A list or map is read as one run of consecutive records, and a later separate
    // run of it is skipped too.
    if (at < next) {  // not in field-number order: not from a serializer we know
      if (w.skip(wire_type) != wire::Fault::None) return malformed();
      continue;
    }
    // Fields numbered between the last one written and this one have no record, so their absent
    // forms go first to keep the order.
    for (; next < at; ++next) {
      if (!absent(t.fields[next])) return false;
    }
    key(*f);
    if (!field(w, *f, wire_type, tag)) return false;
    next = at + 1;
  }
  // Plain fields occupy fields[0, plain_count); any left after the last record are absent.
  for (; next < t.plain_count; ++next) {
    if (!absent(t.fields[next])) return false;
  }
  // Oneof members are written in oneof order after all plain fields, each from the value saved
  // while walking.
  for (std::size_t o = 0; o < t.oneofs.size(); ++o) {
    if (members[o] == nullptr) continue;
    key(*members[o]);
    if (!value(members[o]->value, member_values[o])) return false;
  }
  // An empty object stays "{}"; otherwise the first leading comma becomes the brace, as in
  // close_list.
  if (out_.size() == start) {
    out_.put("{}");
  } else {
    out_.at(start) = '{';
    out_.put('}');
  }
  return true;
}

// Lists and maps consume every consecutive record of their number; any other shape reads exactly
// one value.
bool Writer::field(WireReader& w, const FieldInfo& f, int wire_type, std::uint64_t tag) {
  switch (f.shape) {
    case Shape::Repeated: return list(w, f, wire_type, tag);
    case Shape::Map: return map(w, f, tag);
    default: break;
  }
  WireValue v;
  if (!read_value(w, f.value.encoding, v)) return malformed();
  return value(f.value, v);
}

// The elements of a list stand one after the other, numbers possibly packed together.
bool Writer::list(WireReader& w, const FieldInfo& f, int wire_type, std::uint64_t tag) {
  // Elements may come in several records, packed and unpacked mixed, as long as the records are
  // adjacent.
  const std::size_t start = out_.size();
  for (;;) {
    // A delimited record for a non-delimited element type is a packed run: its bytes are decoded
    // as values until none remain, each written after a comma.
    if (wire_type == kDelimited && f.value.encoding != Encoding::Delimited) {
      std::string_view packed;
      if (!w.delimited(packed)) return malformed();
      WireReader items = WireReader::of(packed);
      while (!items.done()) {
        WireValue v;
        if (!read_value(items, f.value.encoding, v)) return malformed();
        out_.put(',');
        if (!value(f.value, v)) return false;
      }
    } else {
      WireValue v;
      if (!read_value(w, f.value.encoding, v)) return malformed();
      out_.put(',');
      if (!value(f.value, v)) return false;
    }
    // The next tag is only peeked at. It is consumed just when it has the same field number, and
    // its wire type is taken again because the next record may be packed or unpacked.
    if (w.done()) break;
    const std::uint64_t next = w.peek_tag();
    if ((next >> 3) != (tag >> 3)) break;
    std::uint64_t ignored;
    w.tag(ignored);
    wire_type = static_cast<int>(next & 7);
  }
  // A single packed record of zero bytes leaves nothing written, which gives "[]".
  close_list(start, '[', ']');
  return true;
}

// Entries are messages of a key (1) and a value (2); either may be left out at its
// default.
bool Writer::map(WireReader& w, const FieldInfo& f, std::uint64_t tag) {
  // Only key_type's encoding is set, because signed_of reads nothing else from it.
  const std::size_t start = out_.size();
  ValueType key_type;
  key_type.encoding = encoding_of(f.map_key->type());
  for (;;) {
    std::string_view entry;
    if (!w.delimited(entry)) return malformed();
    WireReader e = WireReader::of(entry);
    // A key or value missing from the entry stays 0 or empty, which is its default.
    WireValue key{0, {}}, val{0, {}};
    bool has_value = false;
    while (!e.done()) {
      std::uint64_t t;
      if (!e.tag(t)) return malformed();
      const auto number = t >> 3;
      if (number == 1) {
        if (!read_value(e, key_type.encoding, key)) return malformed();
      } else if (number == 2) {
        if (!read_value(e, f.value.encoding, val)) return malformed();
        has_value = true;
      } else if (e.skip(static_cast<int>(t & 7)) != wire::Fault::None) {
        return malformed();
      }
    }
    out_.put(',');
    // JSON object keys are strings, so every key type is quoted: a sint32 key encoded as 3 becomes
    // "-2", and a bool key becomes "true" or "false".
    switch (f.map_key->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING: text(key.bytes); break;
      case pb::FieldDescriptor::CPPTYPE_BOOL: out_.put(key.number ? "\"true\"" : "\"false\""); break;
      case pb::FieldDescriptor::CPPTYPE_INT32:
      case pb::FieldDescriptor::CPPTYPE_INT64:
        out_.put('"');
        detail::put_int(out_, f.map_key->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT32
                                  ? static_cast<std::int32_t>(signed_of(key_type, key.number))
                                  : signed_of(key_type, key.number));
        out_.put('"');
        break;
      // Takes the unsigned key types; a uint32 key is cut to its low 32 bits first.
      default:
        out_.put('"');
        detail::put_uint(out_, f.map_key->cpp_type() == pb::FieldDescriptor::CPPTYPE_UINT32
                                   ? static_cast<std::uint32_t>(key.number)
                                   : key.number);
        out_.put('"');
        break;
    }
    out_.put(':');
    // A missing enum value stands for 0. That cannot be written when the enum has no name for 0,
    // so it fails the same way an absent enum field does.
    if (!has_value && f.value.kind == Kind::Enum && f.value.enumeration->name(0) == nullptr) {
      return fail("Invalid variant 0");
    }
    if (!value(f.value, val)) return false;
    // Entries continue only while the next record carries the map's own field number.
    if (w.done() || (w.peek_tag() >> 3) != (tag >> 3)) break;
    std::uint64_t ignored;
    w.tag(ignored);
  }
  close_list(start, '{', '}');
  return true;
}

// Writes one value from its raw wire form. 64-bit integers are quoted and 32-bit ones are written
// bare. Float and double reinterpret their bits. Nested messages recurse into message().
bool Writer::value(const ValueType& t, const WireValue& v) {
  switch (t.kind) {
    case Kind::String: text(v.bytes); return true;
    case Kind::Bytes: detail::put_base64(out_, v.bytes); return true;
    case Kind::Bool: out_.put(v.number != 0 ? "true" : "false"); return true;
    // Cutting to 32 bits restores a negative int32 that was encoded as a sign-extended 10-byte
    // varint.
    case Kind::Int32: detail::put_int(out_, static_cast<std::int32_t>(signed_of(t, v.number))); return true;
    case Kind::UInt32: detail::put_uint(out_, static_cast<std::uint32_t>(v.number)); return true;
    case Kind::Int64:
      out_.put('"');
      detail::put_int(out_, signed_of(t, v.number));
      out_.put('"');
      return true;
    case Kind::UInt64:
      out_.put('"');
      detail::put_uint(out_, v.number);
      out_.put('"');
      return true;
    case Kind::Float: {
      float x;
      const auto bits = static_cast<std::uint32_t>(v.number);
      std::memcpy(&x, &bits, 4);
      detail::put_float(out_, x);
      return true;
    }
    case Kind::Double: {
      double x;
      std::memcpy(&x, &v.number, 8);
      detail::put_double(out_, x);
      return true;
    }
    case Kind::Enum: {
      const auto number = static_cast<std::int32_t>(signed_of(t, v.number));
      const std::string* name = t.enumeration->quoted_name(number);
      // An enum number without a name cannot be written as a name, so the whole write fails with
      // that number in the message.
      if (name == nullptr) return fail("Invalid variant " + std::to_string(number));
      out_.put(*name);
      return true;
    }
    case Kind::Timestamp: return timestamp(v.bytes);
    case Kind::Any: return any(v.bytes);
    case Kind::Message: return message(v.bytes, *t.message);
  }
  // Reached only for a kind outside the switch, which writes nothing.
  return true;
}

// Takes seconds and nanos only from their varint records; every other record is skipped. A missing
// field counts as 0.
bool Writer::timestamp(std::string_view bytes) {
  WireReader w = WireReader::of(bytes);
  std::uint64_t seconds = 0, nanos = 0;
  while (!w.done()) {
    std::uint64_t tag;
    if (!w.tag(tag)) return malformed();
    const auto number = tag >> 3;
    if ((number == 1 || number == 2) && (tag & 7) == kVarint) {
      if (!w.varint(number == 1 ? seconds : nanos)) return malformed();
    } else if (w.skip(static_cast<int>(tag & 7)) != wire::Fault::None) {
      return malformed();
    }
  }
  // nanos is cut to 32 bits and read as signed, matching the int32 field. put_timestamp returns
  // failure text, or null on success.
  const char* failure = detail::put_timestamp(out_, static_cast<std::int64_t>(seconds),
                                              static_cast<std::int32_t>(static_cast<std::uint32_t>(nanos)));
  // fail() returns false, so a failure text turns into a false return with the error kept.
  return failure == nullptr || fail(failure);
}

// Fields 1 and 2 are taken as views into the bytes; a missing one stays empty. Everything else in
// the record is skipped.
bool Writer::any(std::string_view bytes) {
  WireReader w = WireReader::of(bytes);
  std::string_view type_url, value;
  while (!w.done()) {
    std::uint64_t tag;
    if (!w.tag(tag)) return malformed();
    const auto number = tag >> 3;
    if ((number == 1 || number == 2) && (tag & 7) == kDelimited) {
      if (!w.delimited(number == 1 ? type_url : value)) return malformed();
    } else if (w.skip(static_cast<int>(tag & 7)) != wire::Fault::None) {
      return malformed();
    }
  }
  detail::put_any(out_, type_url, value);
  return true;
}

// ======================================================================================
// Reader
// ======================================================================================

// A value of a number kind, held whole so that its string form can be tried first.
struct NumberToken {
  // Other marks null, true, false, an array or an object. Each has already been consumed whole, so
  // the position is past it when the error is raised.
  enum class What : std::uint8_t { Number, String, Other } what = What::Other;
  Number number;
  std::string_view text;
};

class Reader {
 public:
  // Holds the tokenizer, which also carries the error. Every method returns false once that error
  // is set.
  explicit Reader(Tokenizer& t) : t_(t) {}

  // One JSON object as m (a message value: objects only).
  bool message(pb::Message& m, const MessageTable& t);
  bool string(std::string_view& out, std::string_view expecting);

 private:
  bool field(pb::Message& m, const pb::Reflection* r, const FieldInfo& f, bool& present);
  bool single(pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* fd, const ValueType& v);
  bool list(pb::Message& m, const pb::Reflection* r, const FieldInfo& f);
  bool map(pb::Message& m, const pb::Reflection* r, const FieldInfo& f);
  bool null_here(bool& is_null);
  bool boolean(bool& out);
  bool number_token(NumberToken& out);
  template <class T>
  bool integer(T& out);
  template <class T>
  bool floating(T& out);
  bool enumeration(const EnumTable& e, int& out);
  bool timestamp(std::int64_t& seconds, std::int32_t& nanos);
  bool bytes(std::string& out);
  bool set_map_key(pb::Message& entry, const pb::FieldDescriptor* key_fd, std::string_view key);

  Tokenizer& t_;
};

// Reads one JSON object into m through reflection, resolving member names with the table. Unknown
// members are skipped, and a member given twice is refused.
bool Reader::message(pb::Message& m, const MessageTable& t) {
  const int c = t_.skip_whitespace();
  if (c == Tokenizer::kEnd) return t_.fail_peek(syntax::kEofValue);
  // An array is entered and skipped to its end, so the type error is placed after it rather than
  // at its start.
  if (c == '[') {
    if (!t_.enter()) return false;
    t_.fail_unplaced("invalid type: sequence, expected " + t.expecting);
    t_.end_array_after_error();
    t_.place_error();
    return false;
  }
  if (c != '{') return t_.fail_invalid_type(t.expecting);
  if (!t_.enter()) return false;
  const pb::Reflection* r = m.GetReflection();

  // One bit per slot records which members have been set. Four inline words cover up to 256 slots;
  // for 300 slots the heap holds 300 / 64 + 1 = 5 words.
  constexpr int kInline = 4;
  std::uint64_t inline_seen[kInline] = {};
  std::vector<std::uint64_t> heap_seen;
  std::uint64_t* seen = inline_seen;
  if (t.slots > 64 * kInline) {
    heap_seen.assign(static_cast<std::size_t>(t.slots / 64 + 1), 0);
    seen = heap_seen.data();
  }

  bool first = true;
  bool unplaced = false;
  // lookup_after is given the index after the last match as a hint; members in the writer's order
  // then match at once.
  int expected = 0;  // members usually come in the writer's order
  for (;;) {
    bool more;
    if (!t_.next_member(first, more)) return false;
    if (!more) break;
    t_.eat();
    std::string_view name;
    if (!t_.parse_string(name)) return false;
    const int index = t.lookup_after(name, expected);
    // An unknown member's value is skipped whole, whatever its type.
    if (index < 0) {
      if (!t_.member_colon() || !t_.skip_value()) return false;
      continue;
    }
    expected = index + 1;
    const FieldInfo& f = t.fields[static_cast<std::size_t>(index)];
    const auto word = static_cast<std::size_t>(f.slot) / 64;
    const std::uint64_t bit = std::uint64_t{1} << (f.slot % 64);
    // Slots, not indices, are compared, so any fields that share a slot count as one member.
    if ((seen[word] & bit) != 0) {
      t_.fail_unplaced(f.duplicate);
      unplaced = true;
      break;
    }
    if (!t_.member_colon()) return false;
    bool present = true;
    if (!field(m, r, f, present)) {
      // An error that already has a position is passed up as it is. An unplaced one breaks out so
      // the object can be skipped and the error placed after it.
      if (t_.error().placed()) return false;
      unplaced = true;
      break;
    }
    // A null for an optional or oneof field leaves the slot unmarked, so a later member of the
    // same name is still accepted.
    if (present) seen[word] |= bit;
  }
  if (unplaced) {
    // The object's reader places what its members left unplaced, past the closing brace
    // when that follows.
    t_.end_object_after_error();
    t_.place_error();
    return false;
  }
  // end_object and leave pair with the enter above.
  if (!t_.end_object()) return false;
  t_.leave();
  return true;
}

// Consumes a null only when the next character is 'n'. Anything else is left in place for the
// value reader, and 'n' not followed by "ull" fails.
bool Reader::null_here(bool& is_null) {
  is_null = false;
  if (t_.skip_whitespace() != 'n') return true;
  t_.eat();
  if (!t_.parse_ident("ull")) return false;
  is_null = true;
  return true;
}

// Null is accepted only for optional fields and members of a oneof, and leaves them unset.
// Elsewhere a null reaches the type's reader, which refuses it.
bool Reader::field(pb::Message& m, const pb::Reflection* r, const FieldInfo& f, bool& present) {
  switch (f.shape) {
    case Shape::Repeated: return list(m, r, f);
    case Shape::Map: return map(m, r, f);
    case Shape::Optional: {
      bool is_null;
      if (!null_here(is_null)) return false;
      if (is_null) {
        present = false;
        return true;
      }
      break;
    }
    case Shape::Plain:
      if (f.oneof >= 0) {
        bool is_null;
        if (!null_here(is_null)) return false;
        if (is_null) {
          present = false;
          return true;
        }
      }
      break;
  }
  return single(m, r, f.fd, f.value);
}

// Reads one value of the given kind and sets it through reflection. Timestamps go through
// set_timestamp. Any and message values are read as objects into the mutable sub-message.
bool Reader::single(pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* fd,
                    const ValueType& v) {
  switch (v.kind) {
    case Kind::String: {
      std::string_view s;
      if (!string(s, "a string")) return false;
      r->SetString(&m, fd, std::string(s));
      return true;
    }
    case Kind::Bytes: {
      std::string b;
      if (!bytes(b)) return false;
      r->SetString(&m, fd, std::move(b));
      return true;
    }
    case Kind::Bool: {
      bool b;
      if (!boolean(b)) return false;
      r->SetBool(&m, fd, b);
      return true;
    }
    case Kind::Int32: {
      std::int32_t x;
      if (!integer(x)) return false;
      r->SetInt32(&m, fd, x);
      return true;
    }
    case Kind::Int64: {
      std::int64_t x;
      if (!integer(x)) return false;
      r->SetInt64(&m, fd, x);
      return true;
    }
    case Kind::UInt32: {
      std::uint32_t x;
      if (!integer(x)) return false;
      r->SetUInt32(&m, fd, x);
      return true;
    }
    case Kind::UInt64: {
      std::uint64_t x;
      if (!integer(x)) return false;
      r->SetUInt64(&m, fd, x);
      return true;
    }
    case Kind::Float: {
      float x;
      if (!floating(x)) return false;
      r->SetFloat(&m, fd, x);
      return true;
    }
    case Kind::Double: {
      double x;
      if (!floating(x)) return false;
      r->SetDouble(&m, fd, x);
      return true;
    }
    case Kind::Enum: {
      int x;
      if (!enumeration(*v.enumeration, x)) return false;
      r->SetEnumValue(&m, fd, x);
      return true;
    }
    case Kind::Timestamp: {
      std::int64_t seconds;
      std::int32_t nanos;
      if (!timestamp(seconds, nanos)) return false;
      set_timestamp(*r->MutableMessage(&m, fd), seconds, nanos);
      return true;
    }
    case Kind::Any:
    case Kind::Message:
      return message(*r->MutableMessage(&m, fd), *v.message);
  }
  return true;
}

// Reads a JSON array and appends each element. Elements already appended stay when a later one
// fails; read_value then clears the whole message.
bool Reader::list(pb::Message& m, const pb::Reflection* r, const FieldInfo& f) {
  const int c = t_.skip_whitespace();
  if (c == Tokenizer::kEnd) return t_.fail_peek(syntax::kEofValue);
  if (c != '[') return t_.fail_invalid_type("a sequence");
  if (!t_.enter()) return false;
  const pb::FieldDescriptor* fd = f.fd;
  bool first = true;
  for (;;) {
    bool more;
    if (!t_.next_element(first, more)) return false;
    if (!more) break;
    bool ok = true;
    switch (f.value.kind) {
      case Kind::String: {
        std::string_view s;
        ok = string(s, "a string");
        if (ok) r->AddString(&m, fd, std::string(s));
        break;
      }
      case Kind::Bytes: {
        std::string b;
        ok = bytes(b);
        if (ok) r->AddString(&m, fd, std::move(b));
        break;
      }
      case Kind::Bool: {
        bool b;
        ok = boolean(b);
        if (ok) r->AddBool(&m, fd, b);
        break;
      }
      case Kind::Int32: {
        std::int32_t x;
        ok = integer(x);
        if (ok) r->AddInt32(&m, fd, x);
        break;
      }
      case Kind::Int64: {
        std::int64_t x;
        ok = integer(x);
        if (ok) r->AddInt64(&m, fd, x);
        break;
      }
      case Kind::UInt32: {
        std::uint32_t x;
        ok = integer(x);
        if (ok) r->AddUInt32(&m, fd, x);
        break;
      }
      case Kind::UInt64: {
        std::uint64_t x;
        ok = integer(x);
        if (ok) r->AddUInt64(&m, fd, x);
        break;
      }
      case Kind::Float: {
        float x;
        ok = floating(x);
        if (ok) r->AddFloat(&m, fd, x);
        break;
      }
      case Kind::Double: {
        double x;
        ok = floating(x);
        if (ok) r->AddDouble(&m, fd, x);
        break;
      }
      case Kind::Enum: {
        int x;
        ok = enumeration(*f.value.enumeration, x);
        if (ok) r->AddEnumValue(&m, fd, x);
        break;
      }
      case Kind::Timestamp: {
        std::int64_t seconds;
        std::int32_t nanos;
        ok = timestamp(seconds, nanos);
        if (ok) set_timestamp(*r->AddMessage(&m, fd), seconds, nanos);
        break;
      }
      case Kind::Any:
      case Kind::Message:
        ok = message(*r->AddMessage(&m, fd), *f.value.message);
        break;
    }
    // An element whose error has no position yet has the rest of the array skipped, and the error
    // is placed after the closing bracket.
    if (!ok) {
      if (t_.error().placed()) return false;
      t_.end_array_after_error();
      t_.place_error();
      return false;
    }
  }
  if (!t_.end_array()) return false;
  t_.leave();
  return true;
}

// Map keys arrive as JSON strings and are converted to the key field's type. Bool keys must be
// exactly "true" or "false", and numeric keys are parsed as integer text. A bad key yields
// fail_unplaced's result.
bool Reader::set_map_key(pb::Message& entry, const pb::FieldDescriptor* key_fd, std::string_view key) {
  const pb::Reflection* er = entry.GetReflection();
  auto as_number = [&](auto& v) {
    if (auto e = parse_integer_text(key, v)) return t_.fail_unplaced(std::string(*e));
    return true;
  };
  switch (key_fd->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING: er->SetString(&entry, key_fd, std::string(key)); return true;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      if (key != "true" && key != "false") return t_.fail_unplaced("invalid type: string, expected a boolean");
      er->SetBool(&entry, key_fd, key == "true");
      return true;
    case pb::FieldDescriptor::CPPTYPE_INT32: {
      std::int32_t v;
      if (!as_number(v)) return false;
      er->SetInt32(&entry, key_fd, v);
      return true;
    }
    case pb::FieldDescriptor::CPPTYPE_INT64: {
      std::int64_t v;
      if (!as_number(v)) return false;
      er->SetInt64(&entry, key_fd, v);
      return true;
    }
    case pb::FieldDescriptor::CPPTYPE_UINT32: {
      std::uint32_t v;
      if (!as_number(v)) return false;
      er->SetUInt32(&entry, key_fd, v);
      return true;
    }
    // Takes uint64 and any other key type as a 64-bit unsigned number.
    default: {
      std::uint64_t v;
      if (!as_number(v)) return false;
      er->SetUInt64(&entry, key_fd, v);
      return true;
    }
  }
}

// Entries go through the repeated view of the map, one per distinct key: a key that
// comes again replaces the value of its entry, so both views stay in step.
bool Reader::map(pb::Message& m, const pb::Reflection* r, const FieldInfo& f) {
  // A repeated key replaces its entry's value rather than adding an entry. Entries are found by a
  // linear scan up to 16 keys, and through a hash index after that.
  const int c = t_.skip_whitespace();
  if (c == Tokenizer::kEnd) return t_.fail_peek(syntax::kEofValue);
  if (c != '{') return t_.fail_invalid_type("a map");
  if (!t_.enter()) return false;
  constexpr std::size_t kLinear = 16;
  std::vector<std::pair<std::string, pb::Message*>> entries;
  std::unordered_map<std::string, pb::Message*> index;  // once the map is large
  bool first = true;
  for (;;) {
    bool more;
    if (!t_.next_member(first, more)) return false;
    if (!more) break;
    t_.eat();
    std::string_view key_view;
    if (!t_.parse_string(key_view)) return false;
    // The key is copied because it is stored in entries or index across later parsing.
    std::string key(key_view);
    if (!t_.member_colon()) return false;

    pb::Message* entry = nullptr;
    // index stays empty until the switch, and never empties afterwards, so it tells which lookup
    // applies.
    if (index.empty()) {
      for (const auto& [k, e] : entries) {
        if (k == key) {
          entry = e;
          break;
        }
      }
    } else if (auto it = index.find(key); it != index.end()) {
      entry = it->second;
    }
    if (entry == nullptr) {
      // The new entry is appended before its key is checked; on a bad key it remains, and
      // read_value clears the message afterwards.
      entry = r->AddMessage(&m, f.fd);
      if (!set_map_key(*entry, f.map_key, key)) {
        t_.end_object_after_error();
        t_.place_error();
        return false;
      }
      if (!index.empty()) {
        index.emplace(std::move(key), entry);
      } else {
        entries.emplace_back(std::move(key), entry);
        // On the 17th distinct key, every entry moves into the hash index and the list is cleared
        // for good.
        if (entries.size() > kLinear) {
          for (auto& [k, e] : entries) index.emplace(std::move(k), e);
          entries.clear();
        }
      }
    } else {
      // For a repeated key the old value is cleared first, so the last value given wins. A failing
      // read of the new value leaves the entry empty.
      entry->GetReflection()->ClearField(entry, f.map_value);
    }
    if (!single(*entry, entry->GetReflection(), f.map_value, f.value)) {
      if (t_.error().placed()) return false;
      t_.end_object_after_error();
      t_.place_error();
      return false;
    }
  }
  if (!t_.end_object()) return false;
  t_.leave();
  return true;
}

// expecting is the wording used in the type error when the token is not a string.
bool Reader::string(std::string_view& out, std::string_view expecting) {
  const int c = t_.skip_whitespace();
  if (c == Tokenizer::kEnd) return t_.fail_peek(syntax::kEofValue);
  if (c != '"') return t_.fail_invalid_type(expecting);
  t_.eat();
  return t_.parse_string(out);
}

// out is set before the rest of the word is checked, so it holds a value even when "tru" fails.
bool Reader::boolean(bool& out) {
  const int c = t_.skip_whitespace();
  if (c == Tokenizer::kEnd) return t_.fail_peek(syntax::kEofValue);
  if (c == 't') {
    t_.eat();
    out = true;
    return t_.parse_ident("rue");
  }
  if (c == 'f') {
    t_.eat();
    out = false;
    return t_.parse_ident("alse");
  }
  return t_.fail_invalid_type("a boolean");
}

// Consumes one whole token of any JSON type, so that integer and floating can raise their own
// error afterwards. Only a character that begins no value fails here.
bool Reader::number_token(NumberToken& out) {
  const int c = t_.skip_whitespace();
  switch (c) {
    case Tokenizer::kEnd:
      return t_.fail_peek(syntax::kEofValue);
    case '"':
      t_.eat();
      out.what = NumberToken::What::String;
      return t_.parse_string(out.text);
    case 'n':
      t_.eat();
      out.what = NumberToken::What::Other;
      return t_.parse_ident("ull");
    case 't':
      t_.eat();
      out.what = NumberToken::What::Other;
      return t_.parse_ident("rue");
    case 'f':
      t_.eat();
      out.what = NumberToken::What::Other;
      return t_.parse_ident("alse");
    case '[':
    case '{':
      out.what = NumberToken::What::Other;
      return t_.read_any();
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        out.what = NumberToken::What::Number;
        return t_.parse_number(out.number);
      }
      return t_.fail_peek(syntax::kExpectedValue);
  }
}

// A quoted value is parsed as integer text. A bare number must fit T: for int32_t, 2147483648
// fails, while -2147483648 is taken. Negative numbers are refused for unsigned T, and numbers with
// a fraction or exponent always fail.
template <class T>
bool Reader::integer(T& out) {
  NumberToken tok;
  if (!number_token(tok)) return false;
  if (tok.what == NumberToken::What::String) {
    if (auto e = parse_integer_text(tok.text, out)) return t_.fail_unplaced(std::string(*e));
    return true;
  }
  if (tok.what == NumberToken::What::Number) {
    const Number& n = tok.number;
    if (n.kind == Number::Kind::Unsigned &&
        n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(n.u);
      return true;
    }
    // Compiled only for signed T; unsigned T never takes a Negative number.
    if constexpr (std::is_signed_v<T>) {
      if (n.kind == Number::Kind::Negative && n.i >= std::numeric_limits<T>::min()) {
        out = static_cast<T>(n.i);
        return true;
      }
    }
  }
  return t_.fail_unplaced(std::string(kNoVariantMatched));
}

// Any bare number is converted with a cast, whatever its kind; quoted text goes through
// parse_float_text.
template <class T>
bool Reader::floating(T& out) {
  NumberToken tok;
  if (!number_token(tok)) return false;
  if (tok.what == NumberToken::What::String) {
    if (auto e = parse_float_text(tok.text, out)) return t_.fail_unplaced(std::string(*e));
    return true;
  }
  if (tok.what == NumberToken::What::Number) {
    const Number& n = tok.number;
    switch (n.kind) {
      case Number::Kind::Unsigned: out = static_cast<T>(n.u); break;
      case Number::Kind::Negative: out = static_cast<T>(n.i); break;
      case Number::Kind::Float: out = static_cast<T>(n.f); break;
    }
    return true;
  }
  return t_.fail_unplaced(std::string(kNoVariantMatched));
}

// Accepts a variant name as a string or its number as a bare integer. Null, booleans, arrays,
// objects and fractional numbers are consumed whole and then refused with a type error.
bool Reader::enumeration(const EnumTable& e, int& out) {
  const int c = t_.skip_whitespace();
  // fail_here places the error at the current position, which is just past the value that was
  // refused.
  auto refuse_type = [&](std::string_view found) {
    return t_.fail_here("invalid type: " + std::string(found) + ", expected one of: " + e.list);
  };
  switch (c) {
    case Tokenizer::kEnd:
      return t_.fail_peek(syntax::kEofValue);
    case 'n':
      t_.eat();
      return t_.parse_ident("ull") && refuse_type("null");
    case 't':
      t_.eat();
      return t_.parse_ident("rue") && refuse_type("boolean `true`");
    case 'f':
      t_.eat();
      return t_.parse_ident("alse") && refuse_type("boolean `false`");
    case '"': {
      t_.eat();
      std::string_view s;
      if (!t_.parse_string(s)) return false;
      if (e.find(s, out)) return true;
      return t_.fail_here("unknown variant `" + std::string(s) + "`, expected " + e.choices);
    }
    case '[':
    case '{': {
      if (!t_.enter()) return false;
      // The error is recorded first and placed only after the array or object has been skipped, so
      // it points past the closing bracket.
      t_.fail_unplaced("invalid type: " + std::string(c == '[' ? "sequence" : "map") +
                       ", expected one of: " + e.list);
      if (c == '[') {
        t_.end_array_after_error();
      } else {
        t_.end_object_after_error();
      }
      t_.place_error();
      return false;
    }
    default:
      break;
  }
  if (c != '-' && (c < '0' || c > '9')) return t_.fail_peek(syntax::kExpectedValue);
  Number n;
  if (!t_.parse_number(n)) return false;
  if (n.kind == Number::Kind::Float) return refuse_type(describe(n));
  // Checks that the number fits an int before the name lookup. For example, 4294967296 is refused
  // without a lookup, and 7 passes only when the enum names 7.
  const bool fits = n.kind == Number::Kind::Unsigned
                        ? n.u <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                        : n.i >= std::numeric_limits<int>::min();
  if (fits) {
    const int v = n.kind == Number::Kind::Unsigned ? static_cast<int>(n.u) : static_cast<int>(n.i);
    if (e.name(v) != nullptr) {
      out = v;
      return true;
    }
  }
  return t_.fail_here("invalid value: " + describe(n) + ", expected one of: " + e.list);
}

// Expects an RFC 3339 string. A parse failure is placed at the current position, just past the
// string.
bool Reader::timestamp(std::int64_t& seconds, std::int32_t& nanos) {
  std::string_view s;
  if (!string(s, "a date string")) return false;
  if (auto e = parse_rfc3339(s, seconds, nanos)) return t_.fail_here(*e);
  return true;
}

// Expects a base64 string; decode_bytes returns the error text, or nothing on success.
bool Reader::bytes(std::string& out) {
  std::string_view s;
  if (!string(s, "a base64 string")) return false;
  if (auto e = decode_bytes(s, out)) return t_.fail_here(*e);
  return true;
}

}  // namespace

namespace {

// Writes a serialized message of the given type onto the end of out. On failure out is truncated
// back to mark, so no partial JSON is left behind.
template <class Target>
std::optional<std::string> write_serialized(Target& out, std::string_view bytes, const pb::Descriptor* type,
                                            const char* readable_end) {
  detail::Out o(out);
  const std::size_t mark = o.size();
  // A usual size for the JSON form, grown if need be (a large record in further blocks).
  o.room(std::min(bytes.size() * 3 + 256, Buffer::kLargestBlock));
  Writer w(o, readable_end);
  if (w.message(bytes, table_for(type))) return std::nullopt;
  o.truncate(mark);
  return w.take_error();
}

// Serializes m and writes its JSON. SerializePartial accepts messages with required fields unset.
template <class Target>
std::optional<std::string> write_message(Target& out, const pb::Message& m) {
  // Strings are copied out of the serialized form in whole 16-byte blocks: it is padded.
  constexpr std::size_t kPadding = 16;
  // thread_local reuses one buffer per thread across calls; it is cleared before each use.
  thread_local std::string serialized;
  serialized.clear();
  if (!m.SerializePartialToString(&serialized)) return "failed to serialize the message";
  // The 16 zero bytes put readable_end exactly 16 bytes past the last string, so text() can take
  // the block-copy path for every string.
  serialized.append(kPadding, '\0');
  const std::string_view bytes(serialized.data(), serialized.size() - kPadding);
  return write_serialized(out, bytes, m.GetDescriptor(), serialized.data() + serialized.size());
}

}  // namespace

std::optional<std::string> write(std::string& out, const pb::Message& m) { return write_message(out, m); }
std::optional<std::string> write(Buffer& out, const pb::Message& m) { return write_message(out, m); }

// within is the wider readable memory around bytes. If it is empty or ends before bytes does,
// bytes' own end is the limit, and strings in its last 16 bytes are copied without padding.
std::optional<std::string> write(Buffer& out, std::string_view bytes, const pb::Descriptor* type,
                                 std::string_view within) {
  const char* readable_end = within.data() + within.size();
  if (within.empty() || readable_end < bytes.data() + bytes.size()) readable_end = bytes.data() + bytes.size();
  return write_serialized(out, bytes, type, readable_end);
}

// m is cleared before reading and again on failure, so a failed read leaves it empty rather than
// half set.
bool read_value(Tokenizer& t, pb::Message& m) {
  m.Clear();
  if (Reader(t).message(m, table_for(m.GetDescriptor()))) return true;
  m.Clear();
  return false;
}

// Reads one value at the tokenizer's position and leaves the rest of its input untouched.
std::optional<Error> read(Tokenizer& t, pb::Message& m) {
  if (read_value(t, m)) return std::nullopt;
  return t.take_error();
}

// Also requires t.finish() to succeed after the value; if it fails, m is cleared even though the
// value itself was read.
std::optional<Error> read(std::string_view json, pb::Message& m) {
  Tokenizer t(json);
  if (read_value(t, m) && t.finish()) return std::nullopt;
  m.Clear();
  return t.take_error();
}

// out changes only when a string was read.
bool read_string_value(Tokenizer& t, std::string& out) {
  std::string_view s;
  if (!Reader(t).string(s, "a string")) return false;
  out.assign(s);
  return true;
}

}  // namespace tarvex::json
