/*
 * Reads JSON text in one pass over a byte buffer, keeping the position in pos_ and the refusal in
 * error_. Callers drive it token by token: parse_string, parse_number and parse_ident consume
 * scalars, while next_element, next_member, member_colon, end_array and end_object walk
 * containers. skip_value and read_any consume a whole value, keeping open containers in frames_
 * rather than on the call stack. Each method returns false after recording the refusal text,
 * mostly with line and column. Strings without escapes come back as views into the input; others
 * come back as views into scratch_, which the next string read overwrites.
 */
#include "json/tokenizer.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "json/primitives.hpp"
#include "json/scan.hpp"

namespace tarvex::json {

namespace {


bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point up to 0x10FFFF as one to four UTF-8 bytes. No caller passes a surrogate,
// since parse_escape refuses lone ones and combines pairs first.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A string as the refusal texts quote it: in double quotes, with quotes, backslashes and
// the ASCII controls escaped. It is UTF-8 already, and it goes into a JSON answer rather
// than a line, so the wider controls stay as they are, as clients know these texts.
constexpr text::EscapeForm kRefusalForm{false, {"\"\\\t\r\n\0", 6}, false};

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  text::append_escaped(out, s, kRefusalForm);
  out.push_back('"');
}

// Value of a number token that is not a 64-bit integer; nullopt when it is too large
// for a double.
std::optional<double> token_to_double(const char* first, const char* last) {
  double v = 0;
  const auto [ptr, ec] = std::from_chars(first, last, v);
  (void)ptr;
  if (ec == std::errc()) return v;
  // Out of range: overflow is refused, underflow reads as zero.
  const std::string copy(first, last);
  errno = 0;
  const double approx = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(approx)) return std::nullopt;
  // Underflow keeps the token's sign, so "-1e-400" reads as -0.0.
  return (*first == '-') ? -0.0 : 0.0;
}

}  // namespace

std::string format_error(const Error& e) {
  if (!e.placed()) return e.text;
  std::string s = e.text;
  s += " at line ";
  s += std::to_string(e.line);
  s += " column ";
  s += std::to_string(e.column);
  return s;
}

std::string describe(const Number& n) {
  std::string s;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      s = "integer `" + std::to_string(n.u) + "`";
      break;
    case Number::Kind::Negative:
      s = "integer `" + std::to_string(n.i) + "`";
      break;
    case Number::Kind::Float:
      s = "floating point `";
      append_double(s, n.f);
      s += "`";
      break;
  }
  return s;
}

// --- errors ---------------------------------------------------------------------------

void Tokenizer::place(Error& e, std::size_t index) const {
  const std::string_view seen(data_, index);
  const std::size_t nl = seen.rfind('\n');
  const std::size_t line_start = (nl == std::string_view::npos) ? 0 : nl + 1;
  e.line = 1 + static_cast<std::size_t>(std::count(seen.begin(), seen.begin() + line_start, '\n'));
  e.column = index - line_start;
}

// pos_ is just past the last byte consumed, so the reported column names that byte.
bool Tokenizer::fail_here(std::string_view text) {
  error_.text.assign(text);
  place(error_, pos_);
  return false;
}

// Adding one without consuming makes the column name the byte at pos_, which has not been read
// yet; the result is clamped at the end of input.
bool Tokenizer::fail_peek(std::string_view text) {
  error_.text.assign(text);
  place(error_, std::min(size_, pos_ + 1));
  return false;
}

// Line and column are reset to zero; place_error later places the error at pos_ if placed() then
// reports false.
bool Tokenizer::fail_unplaced(std::string text) {
  error_.text = std::move(text);
  error_.line = 0;
  error_.column = 0;
  return false;
}

void Tokenizer::place_error() {
  if (!error_.placed()) place(error_, pos_);
}

