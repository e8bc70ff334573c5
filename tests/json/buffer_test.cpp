// An answer written into a Buffer lies in several blocks once it is long: the same bytes as
// in one string, and a failed write leaves what was there before.

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"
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

}  // namespace
}  // namespace tarvex::json
