// Wire form of device types and their requests and replies.

#include <gtest/gtest.h>

#include "tarvex/user/v1/device_types.pb.h"
#include "tarvex/user/v1/device_types_rpc.pb.h"
#include "wire.hpp"

namespace {

using namespace tarvex::user::v1;
using namespace tarvex::testing::wire;

// Each case sets fields through the lambda and gives the exact expected wire bytes. In the second
// case, id is left out when empty. Manufacturer is still written as 12 00: key 0x12 is field 2
// (2<<3|2), length-delimited, and the length is zero. So manufacturer keeps presence and id does
// not.
TEST(DeviceTypeWire, RecordEncodings) {
  expect_exact_wire<DeviceType>({
      {"default device type is empty", [](DeviceType&) {}, ""},
      {"empty id left out, empty manufacturer written",
       [](DeviceType& t) {
         t.set_id("");
         t.set_manufacturer("");
       },
       "12 00"},
      {"every field in number order",
       [](DeviceType& t) {
         // The keys 0A, 12, 1A … 52 follow fields 1 to 10 in number order. Empty model (1A 00) and
         // empty updated_by_user_id (4A 00) are still written, so both carry presence.
         t.set_id("i");
         t.set_manufacturer("m");
         t.set_model("");
         t.set_part_number("p");
         t.mutable_created_at()->set_seconds(1);
         t.set_created_by_user_id("c");
         // A present but empty timestamp is written as key 3A with length 0; only an unset one is
         // left out.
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
  // Field 3 arrives twice, as "a" and then "b"; the read must keep only the later value, "b".
  expect_reads("1A 01 61 1A 01 62", later_model);

  // No deleting actor: a number 11 from a newer service is skipped.
  DeviceType skipped;
  skipped.set_id("i");
  // Key 5A is 11<<3|2, a length-delimited field 11; it must vanish on read, leaving only id "i".
  expect_reads("0A 01 69 5A 01 75", skipped);

  // Field 4 (part_number) holds the single byte FF, which is not valid UTF-8, so parse_known must
  // return an empty optional.
  EXPECT_FALSE(parse_known<DeviceType>(from_hex("22 01 FF")).has_value());
}

TEST(DeviceTypeRequestsWire, Encodings) {
  FindDeviceTypesRequest list;
  // Touching the filter makes it present, so it is written as 0A 00 even with nothing inside.
  list.mutable_filter();
  expect_wire(list, "0A 00");
  list.mutable_filter()->add_ids("a");
  list.mutable_filter()->add_ids("");
  // The outer length 5 covers both ids: 0A 01 61 for "a" and 0A 00 for the empty one. Each
  // repeated element gets its own key, and an empty element is still written.
  expect_wire(list, "0A 05 0A 01 61 0A 00");
  expect_wire(FindDeviceTypesRequest(), "");

  CreateDeviceTypeRequest create;
  create.mutable_device_type()->set_manufacturer("");
  // The outer length 2 covers the nested 12 00, which is the present empty manufacturer.
  expect_wire(create, "0A 02 12 00");
  UpdateDeviceTypeRequest update;
  update.mutable_device_type()->mutable_deleted_at()->set_seconds(9);
  // Key 3A is deleted_at (field 7) and 08 09 is seconds = 9. The record adds 2 bytes and the
  // request wrapper adds 2 more, giving the outer length 4.
  expect_wire(update, "0A 04 3A 02 08 09");
  ValidateDeviceTypeRequest validate;
  validate.mutable_device_type();
  expect_wire(validate, "0A 00");
  expect_wire(ValidateDeviceTypeRequest(), "");

  FindDeviceTypeRequest find;
  // An unset id writes nothing; the next step then puts "t1" at field 1.
  expect_wire(find, "");
  find.set_id("t1");
  expect_wire(find, "0A 02 74 31");
  DeleteDeviceTypeRequest del;
  del.set_id("t1");
  // Delete carries its id at field 1, the same as find, so the bytes are identical.
  expect_wire(del, "0A 02 74 31");
}

TEST(DeviceTypeRepliesWire, Decoding) {
  // An empty reply skips whatever well-formed fields arrive.
  expect_reads("0A 02 74 31 10 01 19 00 00 00 00 00 00 00 00", DeleteDeviceTypeResponse());

  // The second element is read from 0A 00 and stays as a default record in the list.
  FindDeviceTypesResponse list;
  list.add_device_types()->set_id("a");
  list.add_device_types();
  expect_reads("0A 03 0A 01 61 0A 00", list);

  DeviceType t;
  // Part number set to empty still writes 22 00. Find, create and update replies each wrap that
  // record at field 1 with length 2.
  t.set_part_number("");
  FindDeviceTypeResponse find;
  *find.mutable_device_type() = t;
  expect_reads("0A 02 22 00", find);
  CreateDeviceTypeResponse create;
  *create.mutable_device_type() = t;
  expect_reads("0A 02 22 00", create);
  UpdateDeviceTypeResponse update;
  *update.mutable_device_type() = t;
  expect_reads("0A 02 22 00", update);
  // No bytes read as a reply with no device set.
  expect_reads("", UpdateDeviceTypeResponse());

  ValidateDeviceTypeResponse errors;
  // Each error sits at field 1, and status is field 4 (key 22) holding the three bytes of "422".
  errors.add_errors()->set_status("422");
  expect_reads("0A 05 22 03 34 32 32", errors);
}

// Each pair maps a field number to the JSON key the REST interface expects.
TEST(DeviceTypeJsonNames, MatchRestKeys) {
  expect_json_keys(DeviceType::descriptor(), {{1, "id"},
                                              {2, "manufacturer"},
                                              {3, "model"},
                                              {4, "partNumber"},
                                              {5, "createdAt"},
                                              {6, "createdByUserId"},
                                              {7, "deletedAt"},
                                              {8, "updatedAt"},
                                              {9, "updatedByUserId"},
                                              {10, "imageFileInfoId"}});
  // The filter has one field, ids, at number 1.
  expect_json_keys(DeviceTypeFilter::descriptor(), {{1, "ids"}});
}

}  // namespace
