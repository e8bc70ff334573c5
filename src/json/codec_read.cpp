/*
 * Reads one JSON value into a protobuf message through reflection, guided by the per-descriptor
 * tables from tables.hpp. The Reader holds only a tokenizer reference: message() walks an object's
 * members, finds each field in its MessageTable and hands it to field(), which sends repeated
 * fields to list(), maps to map() and everything else to single(). Below these, small readers
 * handle each scalar kind, and numbers are also accepted in string form. Every reader returns
 * false with the refusal left in the tokenizer. A refusal left unplaced is placed by the enclosing
 * array or object after it skips to its closing bracket.
 */
#include "json/codec.hpp"

// The reader: one JSON value at the tokenizer into a message, field by field through its
// reflection, with the refusal texts the gateway's clients know.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>

#include <limits>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "json/scalars.hpp"
#include "json/tables.hpp"

namespace tarvex::json {

namespace pb = google::protobuf;

namespace {

using namespace detail;

// Refusal for an integer or floating field whose value is neither a JSON number nor a string, or
// whose number does not fit the target type.
constexpr std::string_view kNoVariantMatched =
    "data did not match any variant of untagged enum Content";

// A generated Timestamp is set directly; any other message is written through reflection, as an
// int64 field numbered 1 and an int32 field numbered 2.
void set_timestamp(pb::Message& m, std::int64_t seconds, std::int32_t nanos) {
  if (auto* ts = dynamic_cast<pb::Timestamp*>(&m)) {
    ts->set_seconds(seconds);
    ts->set_nanos(nanos);
    return;
  }
  const pb::Reflection* r = m.GetReflection();
  r->SetInt64(&m, m.GetDescriptor()->FindFieldByNumber(1), seconds);
  r->SetInt32(&m, m.GetDescriptor()->FindFieldByNumber(2), nanos);
}

// A value of a number kind, held whole so that its string form can be tried first.
struct NumberToken {
  // number is filled only when what is Number, and text only when what is String; Other marks a
  // null, boolean, array or object that was consumed whole.
  enum class What : std::uint8_t { Number, String, Other } what = What::Other;
  Number number;
  std::string_view text;
};

// Each method consumes exactly one JSON value, or stops at a refusal recorded in t_, and returns
// false on failure; no other state is kept between calls.
class Reader {
 public:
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

// An array is still entered and skipped to its end before the refusal is placed, so the error
// position comes after the whole sequence rather than at its opening bracket.
bool Reader::message(pb::Message& m, const MessageTable& t) {
  const int c = t_.skip_whitespace();
  if (c == Tokenizer::kEnd) return t_.fail_peek(syntax::kEofValue);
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

  // Duplicate detection keeps one bit per field slot. Four inline words cover 256 slots; a larger
  // table gets slots/64+1 heap words, e.g. 300 slots need 5 words, which is 320 bits.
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
  int expected = 0;  // members usually come in the writer's order
  for (;;) {
    bool more;
    if (!t_.next_member(first, more)) return false;
    if (!more) break;
    t_.eat();
    std::string_view name;
    if (!t_.parse_string(name)) return false;
    // Passing the index after the last match lets an in-order document find each name at its
    // expected position first.
    const int index = t.lookup_after(name, expected);
    // Unknown member names are accepted, and their values are skipped whatever their type.
    if (index < 0) {
      if (!t_.member_colon() || !t_.skip_value()) return false;
      continue;
    }
    expected = index + 1;
    const FieldInfo& f = t.fields[static_cast<std::size_t>(index)];
    const auto word = static_cast<std::size_t>(f.slot) / 64;
    const std::uint64_t bit = std::uint64_t{1} << (f.slot % 64);
    // A repeated key is refused before its value is read; breaking out of the loop lets the
    // refusal be placed after the object.
    if ((seen[word] & bit) != 0) {
      t_.fail_unplaced(f.duplicate);
      unplaced = true;
      break;
    }
    if (!t_.member_colon()) return false;
    bool present = true;
    if (!field(m, r, f, present)) {
      // An error that is already placed is final; only an unplaced one goes on to skip the rest of
      // the object.
      if (t_.error().placed()) return false;
      unplaced = true;
      break;
    }
    // A null that leaves the field absent sets no bit, so null followed by a real value for the
    // same key is not refused as a duplicate.
    if (present) seen[word] |= bit;
  }
  if (unplaced) {
    // The object's reader places what its members left unplaced, past the closing brace
    // when that follows.
    t_.end_object_after_error();
    t_.place_error();
    return false;
  }
  if (!t_.end_object()) return false;
  t_.leave();
  return true;
}

// Only a leading 'n' is consumed; any other token is left for the caller. A word that starts with
// 'n' but is not null fails in parse_ident.
bool Reader::null_here(bool& is_null) {
  is_null = false;
  if (t_.skip_whitespace() != 'n') return true;
  t_.eat();
  if (!t_.parse_ident("ull")) return false;
  is_null = true;
  return true;
}

// null means absent only for fields with presence and for oneof members. A plain field reaches
// single(), where its kind's reader refuses null, while lists and maps refuse anything but '[' or
// '{'.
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
  // present stays true here, so the caller marks the slot as seen.
  return single(m, r, f.fd, f.value);
}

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
    // An Any is read like any other nested message, as an object of its table's fields;
    // MutableMessage creates the submessage if it is not yet set.
    case Kind::Any:
    case Kind::Message:
      return message(*r->MutableMessage(&m, fd), *v.message);
  }
  return true;
}

