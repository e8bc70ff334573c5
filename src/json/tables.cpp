/*
 * Builds, once per protobuf message or enum type, the lookup tables the JSON codec reads: fields
 * in write order with keys, wire-type masks and ready-made output bytes, a field-number index, and
 * an open-addressing member-name table. The Registry builds tables under one mutex and owns them
 * through unique_ptr in maps keyed by descriptor, so returned references stay valid as the maps
 * grow; nothing is ever erased. Building a message table recurses through value_type_locked into
 * nested message and enum types. table_for puts thread-local caches in front, so the mutex is
 * taken only on a thread's first request for a type.
 */
#include "json/tables.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "json/primitives.hpp"

namespace tarvex::json::detail {

namespace {

class Registry {
 public:
  const MessageTable& message(const pb::Descriptor* d) {
    std::lock_guard lock(mutex_);
    return message_locked(d);
  }

 private:
  const MessageTable& message_locked(const pb::Descriptor* d);
  const EnumTable& enumeration_locked(const pb::EnumDescriptor* d);
  ValueType value_type_locked(const pb::FieldDescriptor* f);

  std::mutex mutex_;
  std::unordered_map<const pb::Descriptor*, std::unique_ptr<MessageTable>> messages_;
  std::unordered_map<const pb::EnumDescriptor*, std::unique_ptr<EnumTable>> enums_;
};

const EnumTable& Registry::enumeration_locked(const pb::EnumDescriptor* d) {
  auto& slot = enums_[d];
  if (slot) return *slot;
  slot = std::make_unique<EnumTable>();
  EnumTable& e = *slot;
  std::vector<const pb::EnumValueDescriptor*> values;
  for (int i = 0; i < d->value_count(); ++i) values.push_back(d->value(i));
  // A stable sort by number keeps declaration order among aliases that share a number, so the loop
  // below keeps the first declared name.
  std::stable_sort(values.begin(), values.end(),
                   [](auto* a, auto* b) { return a->number() < b->number(); });
  e.min = values.front()->number();
  const int max = values.back()->number();
  // The name array is dense from the lowest to the highest number: values 0, 1 and 5 give six
  // entries, with nullptr at 2, 3 and 4.
  e.by_number.assign(static_cast<std::size_t>(max - e.min + 1), nullptr);
  e.quoted.resize(e.by_number.size());
  for (const auto* v : values) {
    const auto k = static_cast<std::size_t>(v->number() - e.min);
    if (e.by_number[k] != nullptr) continue;  // an alias keeps the first name
    e.by_number[k] = &v->name();
    e.quoted[k].append("\"").append(v->name()).append("\"");
    // `names` holds one entry per distinct number in ascending order; aliases appear neither here
    // nor in list and choices.
    e.names.emplace_back(v->name(), v->number());
  }
  auto quoted = [](std::string& out, std::string_view name, char mark) {
    out.push_back(mark);
    out.append(name);
    out.push_back(mark);
  };
  e.list.push_back('[');
  for (std::size_t i = 0; i < e.names.size(); ++i) {
    if (i > 0) e.list += ", ";
    quoted(e.list, e.names[i].first, '"');
  }
  e.list += "]";
  // A single name gives `A`, two give `A` or `B`, and every other count gives one of `A`, `B`, `C`
  // and so on.
  if (e.names.size() == 2) {
    quoted(e.choices, e.names[0].first, '`');
    e.choices += " or ";
    quoted(e.choices, e.names[1].first, '`');
  } else if (e.names.size() == 1) {
    quoted(e.choices, e.names[0].first, '`');
  } else {
    e.choices.append("one of ");
    for (std::size_t i = 0; i < e.names.size(); ++i) {
      if (i > 0) e.choices += ", ";
      quoted(e.choices, e.names[i].first, '`');
    }
  }
  return e;
}

ValueType Registry::value_type_locked(const pb::FieldDescriptor* f) {
  ValueType v;
  v.encoding = encoding_of(f->type());
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING:
      v.kind = f->type() == pb::FieldDescriptor::TYPE_BYTES ? Kind::Bytes : Kind::String;
      break;
    case pb::FieldDescriptor::CPPTYPE_BOOL: v.kind = Kind::Bool; break;
    case pb::FieldDescriptor::CPPTYPE_INT32: v.kind = Kind::Int32; break;
    case pb::FieldDescriptor::CPPTYPE_INT64: v.kind = Kind::Int64; break;
    case pb::FieldDescriptor::CPPTYPE_UINT32: v.kind = Kind::UInt32; break;
    case pb::FieldDescriptor::CPPTYPE_UINT64: v.kind = Kind::UInt64; break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT: v.kind = Kind::Float; break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: v.kind = Kind::Double; break;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      v.kind = Kind::Enum;
      v.enumeration = &enumeration_locked(f->enum_type());
      break;
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      const pb::Descriptor* d = f->message_type();
      // Timestamp gets no message table. Any and every other message type get one, built now if
      // needed, which may recurse back into message_locked.
      if (d->full_name() == "google.protobuf.Timestamp") {
        v.kind = Kind::Timestamp;
      } else {
        v.kind = d->full_name() == "google.protobuf.Any" ? Kind::Any : Kind::Message;
        v.message = &message_locked(d);
      }
      break;
    }
  }
  return v;
}

