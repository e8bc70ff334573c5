#include "v1/tokens/records.hpp"

#include <algorithm>
#include <vector>

#include "json/writer.hpp"

namespace tarvex::v1::tokens {
namespace {

using json::Tokenizer;
namespace syntax = json::syntax;

bool read_string(Tokenizer& t, std::string& out) {
  int c = t.skip_whitespace();
  if (c == Tokenizer::kEnd) return t.fail_peek(syntax::kEofValue);
  if (c != '"') return t.fail_invalid_type("a string");
  t.eat();
  std::string_view s;
  if (!t.parse_string(s)) return false;
  out.assign(s);
  return true;
}

bool read_unsigned(Tokenizer& t, std::uint64_t& out, std::string_view expected) {
  int c = t.skip_whitespace();
  if (c == Tokenizer::kEnd) return t.fail_peek(syntax::kEofValue);
  if (c != '-' && (c < '0' || c > '9')) return t.fail_invalid_type(expected);
  json::Number n;
  if (!t.parse_number(n)) return false;
  switch (n.kind) {
    case json::Number::Kind::Unsigned: out = n.u; return true;
    case json::Number::Kind::Negative:
      return t.fail_here("invalid value: " + json::describe(n) + ", expected " + std::string(expected));
    case json::Number::Kind::Float:
      return t.fail_here("invalid type: " + json::describe(n) + ", expected " + std::string(expected));
  }
  return false;
}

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

bool read_field(Tokenizer& t, const FieldSpec& f, FieldValue& v) {
  switch (f.kind) {
    case FieldKind::Variant: v.text.emplace(); return read_variant(t, f.variants, *v.text);
    case FieldKind::String: v.text.emplace(); return read_string(t, *v.text);
    case FieldKind::OptionalString: {
      if (t.skip_whitespace() == 'n') {
        t.eat();
        if (!t.parse_ident("ull")) return false;
        v.text.reset();
        return true;
      }
      v.text.emplace();
      return read_string(t, *v.text);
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
        return read_string(t, *v.text);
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

std::optional<std::string> read_document(std::string_view text, const RecordShape& shape, std::span<FieldValue> out) {
  Tokenizer t(text);
  if (!read_record(t, shape, out) || !t.finish()) {
    t.place_error();
    return json::format_error(t.error());
  }
  return std::nullopt;
}

std::optional<std::string> read_document_list(std::string_view text, const RecordShape& shape,
                                              const std::function<void(std::span<FieldValue>)>& each) {
  Tokenizer t(text);
  std::vector<FieldValue> values(shape.fields.size());
  bool ok = false;
  if (const int c = t.skip_whitespace(); c == Tokenizer::kEnd) {
    t.fail_peek(syntax::kEofValue);
  } else if (c != '[') {
    t.fail_invalid_type("a sequence");
  } else if (t.enter()) {
    bool first = true, more = false;
    while ((ok = t.next_element(first, more)) && more) {
      std::fill(values.begin(), values.end(), FieldValue{});
      if (!(ok = read_record(t, shape, values))) break;
      each(values);
    }
    if (ok && (ok = t.end_array())) t.leave();
  }
  if (!ok || !t.finish()) {
    t.place_error();
    return json::format_error(t.error());
  }
  return std::nullopt;
}

namespace {

constexpr FieldSpec kOAuthParamsFields[] = {
    {"code", FieldKind::OptionalString},
    {"client_id", FieldKind::OptionalString},
    {"password", FieldKind::OptionalString},
    {"username", FieldKind::OptionalString},
};
constexpr FieldSpec kJwtTokenFields[] = {
    {"token", FieldKind::String},
    {"refresh_token", FieldKind::String},
};
constexpr FieldSpec kClaimsFields[] = {
    {"exp", FieldKind::Unsigned},
    {"user", FieldKind::String},
};

}  // namespace

std::optional<std::string> read_oauth_params(std::string_view body, JsonOAuthParams& out) {
  FieldValue v[4];
  if (auto err = read_document(body, {"JsonOAuthParams", kOAuthParamsFields}, v)) return err;
  out.code = std::move(v[0].text);
  out.client_id = std::move(v[1].text);
  out.password = std::move(v[2].text);
  out.username = std::move(v[3].text);
  return std::nullopt;
}

std::optional<std::string> read_jwt_token(std::string_view body, JsonJwtToken& out) {
  FieldValue v[2];
  if (auto err = read_document(body, {"JsonJwtToken", kJwtTokenFields}, v)) return err;
  out.token = std::move(*v[0].text);
  out.refresh_token = std::move(*v[1].text);
  return std::nullopt;
}

std::optional<std::string> read_claims(std::string_view text, Claims& out) {
  FieldValue v[2];
  if (auto err = read_document(text, {"Claims", kClaimsFields}, v)) return err;
  out.exp = v[0].number;
  out.user = std::move(*v[1].text);
  return std::nullopt;
}

std::string write_jwt_token(const JsonJwtToken& t) {
  std::string out = "{\"token\":";
  json::write_string(out, t.token);
  out.append(",\"refresh_token\":");
  json::write_string(out, t.refresh_token);
  out.push_back('}');
  return out;
}

std::string write_claims(const Claims& c) {
  std::string out = "{\"exp\":";
  json::write_uint(out, c.exp);
  out.append(",\"user\":");
  json::write_string(out, c.user);
  out.push_back('}');
  return out;
}

std::string write_oauth_error(std::string_view error, std::string_view description) {
  std::string out = "{\"error\":";
  json::write_string(out, error);
  out.append(",\"error_description\":");
  json::write_string(out, description);
  out.push_back('}');
  return out;
}

}  // namespace tarvex::v1::tokens
