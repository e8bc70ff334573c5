// Wire form of chassis, chassis types, their filters, requests, replies and
// the chassis metrics item.

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tarvex/user/v1/chassis.pb.h"
#include "tarvex/user/v1/chassis_rpc.pb.h"
#include "wire.hpp"

namespace {

namespace pb = tarvex::user::v1;
using google::protobuf::util::MessageDifferencer;

using namespace tarvex::testing::wire;

// Numbers past 15 need a two-byte tag: oem_json at 16 starts 82 01, and owner_team_id at 18 starts
// 92 01, leaving 17 unused. Floats use wire type 5, so depth_mm at 5 is 2D plus four little-endian
// bytes; 1.0f is 0x3F800000, written 00 00 80 3F. Enums at their zero value, such as A1,
// BackToFront or Blade, still appear, so those fields have presence.
TEST(ChassisWire, EveryFieldHasItsNumberTypeAndPresence) {
  // Optional fields are set to their default so that presence shows on the
  // wire; singular ones carry a value.
  expect_exact_wire<pb::Chassis>({
      {"id", [](auto& c) { c.set_id("x"); }, "0A 01 78"},
      {"asset_tag", [](auto& c) { c.set_asset_tag(""); }, "12 00"},
      {"chassis_type_id", [](auto& c) { c.set_chassis_type_id(""); }, "1A 00"},
      {"child_chassis_ids", [](auto& c) { c.add_child_chassis_ids("x"); c.add_child_chassis_ids(""); },
       "22 01 78 22 00"},
      {"depth_mm", [](auto& c) { c.set_depth_mm(0.0f); }, "2D 00 00 00 00"},
      {"description", [](auto& c) { c.set_description(""); }, "32 00"},
      {"device_ids", [](auto& c) { c.add_device_ids("x"); }, "3A 01 78"},
      {"environmental_class", [](auto& c) { c.set_environmental_class(pb::RedfishChassis::A1); }, "40 00"},
      {"facility_id", [](auto& c) { c.set_facility_id(""); }, "4A 00"},
      {"height_mm", [](auto& c) { c.set_height_mm(1.0f); }, "55 00 00 80 3F"},
      {"hot_pluggable", [](auto& c) { c.set_hot_pluggable(false); }, "58 00"},
      {"manufacturer", [](auto& c) { c.set_manufacturer(""); }, "62 00"},
      {"min_power_watts", [](auto& c) { c.set_min_power_watts(0.0f); }, "6D 00 00 00 00"},
      {"model", [](auto& c) { c.set_model(""); }, "72 00"},
      {"name", [](auto& c) { c.set_name("A"); }, "7A 01 41"},
      {"oem_json", [](auto& c) { c.set_oem_json(""); }, "82 01 00"},
      {"owner_team_id", [](auto& c) { c.set_owner_team_id(""); }, "92 01 00"},
      {"owner_user_id", [](auto& c) { c.set_owner_user_id(""); }, "9A 01 00"},
      {"parent_chassis_id", [](auto& c) { c.set_parent_chassis_id(""); }, "A2 01 00"},
      {"part_number", [](auto& c) { c.set_part_number(""); }, "AA 01 00"},
      {"replaceable", [](auto& c) { c.set_replaceable(false); }, "B0 01 00"},
      {"serial_number", [](auto& c) { c.set_serial_number(""); }, "BA 01 00"},
      {"sku", [](auto& c) { c.set_sku(""); }, "C2 01 00"},
      {"tainted", [](auto& c) { c.set_tainted(false); }, "C8 01 00"},
      {"thermal_direction", [](auto& c) { c.set_thermal_direction(pb::RedfishChassis::BackToFront); },
       "D0 01 00"},
      {"thermal_managed_by_parent", [](auto& c) { c.set_thermal_managed_by_parent(false); }, "D8 01 00"},
      {"type Blade", [](auto& c) { c.set_type(pb::RedfishChassis::Blade); }, "E0 01 00"},
      {"type Zone", [](auto& c) { c.set_type(pb::RedfishChassis::Zone); }, "E0 01 14"},
      {"uuid", [](auto& c) { c.set_uuid(""); }, "EA 01 00"},
      {"version", [](auto& c) { c.set_version(""); }, "F2 01 00"},
      {"weight_kg", [](auto& c) { c.set_weight_kg(0.0f); }, "FD 01 00 00 00 00"},
      {"width_mm", [](auto& c) { c.set_width_mm(0.0f); }, "85 02 00 00 00 00"},
      {"created_at", [](auto& c) { c.mutable_created_at(); }, "8A 02 00"},
      {"created_by_user_id", [](auto& c) { c.set_created_by_user_id("x"); }, "92 02 01 78"},
      {"deleted_at", [](auto& c) { c.mutable_deleted_at()->set_seconds(1); }, "9A 02 02 08 01"},
      {"deleted_by_user_id", [](auto& c) { c.set_deleted_by_user_id(""); }, "A2 02 00"},
      {"updated_at", [](auto& c) { c.mutable_updated_at(); }, "AA 02 00"},
      {"updated_by_user_id", [](auto& c) { c.set_updated_by_user_id(""); }, "B2 02 00"},
      {"ancestor_chassis_ids", [](auto& c) { c.add_ancestor_chassis_ids("x"); }, "BA 02 01 78"},
      {"ancestor_facility_ids", [](auto& c) { c.add_ancestor_facility_ids("x"); }, "C2 02 01 78"},
      {"tag_ids", [](auto& c) { c.add_tag_ids("x"); }, "CA 02 01 78"},
      {"singular strings at their default", [](auto& c) {
         c.set_id("");
         c.set_name("");
         c.set_created_by_user_id("");
       }, ""},
  });
}

// Any nonzero varint reads as a true bool. owner_team_id and owner_user_id act as one oneof:
// reading either member drops the other, so only the last one on the wire survives. The same
// member read twice keeps the later string.
TEST(ChassisWire, ReadingOddButValidInput) {
  expect_reads_as<pb::Chassis>({
      {"bool varint 2 reads as true", [](auto& c) { c.set_hot_pluggable(true); }, "58 02"},
      {"owner: team then user, the user wins", [](auto& c) { c.set_owner_user_id("u"); },
       "92 01 01 74 9A 01 01 75"},
      {"owner: user then team, the team wins", [](auto& c) { c.set_owner_team_id("t"); },
       "9A 01 01 75 92 01 01 74"},
      {"the same owner member twice keeps the last", [](auto& c) { c.set_owner_team_id("b"); },
       "92 01 01 61 92 01 01 62"},
  }, Unknown::keep);
}

// These enums are open, so numbers with no declared name are kept and written back unchanged. As
// an int32, -1 is sign-extended to 64 bits, so its varint is nine FF bytes and a final 01, ten
// bytes in all.
TEST(ChassisWire, EnumerationNumbersWithoutANameSurviveARoundTrip) {
  expect_exact_wire<pb::Chassis>({
      {"type 21", [](auto& c) { c.set_type(static_cast<pb::RedfishChassis::Type>(21)); }, "E0 01 15"},
      {"type -1 takes ten bytes", [](auto& c) { c.set_type(static_cast<pb::RedfishChassis::Type>(-1)); },
       "E0 01 FF FF FF FF FF FF FF FF FF 01"},
      {"environmental class 4",
       [](auto& c) { c.set_environmental_class(static_cast<pb::RedfishChassis::EnvironmentalClass>(4)); },
       "40 04"},
  });
  // Type declares 0 to 20, so 21 lies just past the end and -1 below it. IsValid answers from the
  // declared names only, not from what a message can hold.
  EXPECT_FALSE(pb::RedfishChassis::Type_IsValid(21));
  EXPECT_FALSE(pb::RedfishChassis::Type_IsValid(-1));
  EXPECT_TRUE(pb::RedfishChassis::Type_IsValid(20));
}

// oem_json is bytes and carries FF FE unchanged. 32 02 FF FE puts the same bytes into description
// (field 6), which is a string, so the parse fails on the invalid UTF-8.
TEST(ChassisWire, OemJsonIsBytesWhileStringsMustBeUtf8) {
  expect_exact_wire<pb::Chassis>({
      {"non-UTF-8 oem_json", [](auto& c) { c.set_oem_json(std::string("\xFF\xFE", 2)); }, "82 01 02 FF FE"},
  });
  pb::Chassis chassis;
  EXPECT_FALSE(chassis.ParseFromString(from_hex("32 02 FF FE"))) << "description is a string";
}

// 8A 01 is varint 138: field 17, wire type 2. Parsing keeps it as the single unknown field beside
// name at 15. After DiscardUnknownFields the message equals one holding only the name, and it
// reserializes to 7A 01 41 alone.
TEST(ChassisWire, FieldSeventeenIsNotDeclared) {
  pb::Chassis read;
  ASSERT_TRUE(read.ParseFromString(from_hex("8A 01 01 78 7A 01 41")));
  const auto& unknown = read.GetReflection()->GetUnknownFields(read);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 17);
  read.DiscardUnknownFields();
  pb::Chassis expected;
  expected.set_name("A");
  EXPECT_TRUE(MessageDifferencer::Equals(read, expected));
  EXPECT_EQ(to_hex(read.SerializeAsString()), "7A 01 41");
}

