/*
 * Writes a protobuf message as JSON by walking its serialized bytes, guided by per-type tables.
 * Writer::message reads tags one by one. Each field outside a oneof is written as it comes, and
 * every table field passed over between two present ones is filled in by absent(). Oneof members
 * are held back and written after all plain fields. field hands off to list, map or value, and
 * value recurses into message, timestamp and any. The public write overloads truncate the output
 * back to its starting size on failure and return the error text.
 */
#include "json/codec.hpp"

// The writer: walks a message's serialized form, which holds exactly the fields that carry
// something, in field-number order; what it lacks is written from the tables.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/wire_format.hpp"
#include "json/out.hpp"
#include "json/tables.hpp"

namespace tarvex::json {

namespace pb = google::protobuf;

namespace {

using namespace detail;

using WireReader = wire::Reader;

// One value as it stood in the serialized form.
struct WireValue {
  std::uint64_t number;   // varint and fixed encodings
  std::string_view bytes;  // delimited encoding
};

// ZigZag is read as a plain varint; turning it into a signed number is left to signed_of. A false
// result means the reader could not read, and callers turn that into malformed().
inline bool read_value(WireReader& w, Encoding e, WireValue& v) {
  switch (e) {
    case Encoding::Varint:
    case Encoding::ZigZag: return w.varint(v.number);
    case Encoding::Fixed32: return w.fixed(4, v.number);
    case Encoding::Fixed64: return w.fixed(8, v.number);
    case Encoding::Delimited: return w.delimited(v.bytes);
  }
  return false;
}

// ZigZag example: n=5 gives (5>>1) ^ (all ones) = 2 ^ -1 = -3. Fixed32 sign-extends the low 32
// bits, so 0xFFFFFFFF becomes -1. A varint is taken as the 64-bit two's complement it already
// holds.
std::int64_t signed_of(const ValueType& t, std::uint64_t n) {
  if (t.encoding == Encoding::ZigZag) return static_cast<std::int64_t>((n >> 1) ^ (~(n & 1) + 1));
  if (t.encoding == Encoding::Fixed32) return static_cast<std::int32_t>(static_cast<std::uint32_t>(n));
  return static_cast<std::int64_t>(n);
}

// Every bool-returning member that fails has first set error_text_ through fail(), so a false
// result always comes with a message.
class Writer {
 public:
  // Strings that end at least 16 bytes before `readable_end` are copied in whole blocks.
  Writer(detail::Out& out, const char* readable_end) : out_(out), readable_end_(readable_end) {}
  // Moves the text out, so it is meant to be read once, after message() has returned false.
  std::string take_error() { return std::move(error_text_); }

  bool message(std::string_view bytes, const MessageTable& t);

 private:
  bool value(const ValueType& t, const WireValue& v);
  bool field(WireReader& w, const FieldInfo& f, int wire_type, std::uint64_t tag);
  bool list(WireReader& w, const FieldInfo& f, int wire_type, std::uint64_t tag);
  bool map(WireReader& w, const FieldInfo& f, std::uint64_t tag);
  bool timestamp(std::string_view bytes);
  bool any(std::string_view bytes);
  // Optional fields write nothing. With a precomputed member, a whole kPad block is copied but
  // only absent_member_size bytes are committed. Otherwise the key and the absent text are
  // written. An empty absent text means the default has no JSON form.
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
    // Short prefixes copy the full padded block and commit only prefix.size() bytes; the extra
    // bytes lie past the commit point and are overwritten by later output.
    if (f.prefix.size() > FieldInfo::kPad) return out_.put(f.prefix);
    char* q = out_.room(FieldInfo::kPad);
    std::memcpy(q, f.padded, FieldInfo::kPad);
    out_.commit(q + f.prefix.size());
  }
  // Elements are written after a comma each; the first comma becomes the bracket.
  void close_list(std::size_t start, char open, char close) {
    // No elements leave nothing after start, so the open bracket is put. Otherwise the leading
    // comma is overwritten: ",1,2" becomes "[1,2]".
    if (out_.size() == start) {
      out_.put(open);
    } else {
      out_.at(start) = open;
    }
    out_.put(close);
  }
  void text(std::string_view s) {
    const auto end = reinterpret_cast<std::uintptr_t>(s.data() + s.size());
    const auto readable = reinterpret_cast<std::uintptr_t>(readable_end_);
    // Checking end <= readable first keeps the unsigned subtraction from wrapping. The 16-byte
    // margin lets put_padded_string read past the string's end.
    if (end <= readable && readable - end >= 16) {
      detail::put_padded_string(out_, s);
    } else {
      detail::put_string(out_, s);
    }
  }
  // Returns false so that callers can write `return fail(...)`.
  bool fail(std::string text) {
    error_text_ = std::move(text);
    return false;
  }
  bool malformed() { return fail("failed to read the serialized message"); }