// Elements are appended one by one. The ones added before a failure stay in m until read_value
// clears it.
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
    // As in message(): an error from an element that is not yet placed is placed only after the
    // rest of the array is skipped.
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

// JSON object keys are always strings, so the key text is converted to the key field's type.
// Integer keys use the same text parser as quoted numbers, and bool keys must be exactly "true" or
// "false". Every refusal here is left unplaced, for map() to place.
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
    // Of the key types a map can have, the only one left for this branch is unsigned 64-bit.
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
  const int c = t_.skip_whitespace();
  if (c == Tokenizer::kEnd) return t_.fail_peek(syntax::kEofValue);
  if (c != '{') return t_.fail_invalid_type("a map");
  if (!t_.enter()) return false;
  // Keys are searched linearly while at most 16 distinct keys have been seen. The 17th new key
  // moves all of them into the hash index, and every later lookup uses the index.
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
    std::string key(key_view);
    if (!t_.member_colon()) return false;

    pb::Message* entry = nullptr;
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
      entry = r->AddMessage(&m, f.fd);
      // set_map_key only leaves unplaced refusals, so the rest of the object is skipped here
      // without a placed() check.
      if (!set_map_key(*entry, f.map_key, key)) {
        t_.end_object_after_error();
        t_.place_error();
        return false;
      }
      if (!index.empty()) {
        index.emplace(std::move(key), entry);
      } else {
        entries.emplace_back(std::move(key), entry);
        if (entries.size() > kLinear) {
          for (auto& [k, e] : entries) index.emplace(std::move(k), e);
          entries.clear();
        }
      }
    } else {
      // Clearing is needed for message values: MutableMessage would return the old submessage, and
      // the new object's members would be merged into it instead of replacing it.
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

// expecting names the wanted type in the refusal for a value that is not a string. The returned
// view is copied by each caller before it keeps the text.
bool Reader::string(std::string_view& out, std::string_view expecting) {
  const int c = t_.skip_whitespace();
  if (c == Tokenizer::kEnd) return t_.fail_peek(syntax::kEofValue);
  if (c != '"') return t_.fail_invalid_type(expecting);
  t_.eat();
  return t_.parse_string(out);
}

bool Reader::boolean(bool& out) {
  const int c = t_.skip_whitespace();
  if (c == Tokenizer::kEnd) return t_.fail_peek(syntax::kEofValue);
  // The first letter decides the value; parse_ident then requires the rest of the word, so "tru"
  // or "trux" fails.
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

// Any value is read in full before the caller judges it, so a refusal of a null, boolean, array or
// object comes after the complete value.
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
    if constexpr (std::is_signed_v<T>) {
      if (n.kind == Number::Kind::Negative && n.i >= std::numeric_limits<T>::min()) {
        out = static_cast<T>(n.i);
        return true;
      }
    }
  }
  return t_.fail_unplaced(std::string(kNoVariantMatched));
}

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

// Variants are taken by name as strings, or by number when the integer fits an int and the table
// names it. Null, booleans and fractional numbers are refused by their type, and arrays and
// objects are skipped before their refusal is placed.
bool Reader::enumeration(const EnumTable& e, int& out) {
  const int c = t_.skip_whitespace();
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
  // An unsigned value must be at most INT_MAX, and a negative one at least INT_MIN. For example,
  // 3000000000 fails this check and ends in the invalid-value refusal even before its name is
  // looked up.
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

// Timestamps are only accepted as RFC 3339 strings; parse_rfc3339 supplies the refusal text for a
// string it cannot parse.
bool Reader::timestamp(std::int64_t& seconds, std::int32_t& nanos) {
  std::string_view s;
  if (!string(s, "a date string")) return false;
  if (auto e = parse_rfc3339(s, seconds, nanos)) return t_.fail_here(*e);
  return true;
}

// The string is decoded by decode_bytes, and its refusal text is passed on unchanged.
bool Reader::bytes(std::string& out) {
  std::string_view s;
  if (!string(s, "a base64 string")) return false;
  if (auto e = decode_bytes(s, out)) return t_.fail_here(*e);
  return true;
}

}  // namespace

// Clearing first means fields missing from the JSON keep their defaults. Clearing again on failure
// drops the fields that were set before the refusal.
bool read_value(Tokenizer& t, pb::Message& m) {
  m.Clear();
  if (Reader(t).message(m, table_for(m.GetDescriptor()))) return true;
  m.Clear();
  return false;
}

std::optional<Error> read(Tokenizer& t, pb::Message& m) {
  if (read_value(t, m)) return std::nullopt;
  return t.take_error();
}

std::optional<Error> read(std::string_view json, pb::Message& m) {
  Tokenizer t(json);
  // finish() rejects anything but whitespace after the value, so m is cleared even when read_value
  // succeeded.
  if (read_value(t, m) && t.finish()) return std::nullopt;
  m.Clear();
  return t.take_error();
}

bool read_string_value(Tokenizer& t, std::string& out) {
  std::string_view s;
  if (!Reader(t).string(s, "a string")) return false;
  // The view is copied so that out owns its text.
  out.assign(s);
  return true;
}

}  // namespace tarvex::json
