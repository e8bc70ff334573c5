// The shared codecs of base/: what each parameter a caller passes changes, case by case.
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace tarvex {
namespace {

// The password grant's refusal reads `bad` and `cut`; the repair reads `bad`.
TEST(Utf8, NamesWhereAndHowATextStopsBeingUtf8) {
  struct Case {
    std::string text;
    std::size_t index, bad;
    bool cut;
  };
  const Case cases[] = {
      {"ab\x80", 2, 1, false},             // a continuation byte with no lead
      {"\xc0\xaf", 0, 1, false},           // a lead that only starts overlong forms
      {"\xe0\x9f\x80", 0, 1, false},       // overlong
      {"\xed\xa0\x80", 0, 1, false},       // a surrogate
      {"\xf4\x90\x80\x80", 0, 1, false},   // past U+10FFFF
      {"x\xe2\x82(", 1, 2, false},         // a third byte that is no continuation
      {"\xf0\x9f\x98(", 0, 3, false},
      {"ok\xe2", 2, 1, true},              // cut after the lead
      {"\xe2\x82", 0, 2, true},
      {"abcdefgh\xf0\x9f\x98", 8, 3, true},
  };
  for (const auto& c : cases) {
    const auto f = text::utf8_fault(c.text);
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->index, c.index) << c.text;
    EXPECT_EQ(f->step.length, 0u) << c.text;
    EXPECT_EQ(f->step.bad, c.bad) << c.text;
    EXPECT_EQ(f->step.cut, c.cut) << c.text;
    EXPECT_FALSE(text::valid_utf8(c.text)) << c.text;
  }
  for (const std::string ok : {"", "plain ascii text", "\x7f", "\xc2\x80\xdf\xbf", "\xe0\xa0\x80\xed\x9f\xbf",
                               "\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"})
    EXPECT_FALSE(text::utf8_fault(ok)) << ok;
}

TEST(Utf8, StepsGiveTheCodePoint) {
  const std::pair<std::string, char32_t> cases[] = {
      {"A", U'A'}, {"\xc2\x85", 0x85}, {"\xe2\x80\xa8", 0x2028}, {"\xf0\x9f\x98\x80", 0x1f600}, {"\xf4\x8f\xbf\xbf", 0x10ffff}};
  for (const auto& [s, cp] : cases) {
    const auto st = text::utf8_step(s, 0);
    EXPECT_EQ(st.length, s.size()) << s;
    EXPECT_EQ(st.code_point, cp) << s;
  }
}

TEST(Escape, EachFormParameterChangesOnlyItsOwnPart) {
  const text::EscapeForm plain{true, ""};
  const text::EscapeForm points{false, ""};
  const text::EscapeForm named{true, std::string_view("\n\"\\\0", 4)};
  const text::EscapeForm narrow{false, "", false};
  struct Case {
    const text::EscapeForm* form;
    std::string raw, written;
  };
  const Case cases[] = {
      {&plain, "a\xff\x01\n\x1b\"", "a\\xFF\\x01\\x0A\\x1B\""},
      {&points, "a\xff\x01\n\"", "a\\xFF\\u{1}\\u{a}\""},
      {&named, std::string("a\xff\x01\n\"\\\0", 7), "a\\xFF\\x01\\n\\\"\\\\\\0"},
      // Capitals are only for bytes: a code point keeps its lowercase form.
      {&plain, "\xc2\x9b\xc3\xa9", "\\u{9b}\xc3\xa9"},
      // Without the wide breaks only the one-byte controls are escaped.
      {&narrow, "\x01\xc2\x85\xe2\x80\xa8\x7f", "\\u{1}\xc2\x85\xe2\x80\xa8\\u{7f}"},
  };
  for (const auto& c : cases) {
    std::string out = ">";
    text::append_escaped(out, c.raw, *c.form);
    EXPECT_EQ(out, ">" + c.written) << c.raw;
  }
}

TEST(Base64, PaddingAndTheOrderOfRefusalsAreTheCallersChoice) {
  const base64::Form padded{base64::kStandard, true, false};
  const base64::Form bare{base64::kUrl, false, false};
  const base64::Form bytes_first{base64::kUrl, false, true};
  struct Case {
    const base64::Form* form;
    std::string in, out_or_error;
    bool ok;
  };
  const Case cases[] = {
      {&padded, "QQ==", "A", true},
      {&padded, "QQ", "A", true},
      {&bare, "QQ", "A", true},
      {&bare, "QQ==", "Invalid byte 61, offset 2.", false},
      {&padded, "+/8=", "\xfb\xff", true},
      {&bare, "-_8", "\xfb\xff", true},
      {&padded, "-_8", "Invalid byte 45, offset 0.", false},
      // An impossible length: named before any bad byte but the last one...
      {&bare, "*AAAA", "Encoded text cannot have a 6-bit remainder.", false},
      {&bare, "AAAA*", "Invalid byte 42, offset 4.", false},
      // ...or after the first bad byte.
      {&bytes_first, "*AAAA", "Invalid byte 42, offset 0.", false},
      {&bytes_first, "AAAAA", "Encoded text cannot have a 6-bit remainder.", false},
      {&bytes_first, "QR", "Invalid last symbol 82, offset 1.", false},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    const auto failure = base64::decode(c.in, *c.form, out);
    if (c.ok) {
      EXPECT_FALSE(failure) << c.in << ": " << failure->text();
      EXPECT_EQ(out, c.out_or_error) << c.in;
    } else {
      ASSERT_TRUE(failure) << c.in;
      EXPECT_EQ(failure->text(), c.out_or_error) << c.in;
    }
  }
  for (const std::string& bytes : {std::string(), std::string("A"), std::string("AB"), std::string("ABC"),
                                   std::string("\xfb\xff\x00\x01", 4)}) {
    for (const auto* form : {&padded, &bare}) {
      const std::string text = base64::encode(bytes, *form);
      EXPECT_EQ(text.size(), base64::encoded_size(bytes.size(), form->padding));
      EXPECT_EQ(text.find('=') != std::string::npos, form->padding && bytes.size() % 3 != 0) << text;
      std::string back;
      EXPECT_FALSE(base64::decode(text, *form, back)) << text;
      EXPECT_EQ(back, bytes) << text;
    }
  }
}

}  // namespace
}  // namespace tarvex