  detail::Out& out_;
  // Bytes up to this address may be read by the block copy in text().
  const char* readable_end_;
  std::string error_text_;
};

// Every member is written with its leading comma; the first comma then becomes the
// opening brace.
bool Writer::message(std::string_view bytes, const MessageTable& t) {
  WireReader w = WireReader::of(bytes);
  // Up to four oneofs are tracked in stack arrays, and more use the vectors. A later member of the
  // same oneof replaces an earlier one, so the last one seen is written.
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
  for (std::size_t o = 0; o < t.oneofs.size(); ++o) members[o] = nullptr;

  // The mark where this message's output begins; its first comma becomes '{'.
  const std::size_t start = out_.size();
  std::size_t next = 0;  // the first field without a oneof that is not written yet
  while (!w.done()) {
    std::uint64_t tag;
    if (!w.tag(tag)) return malformed();
    // The low three bits of a tag are the wire type and the rest is the field number.
    const auto wire_type = static_cast<int>(tag & 7);
    const FieldInfo* f = t.field_numbered(tag >> 3);
    // Unknown field numbers, and wire types the table's bit mask does not allow for the field, are
    // skipped rather than refused.
    if (f == nullptr || ((f->wire_types >> wire_type) & 1) == 0) {
      if (w.skip(wire_type) != wire::Fault::None) return malformed();
      continue;
    }
    if (f->oneof >= 0) {
      WireValue v;
      // A delimited value is a view into bytes, so it stays valid until the oneofs are written
      // below.
      if (!read_value(w, f->value.encoding, v)) return malformed();
      members[f->oneof] = f;
      member_values[f->oneof] = v;
      continue;
    }
    // field_numbered returns a pointer into t.fields, so the difference is the field's table
    // index.
    const auto at = static_cast<std::size_t>(f - t.fields.data());
    if (at < next) {  // not in field-number order: not from a serializer we know
      if (w.skip(wire_type) != wire::Fault::None) return malformed();
      continue;
    }
    // Example: with next=0 and at=2, fields 0 and 1 get their absent form before field 2 is
    // written.
    for (; next < at; ++next) {
      if (!absent(t.fields[next])) return false;
    }
    key(*f);
    if (!field(w, *f, wire_type, tag)) return false;
    // list and map consume every immediately following repeat of their tag. A later non-adjacent
    // repeat therefore has at < next and is skipped.
    next = at + 1;
  }
  // Only the first plain_count table entries are filled in with their absent form.
  for (; next < t.plain_count; ++next) {
    if (!absent(t.fields[next])) return false;
  }
  // Held-back oneof members are written in oneof index order, each with its key.
  for (std::size_t o = 0; o < t.oneofs.size(); ++o) {
    if (members[o] == nullptr) continue;
    key(*members[o]);
    if (!value(members[o]->value, member_values[o])) return false;
  }
  // A message with nothing written, not even an absent form, becomes "{}".
  if (out_.size() == start) {
    out_.put("{}");
  } else {
    out_.at(start) = '{';
    out_.put('}');
  }
  return true;
}

bool Writer::field(WireReader& w, const FieldInfo& f, int wire_type, std::uint64_t tag) {
  switch (f.shape) {
    // Repeated and map fields read their own elements, including any repeats of the tag that
    // follow.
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
  const std::size_t start = out_.size();
  for (;;) {
    // A delimited wire type on a field whose elements are not delimited is a packed run. wire_type
    // is re-read each round, so packed and unpacked runs may alternate.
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
    if (w.done()) break;
    const std::uint64_t next = w.peek_tag();
    if ((next >> 3) != (tag >> 3)) break;
    std::uint64_t ignored;
    // The tag was already peeked, so this read only advances past it.
    w.tag(ignored);
    wire_type = static_cast<int>(next & 7);
  }
  close_list(start, '[', ']');
  return true;
}

// Entries are messages of a key (1) and a value (2); either may be left out at its
// default.
bool Writer::map(WireReader& w, const FieldInfo& f, std::uint64_t tag) {
  const std::size_t start = out_.size();
  // Only the encoding is set, which is all that signed_of looks at.
  ValueType key_type;
  key_type.encoding = encoding_of(f.map_key->type());
  for (;;) {
    std::string_view entry;
    if (!w.delimited(entry)) return malformed();
    WireReader e = WireReader::of(entry);
    // Zeroed, so a left-out key or value is read as 0, false or an empty string.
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
    // JSON object keys must be strings, so numbers and bools are quoted. A sint32 key holding
    // varint 3 becomes "-2".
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
      default:
        out_.put('"');
        detail::put_uint(out_, f.map_key->cpp_type() == pb::FieldDescriptor::CPPTYPE_UINT32
                                   ? static_cast<std::uint32_t>(key.number)
                                   : key.number);
        out_.put('"');
        break;
    }
    out_.put(':');
    // A left-out enum value stands for number 0, so this is refused when the enum has no name for
    // 0.
    if (!has_value && f.value.kind == Kind::Enum && f.value.enumeration->name(0) == nullptr) {
      return fail("Invalid variant 0");
    }
    if (!value(f.value, val)) return false;
    // As in list, entries continue only while the next tag carries the same field number.
    if (w.done() || (w.peek_tag() >> 3) != (tag >> 3)) break;
    std::uint64_t ignored;
    w.tag(ignored);
  }
  close_list(start, '{', '}');
  return true;
}

bool Writer::value(const ValueType& t, const WireValue& v) {
  switch (t.kind) {
    case Kind::String: text(v.bytes); return true;
    case Kind::Bytes: detail::put_base64(out_, v.bytes); return true;
    case Kind::Bool: out_.put(v.number != 0 ? "true" : "false"); return true;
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
      // Only the low 32 bits of a fixed32 read carry the float's bit pattern.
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
      // quoted_name returns the name with its quotes, ready to put. A number without a name fails,
      // and the number is put in the text.
      const std::string* name = t.enumeration->quoted_name(number);
      if (name == nullptr) return fail("Invalid variant " + std::to_string(number));
      out_.put(*name);
      return true;
    }
    case Kind::Timestamp: return timestamp(v.bytes);
    case Kind::Any: return any(v.bytes);
    case Kind::Message: return message(v.bytes, *t.message);
  }
  return true;
}

