/*
 * Reads and writes a record wrapped in a one-field envelope. The body is either a one-element
 * array or an object whose member named env.key holds the value; other members are skipped.
 * read_value parses the value itself, and refusals it leaves unplaced are placed by the helpers
 * below. On failure the record is cleared, and write_envelope removes whatever it wrote.
 */
#include "json/envelope.hpp"

#include <google/protobuf/message.h>

namespace tarvex::json {

namespace {

// A refusal that the value reader left unplaced is placed where the envelope's own
// reader stops: past the closing bracket when that follows.
bool place_after_array(Tokenizer& t) {
  if (!t.error().placed()) {
    t.end_array_after_error();
    t.place_error();
  }
  return false;
}

bool place_after_object(Tokenizer& t) {
  if (!t.error().placed()) {
    t.end_object_after_error();
    t.place_error();
  }
  return false;
}

bool read_body(Tokenizer& t, const Envelope& env, const ValueReader& read_value) {
  // c is the first character after whitespace, and it chooses between the array and object forms.
  const int c = t.skip_whitespace();
  if (c == Tokenizer::kEnd) return t.fail_peek(syntax::kEofValue);
  if (c == '[') {
    if (!t.enter()) return false;
    bool first = true, more;
    if (!t.next_element(first, more)) return false;
    if (!more) {
      t.fail_unplaced("invalid length 0, expected struct " + std::string(env.name) + " with 1 element");
      return place_after_array(t);
    }
    if (!read_value(t)) return place_after_array(t);
    if (!t.end_array()) return false;
    t.leave();
    return true;
  }
  if (c != '{') return t.fail_invalid_type("struct " + std::string(env.name));
  if (!t.enter()) return false;
  bool first = true, found = false;
  for (;;) {
    bool more;
    if (!t.next_member(first, more)) return false;
    if (!more) break;
    t.eat();
    std::string_view name;
    if (!t.parse_string(name)) return false;
    // Members with other names are skipped whole, value included.
    if (name != env.key) {
      if (!t.member_colon() || !t.skip_value()) return false;
      continue;
    }
    // A repeated key is refused before its value is read.
    if (found) {
      t.fail_unplaced("duplicate field `" + std::string(env.key) + "`");
      return place_after_object(t);
    }
    if (!t.member_colon()) return false;
    if (!read_value(t)) return place_after_object(t);
    found = true;
  }
  if (!found) {
    t.fail_unplaced("missing field `" + std::string(env.key) + "`");
    return place_after_object(t);
  }
  if (!t.end_object()) return false;
  t.leave();
  return true;
}

}  // namespace

std::optional<Error> read_envelope(std::string_view body, const Envelope& env, ValueReader read_value) {
  Tokenizer t(body);
  // Both the body reader and finish() must succeed; otherwise the recorded error is returned.
  if (read_body(t, env, read_value) && t.finish()) return std::nullopt;
  return t.take_error();
}

std::optional<Error> read_envelope(std::string_view body, const Envelope& env,
                                   google::protobuf::Message& record) {
  auto failure = read_envelope(body, env, [&record](Tokenizer& t) { return read_value(t, record); });
  // Cleared, so the fields read before the failure do not remain.
  if (failure) record.Clear();
  return failure;
}

std::optional<std::string> write_envelope(std::string& out, std::string_view key,
                                          const google::protobuf::Message& record) {
  // On failure out is cut back to this size, so it keeps only what it held before.
  const std::size_t mark = out.size();
  out.push_back('{');
  write_string(out, key);
  out.push_back(':');
  if (auto failure = write(out, record)) {
    out.resize(mark);
    return failure;
  }
  out.push_back('}');
  return std::nullopt;
}

}  // namespace tarvex::json
