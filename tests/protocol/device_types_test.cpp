// Wire form of device types and their requests and replies.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "tarvex/user/v1/device_types.pb.h"
#include "tarvex/user/v1/device_types_rpc.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::util::MessageDifferencer;
using namespace tarvex::user::v1;

std::string Bytes(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Reads a reply the way the gateway does: fields it does not declare are
// dropped, so a record read and sent again never carries them.
template <class M>
std::optional<M> Read(const std::string& bytes) {
  M m;
  if (!m.ParseFromString(bytes)) return std::nullopt;
  m.DiscardUnknownFields();
  return m;
}

template <class M>
void ExpectReads(const std::string& hex, const M& expected) {
  auto got = Read<M>(Bytes(hex));
  ASSERT_TRUE(got.has_value()) << hex;
  EXPECT_TRUE(MessageDifferencer::Equals(*got, expected))
      << hex << "\n got: " << got->ShortDebugString()
      << "\n want: " << expected.ShortDebugString();
}

// Both directions: the built message encodes to exactly these bytes and the
// bytes read back to the same message.
template <class M>
void ExpectWire(const M& built, const std::string& hex) {
  EXPECT_EQ(Hex(built.SerializeAsString()), Hex(Bytes(hex)));
  ExpectReads(hex, built);
}

template <class M>
struct WireCase {
  const char* name;
  std::function<void(M&)> fill;
  const char* hex;
};

template <class M>
void RunWireCases(const std::vector<WireCase<M>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    M m;
    c.fill(m);
    ExpectWire(m, c.hex);
  }
}

TEST(DeviceTypeWire, RecordEncodings) {
  RunWireCases<DeviceType>({
      {"default device type is empty", [](DeviceType&) {}, ""},
      {"empty id left out, empty manufacturer written",
       [](DeviceType& t) {
         t.set_id("");
         t.set_manufacturer("");
       },
       "12 00"},
      {"every field in number order",
       [](DeviceType& t) {
         t.set_id("i");
         t.set_manufacturer("m");
         t.set_model("");
         t.set_part_number("p");
         t.mutable_created_at()->set_seconds(1);
         t.set_created_by_user_id("c");
         t.mutable_deleted_at();
         t.mutable_updated_at()->set_nanos(1);
         t.set_updated_by_user_id("");
         t.set_image_file_info_id("f");
       },
       "0A 01 69 12 01 6D 1A 00 22 01 70 2A 02 08 01 32 01 63 3A 00 42 02 10 01 4A 00 52 01 66"},
  });
}

TEST(DeviceTypeWire, ReadingKeepsLastAndDropsUnknown) {
  DeviceType later_model;
  later_model.set_model("b");
  ExpectReads("1A 01 61 1A 01 62", later_model);

  // No deleting actor: a number 11 from a newer service is skipped.
  DeviceType skipped;
  skipped.set_id("i");
  ExpectReads("0A 01 69 5A 01 75", skipped);

  EXPECT_FALSE(Read<DeviceType>(Bytes("22 01 FF")).has_value());
}

TEST(DeviceTypeRequestsWire, Encodings) {
  FindDeviceTypesRequest list;
  list.mutable_filter();
  ExpectWire(list, "0A 00");
  list.mutable_filter()->add_ids("a");
  list.mutable_filter()->add_ids("");
  ExpectWire(list, "0A 05 0A 01 61 0A 00");
  ExpectWire(FindDeviceTypesRequest(), "");

  CreateDeviceTypeRequest create;
  create.mutable_device_type()->set_manufacturer("");
  ExpectWire(create, "0A 02 12 00");
  UpdateDeviceTypeRequest update;
  update.mutable_device_type()->mutable_deleted_at()->set_seconds(9);
  ExpectWire(update, "0A 04 3A 02 08 09");
  ValidateDeviceTypeRequest validate;
  validate.mutable_device_type();
  ExpectWire(validate, "0A 00");
  ExpectWire(ValidateDeviceTypeRequest(), "");

  FindDeviceTypeRequest find;
  ExpectWire(find, "");
  find.set_id("t1");
  ExpectWire(find, "0A 02 74 31");
  DeleteDeviceTypeRequest del;
  del.set_id("t1");
  ExpectWire(del, "0A 02 74 31");
}

TEST(DeviceTypeRepliesWire, Decoding) {
  // An empty reply skips whatever well-formed fields arrive.
  ExpectReads("0A 02 74 31 10 01 19 00 00 00 00 00 00 00 00", DeleteDeviceTypeResponse());

  FindDeviceTypesResponse list;
  list.add_device_types()->set_id("a");
  list.add_device_types();
  ExpectReads("0A 03 0A 01 61 0A 00", list);

  DeviceType t;
  t.set_part_number("");
  FindDeviceTypeResponse find;
  *find.mutable_device_type() = t;
  ExpectReads("0A 02 22 00", find);
  CreateDeviceTypeResponse create;
  *create.mutable_device_type() = t;
  ExpectReads("0A 02 22 00", create);
  UpdateDeviceTypeResponse update;
  *update.mutable_device_type() = t;
  ExpectReads("0A 02 22 00", update);
  ExpectReads("", UpdateDeviceTypeResponse());

  ValidateDeviceTypeResponse errors;
  errors.add_errors()->set_status("422");
  ExpectReads("0A 05 22 03 34 32 32", errors);
}

void ExpectJsonKeys(const Descriptor* d, const std::vector<std::pair<int, const char*>>& keys) {
  SCOPED_TRACE(d->full_name());
  EXPECT_EQ(d->field_count(), static_cast<int>(keys.size()));
  for (const auto& [number, key] : keys) {
    const auto* f = d->FindFieldByNumber(number);
    ASSERT_NE(f, nullptr) << number;
    EXPECT_EQ(f->json_name(), key) << number;
  }
}

TEST(DeviceTypeJsonNames, MatchRestKeys) {
  ExpectJsonKeys(DeviceType::descriptor(), {{1, "id"},
                                            {2, "manufacturer"},
                                            {3, "model"},
                                            {4, "partNumber"},
                                            {5, "createdAt"},
                                            {6, "createdByUserId"},
                                            {7, "deletedAt"},
                                            {8, "updatedAt"},
                                            {9, "updatedByUserId"},
                                            {10, "imageFileInfoId"}});
  ExpectJsonKeys(DeviceTypeFilter::descriptor(), {{1, "ids"}});
}

}  // namespace