// What a field that holds nothing is written as; empty where the writer has to look (an
// enumeration without a name for 0 fails like any other number).
std::string absent_json(const FieldInfo& f) {
  // Only plain fields get a value. Optional fields, and kinds without a fixed empty form such as
  // messages, get the empty string, leaving the decision to the writer. 64-bit integers are
  // quoted, as the protobuf JSON mapping writes them.
  if (f.shape == Shape::Repeated) return "[]";
  if (f.shape == Shape::Map) return "{}";
  if (f.shape != Shape::Plain) return "";
  switch (f.value.kind) {
    case Kind::String:
    case Kind::Bytes: return "\"\"";
    case Kind::Bool: return "false";
    case Kind::Int32:
    case Kind::UInt32: return "0";
    case Kind::Int64:
    case Kind::UInt64: return "\"0\"";
    case Kind::Float:
    case Kind::Double: return "0.0";
    case Kind::Enum: {
      const std::string* name = f.value.enumeration->quoted_name(0);
      return name ? *name : "";
    }
    default: return "";
  }
}

const MessageTable& Registry::message_locked(const pb::Descriptor* d) {
  auto& slot = messages_[d];
  if (slot) return *slot;  // built, or being built further up (a recursive type)
  slot = std::make_unique<MessageTable>();
  MessageTable& t = *slot;
  t.descriptor = d;
  t.expecting = "struct " + d->full_name();

  // Write order: fields outside real oneofs sorted by number come first, then each real oneof's
  // members in declaration order, one oneof after another.
  std::vector<const pb::FieldDescriptor*> plain;
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->real_containing_oneof() == nullptr) plain.push_back(d->field(i));
  }
  std::stable_sort(plain.begin(), plain.end(),
                   [](auto* a, auto* b) { return a->number() < b->number(); });
  std::vector<const pb::FieldDescriptor*> order = plain;
  for (int o = 0; o < d->real_oneof_decl_count(); ++o) {
    const pb::OneofDescriptor* od = d->oneof_decl(o);
    t.oneofs.push_back(od);
    for (int i = 0; i < od->field_count(); ++i) order.push_back(od->field(i));
  }
  t.plain_count = plain.size();

  for (const pb::FieldDescriptor* f : order) {
    FieldInfo info;
    info.fd = f;
    if (f->is_map()) {
      info.shape = Shape::Map;
      info.map_key = f->message_type()->map_key();
      info.map_value = f->message_type()->map_value();
      info.value = value_type_locked(info.map_value);
    } else {
      info.shape = f->is_repeated() ? Shape::Repeated
                   : (f->has_presence() ? Shape::Optional : Shape::Plain);
      info.value = value_type_locked(f);
    }
    if (const auto* od = f->real_containing_oneof()) {
      info.oneof = static_cast<int>(std::find(t.oneofs.begin(), t.oneofs.end(), od) - t.oneofs.begin());
      // All members of one oneof share a single slot after the plain fields, so a second member of
      // the same oneof counts as a repeat. For example, three plain fields and two oneofs give
      // slots 0 to 2 and then 3 and 4, so slots = 5.
      info.slot = static_cast<int>(t.plain_count) + info.oneof;
    } else {
      // Plain fields come first in order, so the current size of fields equals this field's
      // position among them.
      info.slot = static_cast<int>(t.fields.size());
    }
    info.key = f->json_name();
    info.prefix.push_back(',');
    write_string(info.prefix, info.key);
    info.prefix.push_back(':');
    // A prefix longer than kPad is cut short in padded; the full text remains in prefix.
    std::memcpy(info.padded, info.prefix.data(), std::min(info.prefix.size(), FieldInfo::kPad));
    info.wire_types = static_cast<std::uint8_t>(1u << wire_type_of(info.value.encoding));
    // Map entries always arrive length-delimited, and repeated fields also accept that wire type,
    // for packed lists.
    if (info.shape == Shape::Map) info.wire_types = 1u << 2;
    if (info.shape == Shape::Repeated) info.wire_types |= 1u << 2;  // packed numbers
    info.absent = absent_json(info);
    // The combined member is stored only when it fits in kPad bytes; otherwise absent_member_size
    // stays 0.
    if (!info.absent.empty() && info.prefix.size() + info.absent.size() <= FieldInfo::kPad) {
      std::memcpy(info.absent_member, info.prefix.data(), info.prefix.size());
      std::memcpy(info.absent_member + info.prefix.size(), info.absent.data(), info.absent.size());
      info.absent_member_size = static_cast<std::uint8_t>(info.prefix.size() + info.absent.size());
    }
    info.duplicate = "duplicate field `" + info.key + "`";
    t.fields.push_back(std::move(info));
  }
  t.slots = static_cast<int>(t.plain_count + t.oneofs.size());
  for (std::size_t i = 0; i < t.fields.size(); ++i) {
    const int number = t.fields[i].fd->number();
    if (number < MessageTable::kSmallNumbers) {
      // Positions are stored plus one so that 0 marks a number without a field; the vector grows
      // only up to the largest small number in use.
      if (t.by_small_number.size() <= static_cast<std::size_t>(number)) t.by_small_number.resize(static_cast<std::size_t>(number) + 1, 0);
      t.by_small_number[static_cast<std::size_t>(number)] = static_cast<std::int16_t>(i + 1);
    } else {
      t.by_large_number.emplace_back(number, static_cast<int>(i));
    }
  }
  std::sort(t.by_large_number.begin(), t.by_large_number.end());

  std::size_t names = 0;
  // A field is entered under its JSON name, and also under its declared name when that differs, so
  // either spelling finds it.
  for (const FieldInfo& info : t.fields) names += info.fd->name() == info.key ? 1 : 2;
  if (names > 0) {
    std::size_t size = 4;
    unsigned bits = 2;
    // The size is the smallest power of two, at least 4, that reaches twice the name count, which
    // keeps the table at most half full; key_shift keeps the hash's top bits. Five names need ten
    // slots, giving size 16, bits 4 and shift 60.
    while (size < names * 2) {
      size *= 2;
      ++bits;
    }
    t.key_slots.assign(size, {});
    t.key_shift = 64 - bits;
    // Keys are added only once fields has stopped growing, because each slot keeps a pointer into
    // a field's key string, and a reallocation of fields would move it.
    for (std::size_t i = 0; i < t.fields.size(); ++i) {
      const FieldInfo& info = t.fields[i];
      t.add_key(info.key, static_cast<int>(i));
      if (info.fd->name() != info.key) t.add_key(info.fd->name(), static_cast<int>(i));
    }
  }
  return t;
}

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

Encoding encoding_of(pb::FieldDescriptor::Type type) {
  switch (type) {
    case pb::FieldDescriptor::TYPE_SINT32:
    case pb::FieldDescriptor::TYPE_SINT64: return Encoding::ZigZag;
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
    case pb::FieldDescriptor::TYPE_FLOAT: return Encoding::Fixed32;
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
    case pb::FieldDescriptor::TYPE_DOUBLE: return Encoding::Fixed64;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE:
    case pb::FieldDescriptor::TYPE_GROUP: return Encoding::Delimited;
    default: return Encoding::Varint;
  }
}

const MessageTable& table_for(const pb::Descriptor* d) {
  // The last descriptor seen on this thread is checked first, then a per-thread map; the registry
  // and its mutex are reached only on a miss. Cached pointers never go stale because the registry
  // never frees a table.
  thread_local const pb::Descriptor* last = nullptr;
  thread_local const MessageTable* last_table = nullptr;
  if (d == last) return *last_table;
  thread_local std::unordered_map<const pb::Descriptor*, const MessageTable*> local;
  const MessageTable*& found = local[d];
  if (found == nullptr) found = &registry().message(d);
  last = d;
  last_table = found;
  return *found;
}

}  // namespace tarvex::json::detail