// Consumes the offending scalar in order to describe it as "invalid type: <found>, expected
// <expected>". Arrays and objects are named without being read. A syntax fault inside the scalar
// is reported instead of the type refusal.
bool Tokenizer::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string_view s;
      if (!parse_string(s)) return false;
      found = "string ";
      append_quoted(found, s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (peek() == '-' || is_digit(peek())) {
        Number n;
        if (!parse_number(n)) return false;
        found = describe(n);
        break;
      }
      return fail_peek(syntax::kExpectedValue);
  }
  std::string text = "invalid type: ";
  text += found;
  text += ", expected ";
  text += expected;
  error_.text = std::move(text);
  place(error_, pos_);
  return false;
}

// --- scalars --------------------------------------------------------------------------

bool Tokenizer::parse_ident(std::string_view rest) {
  // Reads the rest of a literal after its first letter. End of input gives the end-of-value
  // refusal, and a mismatch gives the expected-ident refusal at the byte read.
  for (const char expected : rest) {
    if (pos_ == size_) return fail_here(syntax::kEofValue);
    if (data_[pos_++] != expected) return fail_here(syntax::kExpectedIdent);
  }
  return true;
}

bool Tokenizer::hex4(unsigned& out) {
  // With fewer than four bytes left, the position moves to the end, so the refusal is placed at
  // the end of input.
  if (size_ - pos_ < 4) {
    pos_ = size_;
    return fail_here(syntax::kEofString);
  }
  unsigned n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(static_cast<unsigned char>(data_[pos_]));
    ++pos_;
    if (v < 0) return fail_here(syntax::kInvalidEscape);
    n = (n << 4) | static_cast<unsigned>(v);
  }
  out = n;
  return true;
}

