// Wire form of facilities, their filter, requests, replies and the facility
// metrics item.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "tarvex/user/v1/facilities.pb.h"
#include "tarvex/user/v1/facilities_rpc.pb.h"
#include "wire.hpp"

namespace {

namespace pb = tarvex::user::v1;

using namespace tarvex::testing::wire;

// Checks the protobuf wire bytes of Facility, FacilityFilter, the facility requests and replies
// and the facility metrics item. Per-field cases fix each number and whether an empty value is
// still written; reading cases show the later owner member winning and an undeclared number 6
// landing in the unknown set. Hex follows standard tags, the field number times eight plus the
// wire type.
TEST(FacilityWire, EveryFieldHasItsNumberTypeAndPresence) {
  // Empty strings written as 00 lengths, such as parent, description, owners, type and deleted_by,
  // keep presence, while id, name and created_by vanish at their default, as the last case shows.
  // Field 16 needs a two-byte tag: 16*8+2 = 130, the varint 82 01. In 6A 02 10 01, deleted_at
  // carries nanos 1 at its field 2.
  expect_exact_wire<pb::Facility>({
      {"id", [](auto& f) { f.set_id("x"); }, "0A 01 78"},
      {"chassis_ids", [](auto& f) { f.add_chassis_ids("x"); f.add_chassis_ids(""); }, "12 01 78 12 00"},
      {"child_facility_ids", [](auto& f) { f.add_child_facility_ids("x"); }, "1A 01 78"},
      {"parent_facility_id", [](auto& f) { f.set_parent_facility_id(""); }, "22 00"},
      {"description", [](auto& f) { f.set_description(""); }, "2A 00"},
      {"name", [](auto& f) { f.set_name("A"); }, "3A 01 41"},
      {"owner_team_id", [](auto& f) { f.set_owner_team_id(""); }, "42 00"},
      {"owner_user_id", [](auto& f) { f.set_owner_user_id(""); }, "4A 00"},
      {"type is free text", [](auto& f) { f.set_type(""); }, "52 00"},
      {"created_at", [](auto& f) { f.mutable_created_at(); }, "5A 00"},
      {"created_by_user_id", [](auto& f) { f.set_created_by_user_id("x"); }, "62 01 78"},
      {"deleted_at", [](auto& f) { f.mutable_deleted_at()->set_nanos(1); }, "6A 02 10 01"},
      {"deleted_by_user_id", [](auto& f) { f.set_deleted_by_user_id(""); }, "72 00"},
      {"updated_at", [](auto& f) { f.mutable_updated_at(); }, "7A 00"},
      {"updated_by_user_id", [](auto& f) { f.set_updated_by_user_id("u"); }, "82 01 01 75"},
      {"singular strings at their default", [](auto& f) {
         f.set_id("");
         f.set_name("");
         f.set_created_by_user_id("");
       }, ""},
  });
}

TEST(FacilityWire, LastOwnerMemberWins) {
  // Tags 42 and 4A are owner_team_id at 8 and owner_user_id at 9; whichever comes later in the
  // bytes is the one left set after the read.
  expect_reads_as<pb::Facility>({
      {"team then user", [](auto& f) { f.set_owner_user_id("u"); }, "42 01 74 4A 01 75"},
      {"user then team", [](auto& f) { f.set_owner_team_id("t"); }, "4A 01 75 42 01 74"},
  }, Unknown::keep);
}

TEST(FacilityWire, FieldSixIsNotDeclared) {
  pb::Facility read;
  // Tag 32 is field 6, length-delimited, which Facility does not declare, so its bytes go to the
  // unknown set while the name at 7 (3A 01 41) parses normally.
  ASSERT_TRUE(read.ParseFromString(from_hex("32 01 78 3A 01 41")));
  const auto& unknown = read.GetReflection()->GetUnknownFields(read);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 6);
  // Dropping the unknown field leaves only the name when the message is written again.
  read.DiscardUnknownFields();
  EXPECT_EQ(to_hex(read.SerializeAsString()), "3A 01 41");
}

TEST(FacilityFilterWire, EveryCriterionHasItsNumber) {
  // The criteria sit at 1, 3 and 4, with no case for number 2, and an empty value is still written
  // for each.
  expect_exact_wire<pb::FacilityFilter>({
      {"created_by", [](auto& f) { f.set_created_by(""); }, "0A 00"},
      {"owner_team", [](auto& f) { f.set_owner_team(""); }, "1A 00"},
      {"owner_user", [](auto& f) { f.set_owner_user("u"); }, "22 01 75"},
  });
}

TEST(FacilityMessagesWire, RequestsAndReplies) {
  expect_exact_wire<pb::FindFacilitiesRequest>({
      {"no filter", [](auto&) {}, ""},
      {"empty filter", [](auto& r) { r.mutable_filter(); }, "0A 00"},
  });
  expect_exact_wire<pb::FindFacilityRequest>({
      {"empty id", [](auto&) {}, ""},
      {"id", [](auto& r) { r.set_id("f1"); }, "0A 02 66 31"},
  });
  // A created but default facility is still written as 0A 00, so the record's presence survives
  // the trip.
  expect_exact_wire<pb::UpdateFacilityRequest>({
      {"default facility is still sent", [](auto& r) { r.mutable_facility(); }, "0A 00"},
  });
  expect_exact_wire<pb::FindFacilitiesResponse>({
      {"facilities in wire order",
       [](auto& r) {
         r.add_facilities()->set_name("B");
         r.add_facilities()->set_name("A");
       },
       "0A 03 3A 01 42 0A 03 3A 01 41"},
  });
  // The error's code sits at field 5 of its record, tag 2A.
  expect_exact_wire<pb::ValidateFacilityResponse>({
      {"one error", [](auto& r) { r.add_errors()->set_code("c"); }, "0A 03 2A 01 63"},
  });
  // interval is a 32-bit float at field 2 with wire type 5, tag 15; 0.2f has bits 0x3E4CCCCD,
  // written little-endian as CD CC 4C 3E.
  expect_exact_wire<pb::StreamFacilityMetricsRequest>({
      {"id and interval", [](auto& r) { r.set_id("f"); r.set_interval(0.2f); }, "0A 01 66 15 CD CC 4C 3E"},
  });
}

TEST(FacilityMetricsWire, CountsAreUnsigned64Bit) {
  // The counts are unsigned 64-bit varints: the maximum needs ten bytes, nine FF then 01. The
  // other four counts sit at fields 2 to 5, tags 10, 18, 20 and 28.
  expect_exact_wire<pb::StreamFacilityMetricsResponse>({
      {"all zero", [](auto&) {}, ""},
      {"device_count above 2^63",
       [](auto& m) { m.set_device_count(std::numeric_limits<std::uint64_t>::max()); },
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"the other four counts",
       [](auto& m) {
         m.set_online_device_count(2);
         m.set_online_cores_count(3);
         m.set_online_filesystem_bytes(4);
         m.set_online_memory_bytes(5);
       },
       "10 02 18 03 20 04 28 05"},
  });
}

}  // namespace
