// Wire form of HATs, HAT types and their requests and replies.

#include <string>

#include <gtest/gtest.h>

#include "tarvex/user/v1/hats.pb.h"
#include "tarvex/user/v1/hats_rpc.pb.h"
#include "wire.hpp"

namespace {

using namespace tarvex::user::v1;
using namespace tarvex::testing::wire;

// Fixes the wire bytes of Hat and HatType records, their create, update, validate, find and delete
// requests and replies, and the JSON keys expected for each field number. Record cases show which
// empty strings are still written and that fields come out in number order. Reply cases read bytes
// into messages built by hand, including a changed device that some replies carry beside the HAT.
// HatCapabilities has no keys listed, and whatever arrives inside it is not carried through.
TEST(HatWire, RecordEncodings) {
  // device_id uses implicit presence, so an empty one is dropped, while hat_type_id at 3 writes 1A
  // 00 when empty.
  expect_exact_wire<Hat>({
      {"default hat is empty", [](Hat&) {}, ""},
      {"device id alone", [](Hat& h) { h.set_device_id("d1"); }, "12 02 64 31"},
      {"empty device id is left out", [](Hat& h) { h.set_device_id(""); }, ""},
      {"empty hat type id is written", [](Hat& h) { h.set_hat_type_id(""); }, "1A 00"},
      {"audit group in number order",
       [](Hat& h) {
         // Tags 0A, 22, 2A, 32, 3A, 42, 4A and 52 are fields 1 and 4 to 10; 4A 02 08 01 is
         // updated_at holding seconds 1. The empty description and deleted_by are still written.
         h.set_id("h");
         h.set_description("");
         h.mutable_created_at();
         h.set_created_by_user_id("c");
         h.mutable_deleted_at();
         h.set_deleted_by_user_id("");
         h.mutable_updated_at()->set_seconds(1);
         h.set_updated_by_user_id("u");
       },
       "0A 01 68 22 00 2A 00 32 01 63 3A 00 42 00 4A 02 08 01 52 01 75"},
  });
}

TEST(HatTypeWire, RecordEncodings) {
  expect_exact_wire<HatType>({
      {"default hat type is empty", [](HatType&) {}, ""},
      {"present capabilities", [](HatType& t) { t.mutable_capabilities(); }, "32 00"},
      {"optional strings written when empty",
       [](HatType& t) {
         // manufacturer, model, part_number and url at 2 to 5 write 00 lengths when empty, so each
         // keeps presence.
         t.set_manufacturer("");
         t.set_model("");
         t.set_part_number("");
         t.set_url("");
       },
       "12 00 1A 00 22 00 2A 00"},
      {"audit fields then the image file id",
       [](HatType& t) {
         // The audit fields run from 7 to 11, tags 3A to 5A, with the empty updated_by still
         // written, and the image file id closes at 12, tag 62.
         t.mutable_created_at();
         t.set_created_by_user_id("c");
         t.mutable_deleted_at();
         t.mutable_updated_at();
         t.set_updated_by_user_id("");
         t.set_image_file_info_id("f");
       },
       "3A 00 42 01 63 4A 00 52 00 5A 00 62 01 66"},
  });
}

TEST(HatTypeWire, CapabilitiesContentIsSkipped) {
  HatType present;
  present.mutable_capabilities();
  // 32 05 carries an undeclared varint and an undeclared string inside capabilities, yet the read
  // still yields present capabilities equal to an empty one.
  expect_reads("32 05 08 01 12 01 61", present);
  // Writing the parse_known result again gives 32 00, so the inner bytes do not survive that
  // parse.
  EXPECT_EQ(to_hex(parse_known<HatType>(from_hex("32 05 08 01 12 01 61"))->SerializeAsString()), "32 00");
}

TEST(HatRequestsWire, Encodings) {
  expect_wire(FindHatsRequest(), "");

  FindHatTypesRequest types;
  // The filter at 1 is written once created, even when empty.
  types.mutable_filter();
  expect_wire(types, "0A 00");
  expect_wire(FindHatTypesRequest(), "");

  CreateHatRequest create;
  create.mutable_hat()->set_device_id("d1");
  expect_wire(create, "0A 04 12 02 64 31");
  UpdateHatRequest update;
  update.mutable_hat();
  expect_wire(update, "0A 00");
  ValidateHatRequest validate;
  validate.mutable_hat();
  expect_wire(validate, "0A 00");

  CreateHatTypeRequest create_type;
  // The empty capabilities travel as 32 00 inside the record, wrapped by 0A 02.
  create_type.mutable_hat_type()->mutable_capabilities();
  expect_wire(create_type, "0A 02 32 00");
  UpdateHatTypeRequest update_type;
  update_type.mutable_hat_type();
  expect_wire(update_type, "0A 00");
  ValidateHatTypeRequest validate_type;
  validate_type.mutable_hat_type();
  expect_wire(validate_type, "0A 00");

  // Each of the four id-only requests puts its id at field 1 with implicit presence: the empty id
  // gives no bytes and h1 gives 0A 02 68 31.
  for (const char* id : {"", "h1"}) {
    SCOPED_TRACE(id);
    // *id reads the first character, so the empty string selects the empty expectation.
    const std::string want = *id ? "0A 02 68 31" : "";
    FindHatRequest find;
    find.set_id(id);
    expect_wire(find, want);
    DeleteHatRequest del;
    del.set_id(id);
    expect_wire(del, want);
    FindHatTypeRequest find_type;
    find_type.set_id(id);
    expect_wire(find_type, want);
    DeleteHatTypeRequest del_type;
    del_type.set_id(id);
    expect_wire(del_type, want);
  }
}

TEST(HatRepliesWire, ChangedDeviceSitsAtItsOwnNumber) {
  CreateHatResponse create;
  create.mutable_hat();
  create.mutable_changed_device();
  // The HAT sits at 1 and the changed device at 2, and both are written as 00 lengths once
  // created.
  expect_reads("0A 00 12 00", create);

  UpdateHatResponse update;
  update.mutable_hat()->set_id("h");
  update.mutable_changed_device()->set_name("A");
  // A2 01 is field 20 length-delimited, since 20*8+2 = 162 needs a two-byte varint; that is where
  // the device name sits.
  expect_reads("0A 03 0A 01 68 12 04 A2 01 01 41", update);

  expect_reads("", DeleteHatResponse());
  DeleteHatResponse deleted;
  deleted.mutable_changed_device()->set_name("A");
  // DeleteHatResponse keeps its changed device at field 1, with no HAT field ahead of it.
  expect_reads("0A 04 A2 01 01 41", deleted);

  FindHatResponse find;
  find.mutable_hat();
  expect_reads("0A 00", find);

  FindHatsResponse list;
  list.add_hats()->set_id("a");
  list.add_hats();
  // List items stay in wire order, and the empty second HAT still counts as an entry.
  expect_reads("0A 03 0A 01 61 0A 00", list);

  ValidateHatResponse errors;
  errors.add_errors()->set_code("c");
  expect_reads("0A 03 2A 01 63", errors);
}

TEST(HatRepliesWire, HatTypeReplies) {
  // An empty reply skips whatever well-formed fields arrive.
  expect_reads("0A 02 68 31 10 01", DeleteHatTypeResponse());

  FindHatTypesResponse list;
  list.add_hat_types()->mutable_capabilities();
  list.add_hat_types();
  // The first hat type carries empty capabilities, 32 00, and the second is entirely empty.
  expect_reads("0A 02 32 00 0A 00", list);

  HatType t;
  t.set_id("t");
  FindHatTypeResponse find;
  *find.mutable_hat_type() = t;
  // The same record under field 1 serves the find, create and update replies alike.
  expect_reads("0A 03 0A 01 74", find);
  CreateHatTypeResponse create;
  *create.mutable_hat_type() = t;
  expect_reads("0A 03 0A 01 74", create);
  UpdateHatTypeResponse update;
  *update.mutable_hat_type() = t;
  expect_reads("0A 03 0A 01 74", update);

  ValidateHatTypeResponse errors;
  errors.add_errors();
  // An empty error still counts as one list item, read from 0A 00.
  expect_reads("0A 00", errors);
}

TEST(HatJsonNames, MatchRestKeys) {
  // Pairs HAT fields 1 to 10 with their expected lowerCamelCase JSON keys.
  expect_json_keys(Hat::descriptor(), {{1, "id"},
                                       {2, "deviceId"},
                                       {3, "hatTypeId"},
                                       {4, "description"},
                                       {5, "createdAt"},
                                       {6, "createdByUserId"},
                                       {7, "deletedAt"},
                                       {8, "deletedByUserId"},
                                       {9, "updatedAt"},
                                       {10, "updatedByUserId"}});
  expect_json_keys(HatType::descriptor(), {{1, "id"},
                                           {2, "manufacturer"},
                                           {3, "model"},
                                           {4, "partNumber"},
                                           {5, "url"},
                                           {6, "capabilities"},
                                           {7, "createdAt"},
                                           {8, "createdByUserId"},
                                           {9, "deletedAt"},
                                           {10, "updatedAt"},
                                           {11, "updatedByUserId"},
                                           {12, "imageFileInfoId"}});
  // The empty lists go with HatCapabilities and HatTypeFilter, which have no field keys to check.
  expect_json_keys(HatCapabilities::descriptor(), {});
  expect_json_keys(HatTypeFilter::descriptor(), {});
}

}  // namespace