bool Tokenizer::parse_escape() {
  if (pos_ == size_) return fail_here(syntax::kEofString);
  const char ch = data_[pos_++];
  switch (ch) {
    case '"': scratch_.push_back('"'); return true;
    case '\\': scratch_.push_back('\\'); return true;
    case '/': scratch_.push_back('/'); return true;
    case 'b': scratch_.push_back('\b'); return true;
    case 'f': scratch_.push_back('\f'); return true;
    case 'n': scratch_.push_back('\n'); return true;
    case 'r': scratch_.push_back('\r'); return true;
    case 't': scratch_.push_back('\t'); return true;
    case 'u': break;
    default: return fail_here(syntax::kInvalidEscape);
  }
  unsigned n;
  if (!hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(syntax::kLoneSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(scratch_, n);
    return true;
  }
  if (pos_ == size_) return fail_here(syntax::kEofString);
  if (data_[pos_] != '\\') {
    ++pos_;
    return fail_here(syntax::kUnexpectedEndOfHexEscape);
  }
  ++pos_;
  if (pos_ == size_) return fail_here(syntax::kEofString);
  if (data_[pos_] != 'u') {
    ++pos_;
    return fail_here(syntax::kUnexpectedEndOfHexEscape);
  }
  ++pos_;
  unsigned n2;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(syntax::kLoneSurrogate);
  push_utf8(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

bool Tokenizer::parse_string(std::string_view& out) {
  // Text up to each escape is copied into scratch_ only once an escape appears; with none, out is
  // a view into the input and nothing is copied.
  std::size_t start = pos_;
  bool copied = false;
  unsigned high = 0;
  scratch_.clear();
  for (;;) {
    // high collects the top bit of every raw byte passed over, across all iterations, so UTF-8 is
    // validated only when some byte of 0x80 or above occurred.
    pos_ = static_cast<std::size_t>(detail::find_special(data_ + pos_, data_ + size_, high) - data_);
    if (pos_ == size_) return fail_here(syntax::kEofString);
    const char c = data_[pos_];
    if (c == '"') {
      if (copied) {
        scratch_.append(data_ + start, pos_ - start);
        // With escapes, out views scratch_, so it stays valid only until the next string is read.
        out = scratch_;
      } else {
        out = std::string_view(data_ + start, pos_ - start);
      }
      ++pos_;
      if (high != 0 && !text::valid_utf8(out)) return fail_here(syntax::kInvalidUnicode);
      return true;
    }
    if (c == '\\') {
      scratch_.append(data_ + start, pos_ - start);
      copied = true;
      ++pos_;
      if (!parse_escape()) return false;
      start = pos_;
      continue;
    }
    ++pos_;
    // Only a control character can reach here, since find_special stops only at a quote, a
    // backslash or a byte below 0x20.
    return fail_here(syntax::kControlCharacter);
  }
}

bool Tokenizer::skip_string() {
  unsigned high = 0;
  for (;;) {
    pos_ = static_cast<std::size_t>(detail::find_special(data_ + pos_, data_ + size_, high) - data_);
    if (pos_ == size_) return fail_here(syntax::kEofString);
    const char c = data_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') return fail_here(syntax::kControlCharacter);
    ++pos_;
    if (pos_ == size_) return fail_here(syntax::kEofString);
    switch (data_[pos_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u': {
        unsigned ignored;
        if (!hex4(ignored)) return false;
        break;
      }
      default:
        return fail_here(syntax::kInvalidEscape);
    }
  }
}

// A token without fraction or exponent becomes Unsigned or Negative when it fits 64 bits; anything
// else becomes a double. The significand stops growing at overflow while digits are still
// consumed: 18446744073709551615 fits, but 18446744073709551616 overflows at its last digit and is
// read as a double.
bool Tokenizer::parse_number(Number& out) {
  const std::size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ == size_) return fail_here(syntax::kEofValue);
  const char first = data_[pos_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  // A leading zero may not be followed by another digit, so "01" is refused at its second digit.
  if (first == '0') {
    if (is_digit(peek())) return fail_peek(syntax::kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek())) {
      const auto d = static_cast<std::uint64_t>(data_[pos_] - '0');
      if (!overflow) {
        if (significand > (UINT64_MAX - d) / 10) {
          overflow = true;
        } else {
          significand = significand * 10 + d;
        }
      }
      ++pos_;
    }
  } else {
    return fail_here(syntax::kInvalidNumber);
  }
  bool is_float = overflow;
  if (peek() == '.') {
    ++pos_;
    is_float = true;
    if (!is_digit(peek())) {
      return fail_peek(pos_ < size_ ? syntax::kInvalidNumber : syntax::kEofValue);
    }
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    is_float = true;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (pos_ == size_) return fail_here(syntax::kEofValue);
    if (!is_digit(static_cast<unsigned char>(data_[pos_++]))) return fail_here(syntax::kInvalidNumber);
    while (is_digit(peek())) ++pos_;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = Number::Kind::Unsigned;
      out.u = significand;
      return true;
    }
    // Magnitudes up to 2^63 fit, because ~s + 1 is the two's complement, so "-9223372036854775808"
    // gives INT64_MIN. "-0" and larger magnitudes fall through to a double, with "-0" reading as
    // -0.0.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::Negative;
      out.i = static_cast<std::int64_t>(~significand + 1);
      return true;
    }
    out.kind = Number::Kind::Float;
    out.f = -static_cast<double>(significand);
    return true;
  }
  const auto v = token_to_double(data_ + start, data_ + pos_);
  if (!v) return fail_here(syntax::kNumberOutOfRange);
  out.kind = Number::Kind::Float;
  out.f = *v;
  return true;
}

bool Tokenizer::skip_number() {
  if (peek() == '-') ++pos_;
  // At end of input, first is 0, which yields the invalid-number refusal.
  const int first = pos_ < size_ ? static_cast<unsigned char>(data_[pos_++]) : 0;
  if (first == '0') {
    if (is_digit(peek())) return fail_peek(syntax::kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) ++pos_;
  } else {
    return fail_here(syntax::kInvalidNumber);
  }
  if (peek() == '.') {
    ++pos_;
    if (!is_digit(peek())) return fail_peek(syntax::kInvalidNumber);
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    const int c = pos_ < size_ ? static_cast<unsigned char>(data_[pos_++]) : 0;
    if (!is_digit(c)) return fail_here(syntax::kInvalidNumber);
    while (is_digit(peek())) ++pos_;
  }
  return true;
}

