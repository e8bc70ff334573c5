#pragma once

// Pull tokenizer over a request body. It reads JSON the way the gateway's clients have
// always been answered: the same refusal texts, and the same stopping points, reported
// as line and column. Reading primitives mirror each other so that the codec can
// express every value kind as a short sequence of calls.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarvex::json {

// A refusal: the text and where the reader stopped. Lines count from 1; the column is
// the number of bytes of that line taken so far. line == 0 means "not placed yet": the
// error was raised by a value reader and gets the position of the point where the
// enclosing value is left.
struct Error {
  std::string text;
  std::size_t line = 0;
  std::size_t column = 0;

  bool placed() const noexcept { return line != 0; }
  friend bool operator==(const Error&, const Error&) = default;
};

// "<text> at line L column C"
std::string format_error(const Error& e);

// The malformed-JSON texts.
namespace syntax {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace syntax

// A JSON number as read: a non-negative integer, a negative integer, or anything else
// (fraction, exponent, -0, or beyond the 64-bit ranges) as a double.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// "integer `5`", "integer `-5`", "floating point `1.5`"
std::string describe(const Number& n);

class Tokenizer {
 public:
  static constexpr int kEnd = -1;
  // Arrays and objects open at once in values that are read; the one that would make
  // this many is refused.
  static constexpr int kDepthLimit = 128;

  explicit Tokenizer(std::string_view input) noexcept
      : data_(input.data()), size_(input.size()) {}

  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // --- cursor -------------------------------------------------------------------------
  int peek() const noexcept {
    return pos_ < size_ ? static_cast<unsigned char>(data_[pos_]) : kEnd;
  }
  void eat() noexcept { ++pos_; }
  int skip_whitespace() noexcept {
    while (pos_ < size_) {
      const char c = data_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return kEnd;
  }
  std::size_t offset() const noexcept { return pos_; }

  // --- errors -------------------------------------------------------------------------
  // Every operation that can fail returns false and leaves its refusal here.
  const Error& error() const noexcept { return error_; }
  Error take_error() noexcept { return std::move(error_); }
  // At the cursor.
  bool fail_here(std::string_view text);
  // Counting the byte under the cursor as taken.
  bool fail_peek(std::string_view text);
  // Not placed yet: the reader that encloses the value places it (place_error).
  bool fail_unplaced(std::string text);
  // Gives an unplaced error the position of the cursor.
  void place_error();
  // "invalid type: <what the value at the cursor is>, expected <expected>", after
  // reading that value's head; placed at the cursor. The cursor is on a non-blank byte.
  bool fail_invalid_type(std::string_view expected);

  // --- scalars ------------------------------------------------------------------------
  // After the first letter of null, true or false.
  bool parse_ident(std::string_view rest);
  // After the opening quote. The text is unescaped and checked to be UTF-8; the view
  // lives until the next string is parsed.
  bool parse_string(std::string_view& out);
  // At '-' or a digit.
  bool parse_number(Number& out);

  // --- containers of values that are read (the depth counts) ---------------------------
  // At '[' or '{': counts the level and takes the bracket.
  bool enter();
  void leave() noexcept { ++depth_left_; }
  // Before each element: more == false at ']' (not taken); otherwise the cursor is at the
  // element's first byte.
  bool next_element(bool& first, bool& more);
  // After the last element, at ']'.
  bool end_array();
  // Where an array's reader stops after its visitor refused.
  void end_array_after_error() noexcept;
  // Before each member: more == false at '}' (not taken); otherwise the cursor is at the
  // opening quote of the key.
  bool next_member(bool& first, bool& more);
  bool member_colon();
  bool end_object();
  void end_object_after_error() noexcept;

  // --- whole values --------------------------------------------------------------------
  // Reads over one value of any kind and depth; no depth limit, no recursion.
  bool skip_value();
  // Reads one value of any kind in full, as a value that is read (depth counted), and
  // discards it.
  bool read_any();
  // Only whitespace may follow.
  bool finish();

 private:
  bool parse_escape();
  bool skip_string();
  bool skip_number();
  bool hex4(unsigned& out);
  void place(Error& e, std::size_t index) const;

  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  int depth_left_ = kDepthLimit;
  Error error_;
  std::string scratch_;
  std::string frames_;
};

// Reads one value from the tokenizer: false with the refusal left in it. A non-owning view
// of the callable, for the duration of one call, so that readers compose without
// allocating.
class ValueReader {
 public:
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, ValueReader> &&
             std::is_invocable_r_v<bool, F&, Tokenizer&>)
  ValueReader(F&& f)  // NOLINT: implicit, so that a lambda can be passed as it is
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Tokenizer& t) -> bool { return (*static_cast<std::remove_reference_t<F>*>(o))(t); }) {}

  bool operator()(Tokenizer& t) const { return call_(object_, t); }

 private:
  void* object_;
  bool (*call_)(void*, Tokenizer&);
};

}  // namespace tarvex::json
