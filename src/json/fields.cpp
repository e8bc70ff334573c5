/*
 * Reads small records with a fixed field list out of JSON text through the Tokenizer, writing one
 * FieldValue per field in field order. read_record takes an object, matching known keys to fields
 * and skipping other members. When the shape allows, it also takes an array holding the values in
 * field order. The seen flags in `out` carry the duplicate and missing-field state, so they must
 * start false. read_document and read_document_list add the whole-text check and turn the
 * tokenizer's error into formatted text.
 */
#include "json/fields.hpp"

#include "json/codec.hpp"

namespace tarvex::json {
namespace {

// A minus sign is passed on to the number parser so that a negative integer is refused as an
// invalid value, not as a wrong type. For example, -3 gives "invalid value: ..., expected u64",
// while 1.5 gives "invalid type: ...".
bool read_unsigned(Tokenizer& t, std::uint64_t& out, std::string_view expected) {
  int c = t.skip_whitespace();
  if (c == Tokenizer::kEnd) return t.fail_peek(syntax::kEofValue);
  if (c != '-' && (c < '0' || c > '9')) return t.fail_invalid_type(expected);
  Number n;
  if (!t.parse_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned: out = n.u; return true;
    case Number::Kind::Negative:
      return t.fail_here("invalid value: " + describe(n) + ", expected " + std::string(expected));
    case Number::Kind::Float:
      return t.fail_here("invalid type: " + describe(n) + ", expected " + std::string(expected));
  }
  return false;
}

// The string must match one of the allowed names exactly, and it is copied only on a hit. On a
// miss, two names are listed as "`a` or `b`", and more as "one of `a`, `b`, `c`".
bool read_variant(Tokenizer& t, std::span<const std::string_view> variants, std::string& out) {
  int c = t.skip_whitespace();
  if (c == Tokenizer::kEnd) return t.fail_peek(syntax::kEofValue);
  if (c != '"') return t.fail_peek(syntax::kExpectedValue);
  t.eat();
  std::string_view s;
  if (!t.parse_string(s)) return false;
  for (auto v : variants)
    if (v == s) {
      out.assign(s);
      return true;
    }
  std::string text = "unknown variant `";
  text.append(s).append("`, expected ");
  if (variants.size() == 2) {
    text.append("`").append(variants[0]).append("` or `").append(variants[1]).append("`");
  } else {
    text.append("one of ");
    for (size_t i = 0; i < variants.size(); ++i) text.append(i ? ", `" : "`").append(variants[i]).append("`");
  }
  return t.fail_here(text);
}

// For OptionalString, a leading n must spell null and clears text; anything else is read as a
// string. Bool checks the first letter, stores 1 or 0, then checks the rest of the word. Id turns
// an integer into its decimal digits, so 42 and "42" give the same text.
bool read_field(Tokenizer& t, const FieldSpec& f, FieldValue& v) {
  switch (f.kind) {
    case FieldKind::Variant: v.text.emplace(); return read_variant(t, f.variants, *v.text);
    case FieldKind::String: v.text.emplace(); return read_string_value(t, *v.text);
    case FieldKind::OptionalString: {
      if (t.skip_whitespace() == 'n') {
        t.eat();
        if (!t.parse_ident("ull")) return false;
        v.text.reset();
        return true;
      }
      v.text.emplace();
      return read_string_value(t, *v.text);
    }
    case FieldKind::Unsigned: return read_unsigned(t, v.number, "u64");
    case FieldKind::Bool: {
      const int c = t.skip_whitespace();
      if (c == Tokenizer::kEnd) return t.fail_peek(syntax::kEofValue);
      if (c != 't' && c != 'f') return t.fail_invalid_type("a boolean");
      t.eat();
      v.number = c == 't';
      return t.parse_ident(c == 't' ? "rue" : "alse");
    }
    case FieldKind::Id: {
      int c = t.skip_whitespace();
      if (c == '-' || (c >= '0' && c <= '9')) {
        std::uint64_t n = 0;
        if (!read_unsigned(t, n, "a string or an unsigned integer")) return false;
        v.text = std::to_string(n);
        return true;
      }
      if (c == '"') {
        v.text.emplace();
        return read_string_value(t, *v.text);
      }
      if (c == Tokenizer::kEnd) return t.fail_peek(syntax::kEofValue);
      return t.fail_invalid_type("a string or an unsigned integer");
    }
  }
  return false;
}

bool required(FieldKind k) { return k != FieldKind::OptionalString; }

std::string expected_struct(const RecordShape& shape) { return "struct " + std::string(shape.name); }

}  // namespace

bool read_record(Tokenizer& t, const RecordShape& shape, std::span<FieldValue> out) {
  int c = t.skip_whitespace();
  if (c == Tokenizer::kEnd) return t.fail_peek(syntax::kEofValue);
  // In array form there is one element per field, in field order. If the array closes after i of m
  // elements, the refusal names both: two of three gives "invalid length 2, expected struct X with
  // 3 elements". The array is then consumed before the error is placed.
  if (c == '[' && shape.array_form) {
    if (!t.enter()) return false;
    bool first = true;
    for (size_t i = 0; i < shape.fields.size(); ++i) {
      bool more = false;
      if (!t.next_element(first, more)) return false;
      if (!more) {
        size_t m = shape.fields.size();
        t.fail_unplaced("invalid length " + std::to_string(i) + ", expected " + expected_struct(shape) + " with " +
                        std::to_string(m) + (m == 1 ? " element" : " elements"));
        t.end_array_after_error();
        t.place_error();
        return false;
      }
      if (!read_field(t, shape.fields[i], out[i])) return false;
      out[i].seen = true;
    }
    if (!t.end_array()) return false;
    t.leave();
    return true;
  }
  if (c != '{') return t.fail_invalid_type(expected_struct(shape));
  if (!t.enter()) return false;
  bool first = true;
  for (;;) {
    bool more = false;
    if (!t.next_member(first, more)) return false;
    if (!more) break;
    t.eat();
    std::string_view key;
    if (!t.parse_string(key)) return false;
    size_t i = 0;
    while (i < shape.fields.size() && shape.fields[i].key != key) ++i;
    // A repeated known key is refused at the key, before its value is read. Repeated unknown keys
    // are skipped like any other unknown member.
    if (i < shape.fields.size() && out[i].seen) {
      t.fail_unplaced("duplicate field `" + std::string(shape.fields[i].key) + "`");
      t.end_object_after_error();
      t.place_error();
      return false;
    }
    if (!t.member_colon()) return false;
    if (i == shape.fields.size()) {
      if (!t.skip_value()) return false;
      continue;
    }
    if (!read_field(t, shape.fields[i], out[i])) return false;
    out[i].seen = true;
  }
  // Once no members remain, every field except OptionalString must have been seen. The first
  // missing one in field order is reported.
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    if (out[i].seen || !required(shape.fields[i].kind)) continue;
    t.fail_unplaced("missing field `" + std::string(shape.fields[i].key) + "`");
    t.end_object_after_error();
    t.place_error();
    return false;
  }
  if (!t.end_object()) return false;
  t.leave();
  return true;
}

// After the record, finish checks the rest of the text. Either failure is placed and formatted
// with its position.
std::optional<std::string> read_document(std::string_view text, const RecordShape& shape, std::span<FieldValue> out) {
  Tokenizer t(text);
  if (!read_record(t, shape, out) || !t.finish()) {
    t.place_error();
    return format_error(t.error());
  }
  return std::nullopt;
}

// ok holds the last step's result, so an empty array succeeds. The first failing element reader
// ends the loop with ok false. Input that is not an array is refused as "a sequence".
std::optional<std::string> read_document_list(std::string_view text, ValueReader read_element) {
  Tokenizer t(text);
  bool ok = false;
  if (const int c = t.skip_whitespace(); c == Tokenizer::kEnd) {
    t.fail_peek(syntax::kEofValue);
  } else if (c != '[') {
    t.fail_invalid_type("a sequence");
  } else if (t.enter()) {
    bool first = true, more = false;
    while ((ok = t.next_element(first, more)) && more) {
      if (!(ok = read_element(t))) break;
    }
    if (ok && (ok = t.end_array())) t.leave();
  }
  if (!ok || !t.finish()) {
    t.place_error();
    return format_error(t.error());
  }
  return std::nullopt;
}

}  // namespace tarvex::json