// --- containers -----------------------------------------------------------------------

bool Tokenizer::enter() {
  // depth_left_ counts the nesting levels still allowed. When it reaches zero, the value is
  // refused before the bracket is consumed.
  if (--depth_left_ == 0) return fail_peek(syntax::kRecursionLimit);
  ++pos_;
  return true;
}

// Positions at the next element of an open array without consuming it. more turns false at ']',
// which is left for end_array to consume. first must be true before the first call for each array,
// so no comma is taken before the first element.
bool Tokenizer::next_element(bool& first, bool& more) {
  int c = skip_whitespace();
  if (c == ']') {
    more = false;
    return true;
  }
  if (c == ',' && !first) {
    ++pos_;
    c = skip_whitespace();
    if (c == ']') return fail_peek(syntax::kTrailingComma);
    if (c == kEnd) return fail_peek(syntax::kEofValue);
    more = true;
    return true;
  }
  if (c == kEnd) return fail_peek(syntax::kEofList);
  if (!first) return fail_peek(syntax::kExpectedListCommaOrEnd);
  first = false;
  more = true;
  return true;
}

bool Tokenizer::end_array() {
  const int c = skip_whitespace();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    return fail_peek(skip_whitespace() == ']' ? syntax::kTrailingComma
                                               : syntax::kTrailingCharacters);
  }
  return fail_peek(c == kEnd ? syntax::kEofList : syntax::kTrailingCharacters);
}

// Steps over a closing bracket, or a comma and the whitespace after it, without reporting
// anything, so reading can go on after an element failed.
void Tokenizer::end_array_after_error() noexcept {
  const int c = skip_whitespace();
  if (c == ']') {
    ++pos_;
  } else if (c == ',') {
    ++pos_;
    skip_whitespace();
  }
}

// Works like next_element for objects; when more is true, pos_ rests on the key's opening quote,
// which the caller must step past before reading the key.
bool Tokenizer::next_member(bool& first, bool& more) {
  int c = skip_whitespace();
  if (c == '}') {
    more = false;
    return true;
  }
  if (c == ',' && !first) {
    ++pos_;
    c = skip_whitespace();
  } else if (c == kEnd) {
    return fail_peek(syntax::kEofObject);
  } else if (first) {
    first = false;
  } else {
    return fail_peek(syntax::kExpectedObjectCommaOrEnd);
  }
  if (c == '"') {
    more = true;
    return true;
  }
  if (c == '}') return fail_peek(syntax::kTrailingComma);
  if (c == kEnd) return fail_peek(syntax::kEofValue);
  return fail_peek(syntax::kKeyMustBeString);
}

bool Tokenizer::member_colon() {
  const int c = skip_whitespace();
  if (c == ':') {
    ++pos_;
    return true;
  }
  return fail_peek(c == kEnd ? syntax::kEofObject : syntax::kExpectedColon);
}

bool Tokenizer::end_object() {
  const int c = skip_whitespace();
  if (c == '}') {
    ++pos_;
    return true;
  }
  if (c == ',') return fail_peek(syntax::kTrailingComma);
  return fail_peek(c == kEnd ? syntax::kEofObject : syntax::kTrailingCharacters);
}

void Tokenizer::end_object_after_error() noexcept {
  if (skip_whitespace() == '}') ++pos_;
}

// --- whole values ---------------------------------------------------------------------