TEST(RedfishChassisEnums, NamesAndNumbers) {
  // The list is alphabetical, and the loop below asserts that each value's number equals its
  // index, so any change to the enum's names or numbering must match this list.
  const std::vector<std::string> types = {
      "Blade",     "Card",  "Cartridge", "Component", "Drawer",    "Enclosure",        "Expansion",
      "IPBasedDrive", "Module", "Other", "Pod",       "Rack",      "RackGroup",        "RackMount",
      "Row",       "Shelf", "Sidecar",   "Sled",      "StandAlone", "StorageEnclosure", "Zone"};
  const auto* type = pb::RedfishChassis::Type_descriptor();
  ASSERT_EQ(type->value_count(), static_cast<int>(types.size()));
  for (int i = 0; i < type->value_count(); ++i) {
    EXPECT_EQ(type->value(i)->number(), i);
    EXPECT_EQ(type->value(i)->name(), types[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(type->full_name(), "tarvex.user.v1.RedfishChassis.Type");

  // Collects the names while asserting that the numbers run 0, 1, 2 and so on with no gaps; the
  // two short enums are held to the same rule.
  auto names_of = [](const google::protobuf::EnumDescriptor* d) {
    std::vector<std::string> out;
    for (int i = 0; i < d->value_count(); ++i) {
      EXPECT_EQ(d->value(i)->number(), i);
      out.push_back(d->value(i)->name());
    }
    return out;
  };
  EXPECT_EQ(names_of(pb::RedfishChassis::EnvironmentalClass_descriptor()),
            (std::vector<std::string>{"A1", "A2", "A3", "A4"}));
  EXPECT_EQ(names_of(pb::RedfishChassis::ThermalDirection_descriptor()),
            (std::vector<std::string>{"BackToFront", "FrontToBack", "Sealed", "TopExhausted"}));
}

TEST(RedfishChassisEnums, NameLookupIsExact) {
  pb::RedfishChassis::Type value{};
  // StorageEnclosure sits at index 19 and IPBasedDrive at index 7 in the list above, so these
  // numbers follow from it.
  ASSERT_TRUE(pb::RedfishChassis::Type_Parse("StorageEnclosure", &value));
  EXPECT_EQ(value, 19);
  ASSERT_TRUE(pb::RedfishChassis::Type_Parse("IPBasedDrive", &value));
  EXPECT_EQ(value, 7);
  // Lookup is case-sensitive and does not trim spaces. It does not accept a number as text, and it
  // rejects the empty string and near misses such as a plural.
  for (const char* text : {"storageEnclosure", "Zone ", " Zone", "20", "", "Blades"}) {
    EXPECT_FALSE(pb::RedfishChassis::Type_Parse(text, &value)) << '"' << text << '"';
  }
}

// Here type is a free-text string at field 5, unlike the enum on Chassis. Setting device_capacity
// 0 and has_node_ident_led false inside capabilities writes 08 00 10 00, so both have presence.
// The largest uint32 takes five varint bytes, FF FF FF FF 0F, which makes the entry 6 bytes long.
TEST(ChassisTypeWire, EveryFieldHasItsNumberTypeAndPresence) {
  expect_exact_wire<pb::ChassisType>({
      {"id", [](auto& t) { t.set_id("x"); }, "0A 01 78"},
      {"manufacturer", [](auto& t) { t.set_manufacturer(""); }, "12 00"},
      {"model", [](auto& t) { t.set_model(""); }, "1A 00"},
      {"part_number", [](auto& t) { t.set_part_number(""); }, "22 00"},
      {"type is free text", [](auto& t) { t.set_type("Rack"); }, "2A 04 52 61 63 6B"},
      {"url", [](auto& t) { t.set_url(""); }, "32 00"},
      {"capabilities present but empty", [](auto& t) { t.mutable_capabilities(); }, "3A 00"},
      {"created_at", [](auto& t) { t.mutable_created_at(); }, "42 00"},
      {"created_by_user_id", [](auto& t) { t.set_created_by_user_id("x"); }, "4A 01 78"},
      {"deleted_at", [](auto& t) { t.mutable_deleted_at(); }, "52 00"},
      {"updated_at", [](auto& t) { t.mutable_updated_at(); }, "5A 00"},
      {"updated_by_user_id", [](auto& t) { t.set_updated_by_user_id(""); }, "62 00"},
      {"image_file_info_id", [](auto& t) { t.set_image_file_info_id(""); }, "6A 00"},
      {"capabilities set to defaults",
       [](auto& t) {
         t.mutable_capabilities()->set_device_capacity(0);
         t.mutable_capabilities()->set_has_node_ident_led(false);
       },
       "3A 04 08 00 10 00"},
      {"largest device capacity", [](auto& t) { t.mutable_capabilities()->set_device_capacity(4294967295u); },
       "3A 06 08 FF FF FF FF 0F"},
  });
}

// device_capacity is a uint32, so a longer varint keeps only its low 32 bits. 80 80 80 80 10 is
// 0x10 << 28 = 2^32, which reads as 0; a first byte of 85 adds 5, which reads as 5.
TEST(ChassisTypeWire, DeviceCapacityKeepsTheLow32Bits) {
  expect_reads_as<pb::ChassisCapabilities>({
      {"2^32", [](auto& c) { c.set_device_capacity(0); }, "08 80 80 80 80 10"},
      {"2^32 + 5", [](auto& c) { c.set_device_capacity(5); }, "08 85 80 80 80 10"},
  }, Unknown::keep);
}

// Every criterion is written when set to its default, including type at 12 set to Blade, value 0.
// Tags keep an empty element in the place it was added.
TEST(ChassisFilterWire, EveryCriterionHasItsNumberTypeAndPresence) {
  expect_exact_wire<pb::ChassisFilter>({
      {"asset_tag", [](auto& f) { f.set_asset_tag(""); }, "0A 00"},
      {"chassis_type", [](auto& f) { f.set_chassis_type(""); }, "12 00"},
      {"created_by", [](auto& f) { f.set_created_by(""); }, "1A 00"},
      {"facility", [](auto& f) { f.set_facility(""); }, "22 00"},
      {"id", [](auto& f) { f.set_id(""); }, "32 00"},
      {"name", [](auto& f) { f.set_name(""); }, "3A 00"},
      {"owner_team", [](auto& f) { f.set_owner_team(""); }, "4A 00"},
      {"owner_user", [](auto& f) { f.set_owner_user(""); }, "52 00"},
      {"parent", [](auto& f) { f.set_parent(""); }, "5A 00"},
      {"type Blade is still written", [](auto& f) { f.set_type(pb::RedfishChassis::Blade); }, "60 00"},
      {"ids", [](auto& f) { f.add_ids("x"); }, "6A 01 78"},
      {"tags keep empty elements", [](auto& f) { f.add_tags(""); f.add_tags("x"); }, "72 00 72 01 78"},
  });
  // In the chassis type filter, type is a string at 1 and ids are repeated at 2.
  expect_exact_wire<pb::ChassisTypeFilter>({
      {"type", [](auto& f) { f.set_type(""); }, "0A 00"},
      {"ids", [](auto& f) { f.add_ids("x"); }, "12 01 78"},
  });
}

TEST(ChassisRequestsWire, ShapesOfTheChassisRequests) {
  // An empty id and include_related false leave no bytes, so both fields are without presence.
  expect_exact_wire<pb::FindChassisRequest>({
      {"empty id, no related", [](auto&) {}, ""},
      {"id and include_related", [](auto& r) { r.set_id("c1"); r.set_include_related(true); },
       "0A 02 63 31 10 01"},
  });
  // The filter sits at 1 and the field mask at 5; the path "a" is the mask's field 1.
  expect_exact_wire<pb::FindChassesRequest>({
      {"neither filter nor mask", [](auto&) {}, ""},
      {"empty filter", [](auto& r) { r.mutable_filter(); }, "0A 00"},
      {"field mask sits at 5", [](auto& r) { r.mutable_field_mask()->add_paths("a"); }, "2A 03 0A 01 61"},
  });
  expect_exact_wire<pb::ValidateChassisRequest>({
      {"default chassis is still sent", [](auto& r) { r.mutable_chassis(); }, "0A 00"},
  });
  // interval is a float at field 2: 15 is 2 << 3 | 5. 0.2f is 0x3E4CCCCD, written CD CC 4C 3E,
  // while an interval of 0.0 is dropped, so interval has no presence.
  expect_exact_wire<pb::StreamChassisMetricsRequest>({
      {"interval only", [](auto& r) { r.set_interval(0.2f); }, "15 CD CC 4C 3E"},
      {"id and zero interval", [](auto& r) { r.set_id("c"); r.set_interval(0.0f); }, "0A 01 63"},
  });
  expect_exact_wire<pb::CreateChassisTypeRequest>({
      {"no record", [](auto&) {}, ""},
      {"default record", [](auto& r) { r.mutable_chassis_type(); }, "0A 00"},
  });
  expect_exact_wire<pb::FindChassisTypesRequest>({
      {"empty filter", [](auto& r) { r.mutable_filter(); }, "0A 00"},
  });
}

TEST(ChassisRepliesWire, ChangedListsSitAtTheirOwnNumbers) {
  // The created chassis is field 1, and each changed device is a submessage at field 2.
  expect_exact_wire<pb::CreateChassisResponse>({
      {"chassis and a changed device", [](auto& r) { r.mutable_chassis(); r.add_changed_devices(); },
       "0A 00 12 00"},
  });
  expect_exact_wire<pb::UpdateChassisResponse>({
      {"chassis, a device and a facility",
       [](auto& r) { r.mutable_chassis(); r.add_changed_devices(); r.add_changed_facilities(); },
       "0A 00 12 00 1A 00"},
  });
  // In this reply, changed devices, facilities and chasses are fields 1, 2 and 3. The second case
  // puts two chasses at 3, each with its name at field 15 (7A), in the order they were added.
  expect_exact_wire<pb::DeleteChassisResponse>({
      {"a device, a facility and a chassis",
       [](auto& r) { r.add_changed_devices(); r.add_changed_facilities(); r.add_changed_chasses(); },
       "0A 00 12 00 1A 00"},
      {"the three lists in order",
       [](auto& r) {
         r.add_changed_chasses()->set_name("A");
         r.add_changed_chasses()->set_name("B");
       },
       "1A 03 7A 01 41 1A 03 7A 01 42"},
  });
  // The chassis error's title is its field 2 (12 01 74), nested in errors at field 1.
  expect_exact_wire<pb::ValidateChassisResponse>({
      {"one error", [](auto& r) { r.add_errors()->set_title("t"); }, "0A 03 12 01 74"},
  });
  expect_exact_wire<pb::ValidateChassisTypeResponse>({
      {"one error", [](auto& r) { r.add_errors(); }, "0A 00"},
  });
  expect_exact_wire<pb::FindChassisTypesResponse>({
      {"two types in wire order", [](auto& r) { r.add_chassis_types()->set_id("b"); r.add_chassis_types()->set_id("a"); },
       "0A 03 0A 01 62 0A 03 0A 01 61"},
  });
}

TEST(ChassisRepliesWire, RelatedRecordsOfAFoundChassis) {
  // related is field 2. Each of its six lists holds one default record, at fields 1 to 6, so its
  // length is 6 × 2 = 12 (0C).
  expect_exact_wire<pb::FindChassisResponse>({
      {"related present and empty", [](auto& r) { r.mutable_related(); }, "12 00"},
      {"one record in each related list",
       [](auto& r) {
         auto* related = r.mutable_related();
         related->add_chasses();
         related->add_chassis_types();
         related->add_devices();
         related->add_facilities();
         related->add_tags();
         related->add_file_infos();
       },
       "12 0C 0A 00 12 00 1A 00 22 00 2A 00 32 00"},
  });
  // Pins the nested message's full name in the tarvex.user.v1 package, which the C++ name
  // pb::FindChassisResponse::Related mirrors.
  EXPECT_EQ(pb::FindChassisResponse::Related::descriptor()->full_name(),
            "tarvex.user.v1.FindChassisResponse.Related");
}

TEST(ChassisRepliesWire, TwoChassisFieldsMergeIntoOne) {
  // Two copies of chassis at field 1 merge. name A then B keeps B, tag_ids at 41 (CA 02) append x
  // then y, and created_at at 33 (8A 02) merges seconds 1 from the first copy with nanos 2 from
  // the second. Each copy is 12 bytes: 3 for the name, 4 for the tag and 5 for the timestamp.
  expect_reads_as<pb::FindChassisResponse>({
      {"scalars replaced, lists appended, timestamps merged",
       [](auto& r) {
         auto* c = r.mutable_chassis();
         c->set_name("B");
         c->add_tag_ids("x");
         c->add_tag_ids("y");
         c->mutable_created_at()->set_seconds(1);
         c->mutable_created_at()->set_nanos(2);
       },
       "0A 0C 7A 01 41 CA 02 01 78 8A 02 02 08 01 "
       "0A 0C 7A 01 42 CA 02 01 79 8A 02 02 10 02"},
  }, Unknown::keep);
}

TEST(ChassisMetricsWire, EveryFieldHasItsNumberAndType) {
  // Counts are varints at fields 1 to 5, and the uint64 maximum takes ten bytes. Map values and
  // the three temperatures are doubles (wire type 1): 2.0 is 0x4000000000000000 and 1.5 is
  // 0x3FF8000000000000, written little-endian, and -1.0 ends in F0 BF. A map entry is 3 bytes of
  // key plus 9 of value, hence length 0C.
  expect_exact_wire<pb::StreamChassisMetricsResponse>({
      {"all zero", [](auto&) {}, ""},
      {"device_count", [](auto& m) { m.set_device_count(1); }, "08 01"},
      {"online_device_count", [](auto& m) { m.set_online_device_count(2); }, "10 02"},
      {"online_cores_count", [](auto& m) { m.set_online_cores_count(3); }, "18 03"},
      {"online_filesystem_bytes", [](auto& m) { m.set_online_filesystem_bytes(4); }, "20 04"},
      {"online_memory_bytes is 64-bit unsigned",
       [](auto& m) { m.set_online_memory_bytes(std::numeric_limits<std::uint64_t>::max()); },
       "28 FF FF FF FF FF FF FF FF FF 01"},
      {"oem", [](auto& m) { (*m.mutable_oem())["a"] = 2.0; }, "32 0C 0A 01 61 11 00 00 00 00 00 00 00 40"},
      {"current_temps_by_device_c", [](auto& m) { (*m.mutable_current_temps_by_device_c())["d"] = 1.5; },
       "3A 0C 0A 01 64 11 00 00 00 00 00 00 F8 3F"},
      {"devices_min_temp_c", [](auto& m) { m.set_devices_min_temp_c(1.5); }, "41 00 00 00 00 00 00 F8 3F"},
      {"devices_mean_temp_c", [](auto& m) { m.set_devices_mean_temp_c(2.0); }, "49 00 00 00 00 00 00 00 40"},
      {"devices_max_temp_c", [](auto& m) { m.set_devices_max_temp_c(-1.0); }, "51 00 00 00 00 00 00 F0 BF"},
  });
}

TEST(ChassisMetricsWire, MapEntriesWithMissingPartsAndRepeatedKeys) {
  // A map entry without its value reads as 0.0, and one without its key is stored under "".
  // Repeated entries for "d" keep the later 2.0 in place of 1.5.
  expect_reads_as<pb::StreamChassisMetricsResponse>({
      {"entry without value", [](auto& m) { (*m.mutable_oem())["a"] = 0.0; }, "32 03 0A 01 61"},
      {"entry without key", [](auto& m) { (*m.mutable_oem())[""] = 2.0; }, "32 09 11 00 00 00 00 00 00 00 40"},
      {"later entry of the same key wins", [](auto& m) { (*m.mutable_current_temps_by_device_c())["d"] = 2.0; },
       "3A 0C 0A 01 64 11 00 00 00 00 00 00 F8 3F 3A 0C 0A 01 64 11 00 00 00 00 00 00 00 40"},
  }, Unknown::keep);
}

}  // namespace