// Seconds (field 1) and nanos (field 2) are taken only as varints; any other field is skipped, and
// a missing field stays 0. Nanos keeps only its low 32 bits.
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
  const char* failure = detail::put_timestamp(out_, static_cast<std::int64_t>(seconds),
                                              static_cast<std::int32_t>(static_cast<std::uint32_t>(nanos)));
  // put_timestamp returns null on success. Otherwise its text is recorded and false is returned.
  return failure == nullptr || fail(failure);
}

// The type URL (field 1) and value (field 2) are taken as delimited views, with a later occurrence
// replacing an earlier one; other fields are skipped.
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

template <class Target>
std::optional<std::string> write_serialized(Target& out, std::string_view bytes, const pb::Descriptor* type,
                                            const char* readable_end) {
  detail::Out o(out);
  // On failure the target is truncated back to this mark, so it holds no partial JSON.
  const std::size_t mark = o.size();
  // A usual size for the JSON form, grown if need be (a large record in further blocks).
  o.room(std::min(bytes.size() * 3 + 256, Buffer::kLargestBlock));
  Writer w(o, readable_end);
  if (w.message(bytes, table_for(type))) return std::nullopt;
  o.truncate(mark);
  return w.take_error();
}

template <class Target>
std::optional<std::string> write_message(Target& out, const pb::Message& m) {
  // Strings are copied out of the serialized form in whole 16-byte blocks: it is padded.
  constexpr std::size_t kPadding = 16;
  // The buffer is reused across calls on the same thread, so the bytes it holds are only valid
  // during this call.
  thread_local std::string serialized;
  serialized.clear();
  // Partial serialization lets messages with unset required fields through.
  if (!m.SerializePartialToString(&serialized)) return "failed to serialize the message";
  serialized.append(kPadding, '\0');
  // The view leaves out the 16 zero bytes, but readable_end points past them, so strings near the
  // end can still be block-copied.
  const std::string_view bytes(serialized.data(), serialized.size() - kPadding);
  return write_serialized(out, bytes, m.GetDescriptor(), serialized.data() + serialized.size());
}

}  // namespace

std::optional<std::string> write(std::string& out, const pb::Message& m) { return write_message(out, m); }
std::optional<std::string> write(Buffer& out, const pb::Message& m) { return write_message(out, m); }

std::optional<std::string> write(Buffer& out, std::string_view bytes, const pb::Descriptor* type,
                                 std::string_view within) {
  const char* readable_end = within.data() + within.size();
  // within is trusted only when it is non-empty and reaches at least to the end of bytes.
  // Otherwise no byte past bytes may be read.
  if (within.empty() || readable_end < bytes.data() + bytes.size()) readable_end = bytes.data() + bytes.size();
  return write_serialized(out, bytes, type, readable_end);
}

}  // namespace tarvex::json