// The open containers live in frames_, one byte each, so that no input can nest the
// call stack.
bool Tokenizer::skip_value() {
  // The innermost open container is held in enclosing or frame and is pushed to frames_ only when
  // a nested one opens, so a flat array never touches frames_. Containers skipped here are not
  // counted against depth_left_.
  frames_.clear();
  char enclosing = 0;
  for (;;) {
    const int c = skip_whitespace();
    char frame = 0;
    switch (c) {
      case kEnd:
        return fail_peek(syntax::kEofValue);
      case 'n':
        ++pos_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++pos_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++pos_;
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        ++pos_;
        if (!skip_string()) return false;
        break;
      case '[':
      case '{':
        if (enclosing != 0) frames_.push_back(enclosing);
        enclosing = 0;
        ++pos_;
        frame = static_cast<char>(c);
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (!skip_number()) return false;
          break;
        }
        return fail_peek(syntax::kExpectedValue);
    }

    // accept_comma is false right after an opening bracket, so the first thing inside a container
    // may only close it or start an element.
    bool accept_comma;
    if (frame != 0) {
      accept_comma = false;
    } else if (enclosing != 0) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!frames_.empty()) {
      frame = frames_.back();
      frames_.pop_back();
      accept_comma = true;
    } else {
      return true;
    }

    // Closes every container that ends here, one after another, and stops at a comma or at the
    // first element of a container just opened.
    for (;;) {
      const int d = skip_whitespace();
      if (d == ',' && accept_comma) {
        ++pos_;
        break;
      }
      const bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
      if (!closes) {
        if (d == kEnd) return fail_peek(frame == '[' ? syntax::kEofList : syntax::kEofObject);
        if (accept_comma) {
          return fail_peek(frame == '[' ? syntax::kExpectedListCommaOrEnd
                                        : syntax::kExpectedObjectCommaOrEnd);
        }
        break;
      }
      ++pos_;
      if (frames_.empty()) return true;
      frame = frames_.back();
      frames_.pop_back();
      accept_comma = true;
    }

    // Inside an object, each entry after '{' or ',' must begin with a key and a colon, read here
    // before the next pass reads the member's value.
    if (frame == '{') {
      int d = skip_whitespace();
      if (d == '"') {
        ++pos_;
      } else {
        return fail_peek(d == kEnd ? syntax::kEofObject : syntax::kKeyMustBeString);
      }
      if (!skip_string()) return false;
      d = skip_whitespace();
      if (d == ':') {
        ++pos_;
      } else {
        return fail_peek(d == kEnd ? syntax::kEofObject : syntax::kExpectedColon);
      }
    }
    enclosing = frame;
  }
}

// Reads like a value that is parsed in full: strings unescaped and checked, numbers
// converted, every container counted against the depth limit. The open containers are
// kept in frames_ rather than on the call stack.
bool Tokenizer::read_any() {
  // first describes only the innermost container. It is set again on entry and cleared after a
  // container closes, because the parent then already holds that container as an element.
  frames_.clear();
  bool first = true;  // of the innermost open container
  for (;;) {
    // One value.
    const int c = skip_whitespace();
    switch (c) {
      case kEnd:
        return fail_peek(syntax::kEofValue);
      case 'n':
        ++pos_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++pos_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++pos_;
        if (!parse_ident("alse")) return false;
        break;
      case '"': {
        ++pos_;
        std::string_view ignored;
        if (!parse_string(ignored)) return false;
        break;
      }
      case '[':
      case '{':
        // Each container counts against the depth limit on entry, and leave() is called when it
        // closes.
        if (!enter()) return false;
        frames_.push_back(static_cast<char>(c));
        first = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          Number ignored;
          if (!parse_number(ignored)) return false;
          break;
        }
        return fail_peek(syntax::kExpectedValue);
    }
    // Up to the start of the next value, closing the containers that end here.
    for (;;) {
      if (frames_.empty()) return true;
      bool more = false;
      if (frames_.back() == '[') {
        if (!next_element(first, more)) return false;
        if (more) break;
        if (!end_array()) return false;
      } else {
        if (!next_member(first, more)) return false;
        if (more) {
          ++pos_;
          std::string_view ignored;
          if (!parse_string(ignored) || !member_colon()) return false;
          break;
        }
        if (!end_object()) return false;
      }
      leave();
      frames_.pop_back();
      first = false;
    }
  }
}

bool Tokenizer::finish() {
  if (skip_whitespace() != kEnd) return fail_peek(syntax::kTrailingCharacters);
  return true;
}

}  // namespace tarvex::json
