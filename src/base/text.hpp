#pragma once
// Percent-decoding, and the one UTF-8 decoder with what is built on it: the check, the
// repair, and the escape of outside bytes in what the process writes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::text {

// Each "%" with two hexadecimal digits becomes that byte; anything else stays as it is.
std::string percent_decode(std::string_view s);

// What the decoder finds at one place: a well-formed sequence (no overlong form, no
// surrogate, nothing above U+10FFFF), or where it stops being one.
struct Utf8Step {
  std::size_t length = 0;   // the sequence's bytes; 0 when none starts here
  char32_t code_point = 0;  // with length > 0
  std::size_t bad = 0;      // with length 0: the bytes of the longest prefix a sequence could start with (1 to 3)
  bool cut = false;         // with length 0: the input ended inside that prefix
};

// The step at s[i], for i < s.size().
Utf8Step utf8_step(std::string_view s, std::size_t i);

// Where `s` first stops being UTF-8: the index and the step found there.
struct Utf8Fault {
  std::size_t index = 0;
  Utf8Step step;
};
std::optional<Utf8Fault> utf8_fault(std::string_view s);

bool valid_utf8(std::string_view s);

// Invalid UTF-8 replaced by U+FFFD, one per maximal invalid subsequence.
std::string utf8_lossy(std::string s);

// How outside bytes are written into text the process writes, so that none can end a line
// or start a terminal control. Printable text stays as it is; each byte that is not UTF-8
// becomes "\xHH"; a code point that breaks a line becomes "\u{h}" (lowercase, no leading
// zeros); the characters in `named` become a backslash and their letter ("\n", "\0", "\"").
// A byte is always "\xHH" in capitals. The log line and the quoted value of an error text
// are both already read by their readers, so each keeps its own form of a single-byte
// control and its own named characters: those are parameters.
struct EscapeForm {
  // A single-byte control not in `named` as "\xHH" (true) or as "\u{h}" (false).
  bool controls_as_bytes;
  // ASCII characters written as a backslash and a letter: "\n" "\r" "\t" "\0", any other
  // as itself ("\\", "\"").
  std::string_view named;
  // Whether a code point of two or more bytes that breaks a line (the C1 controls, U+2028,
  // U+2029) is escaped too.
  bool wide_breaks = true;
};
void append_escaped(std::string& out, std::string_view raw, const EscapeForm& form);

}  // namespace tarvex::text
