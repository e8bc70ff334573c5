// An answer written into a Buffer lies in several blocks once it is long: the same bytes as
// in one string, and a failed write leaves what was there before.

#include <gtest/gtest.h>

#include <cstdio>

#include "helpers.hpp"
#include "json/codec.hpp"
#include "json/primitives.hpp"
#include "tarvex/user/v1/devices.pb.h"

namespace tarvex::json {
namespace {

namespace v1 = tarvex::user::v1;
using testing::full_device;

TEST(Buffer, LongAnswersAreTheSameBytesInSeveralBlocks) {
  // Devices of about 3 KB each: the nested messages of some of them straddle two blocks.
  Buffer b;
  std::string s;
  int blocks = 0;
  for (int i = 0; i < 200; ++i) {
    v1::Device d = full_device();
    d.set_id("device-" + std::to_string(i));
    ASSERT_FALSE(write(b, d));
    ASSERT_FALSE(write(s, d));
    const std::string bytes = d.SerializeAsString();
    ASSERT_FALSE(write(b, bytes, v1::Device::descriptor(), bytes));
    ASSERT_FALSE(write(s, d));
    write_string(b, "key");
    write_string(s, "key");
  }
  b.each([&blocks](std::string_view) { ++blocks; });
  EXPECT_GT(blocks, 4);
  EXPECT_EQ(b.size(), s.size());
  EXPECT_TRUE(b.str() == s);
}

TEST(Buffer, AFailedWriteLeavesTheBytesBeforeIt) {
  // A long list before the field that fails: the failure comes blocks after the write began.
  v1::Device bad;
  bad.set_id("d");
  for (int i = 0; i < 5000; ++i) bad.add_mac_addrs("3c:ec:ef:12:34:" + std::to_string(i));
  bad.set_indicator_led(static_cast<v1::RedfishComputerSystem::IndicatorLed>(7));
  const std::string bytes = bad.SerializeAsString();
  for (std::size_t prefix : {std::size_t{10}, std::size_t{70000}}) {
    Buffer b;
    b.append(std::string(prefix, 'x'));
    const std::string before = b.str();
    EXPECT_EQ(write(b, bad), "Invalid variant 7");
    EXPECT_TRUE(b.str() == before) << prefix;
    EXPECT_EQ(write(b, bytes, v1::Device::descriptor(), bytes), "Invalid variant 7");
    EXPECT_TRUE(b.str() == before) << prefix;
    // The buffer goes on from there.
    b.push_back('!');
    EXPECT_EQ(b.str(), before + "!");
  }
}

// One byte at a time, as the writer documents it.
std::string reference_escape(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char u[7];
          std::snprintf(u, sizeof u, "\\u%04x", c);
          out += u;
        } else {
          out += ch;
        }
    }
  }
  return out + '"';
}

// Text of about `size` bytes made of `pieces` in turn.
std::string repeated(std::initializer_list<std::string_view> pieces, std::size_t size) {
  std::string s;
  while (s.size() < size)
    for (std::string_view p : pieces) s += p;
  return s;
}

TEST(Buffer, EscapingALongStringCostsItsLength) {
  // Each escape once asked for room for the whole rest of the string, and past the largest
  // block every such request was a block of its own: memory grew with the square of the length.
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"40,000 line breaks", repeated({"abcde", "\n"}, 240'000)},
      {"control bytes only", repeated({std::string_view("\x00\x01\x1b\x1f\x7f\b", 6)}, 200'000)},
      {"mixed, with a run longer than a block",
       repeated({"plain text ", "\r\n", "say \"hi\"", "C:\\dir\\", "h\xc3\xa9llo \xf0\x9f\x98\x80", "\t\x01",
                 std::string(70'000, 'x'), "\x1f\x1f\x1f"},
                400'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = reference_escape(c.text);

    std::string s;
    write_string(s, c.text);
    EXPECT_TRUE(s == want);

    // Into an empty buffer, and through the record writer after bytes that fill part of a block.
    Buffer b;
    write_string(b, c.text);
    EXPECT_TRUE(b.str() == want);
    EXPECT_LT(b.allocated(), 2 * want.size());

    v1::Device d;
    d.set_id("d");
    d.set_name(c.text);
    Buffer record;
    std::string record_string(1000, '[');
    record.append(record_string);
    ASSERT_FALSE(write(record, d));
    ASSERT_FALSE(write(record_string, d));
    EXPECT_NE(record_string.find(want), std::string::npos);
    EXPECT_TRUE(record.str() == record_string);
    EXPECT_LT(record.allocated(), 2 * record.size());
  }
}

}  // namespace
}  // namespace tarvex::json
