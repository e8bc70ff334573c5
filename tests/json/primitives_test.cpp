/*
 * Checks the low-level JSON value writers, each of which appends one value to a string: strings,
 * floats, integers, base64 bytes, timestamps and Any messages. The timestamp writer reports
 * failures, and on failure it must return its message and leave the string unchanged.
 */
#include "json/primitives.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarvex::json {
namespace {

TEST(WriteString, EscapesOnlyQuotesBackslashesAndControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The control-character case is built with an explicit length of 4 because its first byte is
  // NUL, which would end a plain literal.
  const Case cases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"h\xc3\xa9llo \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// Output is the shortest digits that read back to the same value, with `.0` added to whole numbers
// in plain form. Large and tiny magnitudes switch to an exponent with no plus sign or leading
// zeros.
TEST(WriteFloat, ShortestRoundTripWithPointAndExponentRanges) {
  struct Case {
    double in;
    const char* out;
  };
  // Doubles stay plain up to 9999999999999998.0 and down to 0.00001, but 1e16 and 1.5e-7 take an
  // exponent. 0.1 + 0.2 shows that the stored value is printed rather than a rounded 0.3, and -0.0
  // keeps its sign.
  const Case doubles[] = {
      {20.0, "20.0"},
      {0.25, "0.25"},
      {-3.5, "-3.5"},
      {41.5, "41.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.2345e20, "1.2345e20"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : doubles) {
    std::string out;
    write_double(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  struct FloatCase {
    float in;
    const char* out;
  };
  // Floats use their own shortest digits, so 0.1f prints as 0.1, and they switch to an exponent
  // sooner, at 1e13 and 1e-7.
  const FloatCase floats[] = {
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {2.5f, "2.5"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
  };
  for (const auto& c : floats) {
    std::string out;
    write_float(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  // NaN and both infinities have no JSON number, so both writers emit null. Casting them to float
  // keeps them non-finite.
  for (const double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
    std::string out;
    write_double(out, v);
    EXPECT_EQ(out, "null");
    out.clear();
    write_float(out, static_cast<float>(v));
    EXPECT_EQ(out, "null");
  }
}

// 64-bit values, including both extremes, are written as quoted decimal strings, while a 32-bit
// value stays a bare number.
TEST(WriteIntegers, SixtyFourBitAsStringThirtyTwoBare) {
  std::string out;
  write_uint_as_string(out, 0);
  out += ' ';
  write_uint_as_string(out, 18446744073709551615ULL);
  out += ' ';
  write_int_as_string(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  write_uint(out, 4294967295U);
  EXPECT_EQ(out, R"("0" "18446744073709551615" "-9223372036854775808" 4294967295)");
}

// Output is quoted and padded with `=` to a multiple of four characters, and the last case's
// output contains the alphabet's `+` and `/`.
TEST(WriteBase64, StandardAlphabetPadded) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},          {"A", R"("QQ==")"},     {"AB", R"("QUI=")"},
      {"ABC", R"("QUJD")"},   {"\x01\x02", R"("AQI=")"}, {"\xfb\xff", R"("+/8=")"},
  };
  for (const auto& [in, expected] : cases) {
    std::string out;
    write_base64(out, in);
    EXPECT_EQ(out, expected);
  }
}

// The fraction is left out when nanos is 0. Otherwise it is printed with 3, 6 or 9 digits, the
// fewest that hold it exactly: 500000000 gives `.500`, 1000 gives `.000001`, and 1500 needs all
// nine. Years outside 0000 to 9999 get an explicit sign and at least four digits.
TEST(WriteTimestamp, Rfc3339InUtcWithNumericOffset) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    const char* out;  // without quotes, or the failure text
  };
  // Negative nanos fail with a conversion message that differs from the range refusal. This holds
  // even when seconds is itself out of range, as the int64 max case with nanos -1 shows.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {0, 500'000'000, "1970-01-01T00:00:00.500+00:00"},
      {0, 1'000, "1970-01-01T00:00:00.000001+00:00"},
      {0, 1'500, "1970-01-01T00:00:00.000001500+00:00"},
      {0, 1, "1970-01-01T00:00:00.000000001+00:00"},
      {1714564800, 0, "2024-05-01T12:00:00+00:00"},
      {-1, 0, "1969-12-31T23:59:59+00:00"},
      {951782400, 0, "2000-02-29T00:00:00+00:00"},
      {253402300799, 999'999'999, "9999-12-31T23:59:59.999999999+00:00"},
      {-62167219200, 0, "0000-01-01T00:00:00+00:00"},
      {-62198755200, 0, "-0001-01-01T00:00:00+00:00"},
      {253402300800, 0, "+10000-01-01T00:00:00+00:00"},
      // the edges of the supported range
      {8210298412799, 0, "+262143-12-31T23:59:59+00:00"},
      {-8334632851200, 0, "-262144-01-01T00:00:00+00:00"},
      {8210298412800, 0, "invalid or out-of-range datetime"},
      {-8334632851201, 0, "invalid or out-of-range datetime"},
      {std::numeric_limits<std::int64_t>::max(), 0, "invalid or out-of-range datetime"},
      {std::numeric_limits<std::int64_t>::min(), 0, "invalid or out-of-range datetime"},
      // a leap second is written as second 60, only on second 59 of a minute
      {59, 1'000'000'000, "1970-01-01T00:00:60+00:00"},
      {59, 1'500'000'000, "1970-01-01T00:00:60.500+00:00"},
      {58, 1'000'000'000, "invalid or out-of-range datetime"},
      {59, 2'000'000'000, "invalid or out-of-range datetime"},
      {0, -1, "out of range integral type conversion attempted"},
      {std::numeric_limits<std::int64_t>::max(), -1, "out of range integral type conversion attempted"},
  };
  for (const auto& c : cases) {
    // The `x` sentinel checks that success appends the quoted text and that a failure leaves the
    // string untouched.
    std::string out = "x";
    const auto failure = write_timestamp(out, c.seconds, c.nanos);
    if (failure) {
      EXPECT_EQ(*failure, c.out) << c.seconds << " " << c.nanos;
      EXPECT_EQ(out, "x");
    } else {
      EXPECT_EQ(out, "x\"" + std::string(c.out) + "\"") << c.seconds << " " << c.nanos;
    }
  }
}

// An empty typeUrl or value is left out, so both empty gives `{}`, and the value is written in
// base64.
TEST(WriteAny, LeavesOutEmptyParts) {
  std::string out;
  write_any(out, "", "");
  out += ' ';
  write_any(out, "t", "\x01\x02");
  out += ' ';
  write_any(out, "t", "");
  out += ' ';
  write_any(out, "", "\x01");
  EXPECT_EQ(out, R"({} {"typeUrl":"t","value":"AQI="} {"typeUrl":"t"} {"value":"AQ=="})");
}

}  // namespace
}  // namespace tarvex::json
