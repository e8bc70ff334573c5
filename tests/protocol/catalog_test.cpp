// Wire form of services, service instances, plans, Lua module entries, their
// filters, requests and replies.

#include <gtest/gtest.h>

#include "tarvex/user/v1/catalog.pb.h"
#include "tarvex/user/v1/catalog_rpc.pb.h"
#include "wire.hpp"

namespace {

namespace pb = tarvex::user::v1;

using namespace tarvex::testing::wire;

// Each tag byte is (field number << 3) | wire type, so 0A is field 1, length-delimited, and 82 01
// is the two-byte varint 130, field 16, length-delimited. A field set to its default that still
// shows up, like description "" as 22 00 or plan_updateable false as 90 01 00, has explicit
// presence. The last case shows the singular fields vanish at their default.
TEST(ServiceWire, EveryFieldHasItsNumberTypeAndPresence) {
  // The metadata case is one entry of 6 bytes inside field 7. The key is its field 1 (0A 01 6B)
  // and the value its field 2 (12 01 76).
  expect_exact_wire<pb::Service>({
      {"id", [](auto& s) { s.set_id("x"); }, "0A 01 78"},
      {"name", [](auto& s) { s.set_name("x"); }, "12 01 78"},
      {"display_name", [](auto& s) { s.set_display_name("x"); }, "1A 01 78"},
      {"description", [](auto& s) { s.set_description(""); }, "22 00"},
      {"long_description", [](auto& s) { s.set_long_description(""); }, "2A 00"},
      {"image_url", [](auto& s) { s.set_image_url(""); }, "32 00"},
      {"metadata", [](auto& s) { (*s.mutable_metadata())["k"] = "v"; }, "3A 06 0A 01 6B 12 01 76"},
      {"compatible_image_ids", [](auto& s) { s.add_compatible_image_ids("x"); }, "42 01 78"},
      {"tags keep order and empty elements", [](auto& s) { s.add_tags("x"); s.add_tags(""); }, "4A 01 78 4A 00"},
      {"visible true", [](auto& s) { s.set_visible(true); }, "50 01"},
      {"created_at", [](auto& s) { s.mutable_created_at(); }, "5A 00"},
      {"created_by_user_id", [](auto& s) { s.set_created_by_user_id("x"); }, "62 01 78"},
      {"deleted_at", [](auto& s) { s.mutable_deleted_at(); }, "6A 00"},
      {"updated_at", [](auto& s) { s.mutable_updated_at(); }, "72 00"},
      {"updated_by_user_id", [](auto& s) { s.set_updated_by_user_id(""); }, "7A 00"},
      {"image_file_info_id", [](auto& s) { s.set_image_file_info_id(""); }, "82 01 00"},
      {"plan_ids", [](auto& s) { s.add_plan_ids("x"); }, "8A 01 01 78"},
      {"plan_updateable false is written", [](auto& s) { s.set_plan_updateable(false); }, "90 01 00"},
      {"singular fields at their default", [](auto& s) {
         s.set_id("");
         s.set_name("");
         s.set_display_name("");
         s.set_visible(false);
         s.set_created_by_user_id("");
       }, ""},
  });
}

// libprotobuf always writes both halves of a map entry, so these compare
// decoded messages only.
TEST(ServiceWire, MapEntriesWithMissingPartsReadAsEmptyStrings) {
  // The last case writes varint 2 for field 18. Any nonzero varint decodes as true, but
  // serializing again would write 01, so only the decoded message can match.
  expect_reads_as<pb::Service>({
      {"value left out", [](auto& s) { (*s.mutable_metadata())["a"] = ""; }, "3A 03 0A 01 61"},
      {"key left out", [](auto& s) { (*s.mutable_metadata())[""] = "v"; }, "3A 03 12 01 76"},
      {"later entry of the same key wins", [](auto& s) { (*s.mutable_metadata())["k"] = "b"; },
       "3A 06 0A 01 6B 12 01 61 3A 06 0A 01 6B 12 01 62"},
      {"bool varint 2 reads as true", [](auto& s) { s.set_plan_updateable(true); }, "90 01 02"},
  }, Unknown::keep);
}

// In the owner cases, strings at fields 1, 2 and 3 come out in field-number order. owner_user_id
// set to "" still writes 12 00, so it has presence, while an untouched message encodes to nothing.
TEST(ServiceInstanceWire, EveryFieldHasItsNumberTypeAndPresence) {
  expect_exact_wire<pb::ServiceInstance>({
      {"id", [](auto& i) { i.set_id("x"); }, "0A 01 78"},
      {"empty owner comes second", [](auto& i) { i.set_id("i"); i.set_owner_user_id(""); i.set_service_id("s"); },
       "0A 01 69 12 00 1A 01 73"},
      {"worked example", [](auto& i) { i.set_id("i"); i.set_owner_user_id("u"); i.set_service_id("s"); },
       "0A 01 69 12 01 75 1A 01 73"},
      {"plan_id", [](auto& i) { i.set_plan_id("x"); }, "22 01 78"},
      {"device_ids", [](auto& i) { i.add_device_ids("x"); }, "2A 01 78"},
      {"ssh_key_ids", [](auto& i) { i.add_ssh_key_ids("x"); }, "32 01 78"},
      {"image_id", [](auto& i) { i.set_image_id(""); }, "3A 00"},
      {"metadata", [](auto& i) { (*i.mutable_metadata())["k"] = "v"; }, "42 06 0A 01 6B 12 01 76"},
      {"private_metadata", [](auto& i) { (*i.mutable_private_metadata())["k"] = "v"; }, "4A 06 0A 01 6B 12 01 76"},
      {"created_at", [](auto& i) { i.mutable_created_at(); }, "52 00"},
      {"created_by_user_id", [](auto& i) { i.set_created_by_user_id("x"); }, "5A 01 78"},
      {"deleted_at", [](auto& i) { i.mutable_deleted_at(); }, "62 00"},
      {"deleted_by_user_id", [](auto& i) { i.set_deleted_by_user_id(""); }, "6A 00"},
      {"updated_at", [](auto& i) { i.mutable_updated_at(); }, "72 00"},
      {"updated_by_user_id", [](auto& i) { i.set_updated_by_user_id(""); }, "7A 00"},
      {"stripe_subscription_id", [](auto& i) { i.set_stripe_subscription_id("x"); }, "82 01 01 78"},
      {"endpoint_ids", [](auto& i) { i.add_endpoint_ids("e"); }, "8A 01 01 65"},
      {"dashboard_url", [](auto& i) { i.set_dashboard_url(""); }, "92 01 00"},
      {"default", [](auto&) {}, ""},
  });
}

// A singular string seen twice keeps the later value. A map entry missing its value, its key or
// both, as in 42 00, decodes to an entry whose missing parts are empty strings.
TEST(ServiceInstanceWire, ReadingOddButValidInput) {
  expect_reads_as<pb::ServiceInstance>({
      {"owner read twice keeps the last", [](auto& i) { i.set_owner_user_id("b"); }, "12 01 61 12 01 62"},
      {"metadata value left out", [](auto& i) { (*i.mutable_metadata())["k"] = ""; }, "42 03 0A 01 6B"},
      {"empty entry", [](auto& i) { (*i.mutable_metadata())[""] = ""; }, "42 00"},
      {"private_metadata with only a value", [](auto& i) { (*i.mutable_private_metadata())[""] = "v"; },
       "4A 03 12 01 76"},
  }, Unknown::keep);
}

// Plan numbers do not follow Service's order: name is at 6 (32) and visible at 9 (48). free and
// visible are plain bools, so false is dropped, while description and the other optional strings
// are written even when empty.
TEST(PlanWire, EveryFieldHasItsNumberTypeAndPresence) {
  expect_exact_wire<pb::Plan>({
      {"id", [](auto& p) { p.set_id("x"); }, "0A 01 78"},
      {"description", [](auto& p) { p.set_description(""); }, "12 00"},
      {"display_name", [](auto& p) { p.set_display_name("x"); }, "1A 01 78"},
      {"free true", [](auto& p) { p.set_free(true); }, "20 01"},
      {"metadata_json", [](auto& p) { p.set_metadata_json(""); }, "2A 00"},
      {"name", [](auto& p) { p.set_name("x"); }, "32 01 78"},
      {"private_metadata_json", [](auto& p) { p.set_private_metadata_json("{}"); }, "3A 02 7B 7D"},
      {"service_id", [](auto& p) { p.set_service_id("x"); }, "42 01 78"},
      {"visible true", [](auto& p) { p.set_visible(true); }, "48 01"},
      {"created_at", [](auto& p) { p.mutable_created_at(); }, "52 00"},
      {"created_by_user_id", [](auto& p) { p.set_created_by_user_id("x"); }, "5A 01 78"},
      {"deleted_at", [](auto& p) { p.mutable_deleted_at(); }, "62 00"},
      {"updated_at", [](auto& p) { p.mutable_updated_at(); }, "6A 00"},
      {"updated_by_user_id", [](auto& p) { p.set_updated_by_user_id(""); }, "72 00"},
      {"free and visible false are not written", [](auto& p) { p.set_free(false); p.set_visible(false); }, ""},
  });
}

// The worked example is module at 1, version at 2 and one map entry at 3, whose 6 bytes hold key
// "a" and value "f". Empty module and version have no presence, so they add no bytes.
TEST(LuaRocksModuleWire, Fields) {
  expect_exact_wire<pb::LuaRocksModule>({
      {"worked example",
       [](auto& m) {
         m.set_module("m");
         m.set_version("1");
         (*m.mutable_file_info_ids_by_module())["a"] = "f";
       },
       "0A 01 6D 12 01 31 1A 06 0A 01 61 12 01 66"},
      {"empty strings are plain", [](auto& m) { m.set_module(""); m.set_version(""); }, ""},
  });
}

// Filters nest inside the request: 0A 05 is the filter at field 1 with 5 bytes, holding service
// "s" (0A 01 73) and visible (10 01). visible false still writes 10 00, so in the plan filter it
// has presence.
TEST(CatalogFilterWire, ListRequestsAndTheirCriteria) {
  expect_exact_wire<pb::FindPlansRequest>({
      {"no filter", [](auto&) {}, ""},
      {"empty filter", [](auto& r) { r.mutable_filter(); }, "0A 00"},
      {"service and visible true", [](auto& r) { r.mutable_filter()->set_service("s"); r.mutable_filter()->set_visible(true); },
       "0A 05 0A 01 73 10 01"},
      {"service and visible false", [](auto& r) { r.mutable_filter()->set_service("s"); r.mutable_filter()->set_visible(false); },
       "0A 05 0A 01 73 10 00"},
  });
  // In the service filter extra_flag false is dropped, yet the filter itself still writes 0A 00
  // because a set submessage field is always written.
  expect_exact_wire<pb::FindServicesRequest>({
      {"tag", [](auto& r) { r.mutable_filter()->set_tag("t"); }, "0A 03 0A 01 74"},
      {"tag and extra_flag", [](auto& r) { r.mutable_filter()->set_tag("t"); r.mutable_filter()->set_extra_flag(true); },
       "0A 05 0A 01 74 10 01"},
      {"extra_flag false is not written", [](auto& r) { r.mutable_filter()->set_extra_flag(false); }, "0A 00"},
  });
  // Criteria 1 to 5 written as empty strings show that each has presence; field_6 is checked only
  // with a value.
  expect_exact_wire<pb::ServiceInstanceFilter>({
      {"field_1", [](auto& f) { f.set_field_1(""); }, "0A 00"},
      {"field_2", [](auto& f) { f.set_field_2(""); }, "12 00"},
      {"field_3", [](auto& f) { f.set_field_3(""); }, "1A 00"},
      {"field_4", [](auto& f) { f.set_field_4(""); }, "22 00"},
      {"field_5", [](auto& f) { f.set_field_5(""); }, "2A 00"},
      {"field_6", [](auto& f) { f.set_field_6("x"); }, "32 01 78"},
  });
  // A filter holding only field_1 "" nests as outer field 1 of length 2, whose content is 0A 00.
  expect_exact_wire<pb::FindServiceInstancesRequest>({
      {"no filter", [](auto&) {}, ""},
      {"empty filter", [](auto& r) { r.mutable_filter(); }, "0A 00"},
      {"first criterion empty", [](auto& r) { r.mutable_filter()->set_field_1(""); }, "0A 02 0A 00"},
  });
}

// is_update false leaves no bytes and true adds 10 01 after the record. A record left at its
// default is still written as 0A 00, which is how an empty record differs from none.
TEST(CatalogRequestsWire, RecordRequests) {
  expect_exact_wire<pb::ValidateServiceInstanceRequest>({
      {"is_update false", [](auto& r) { r.mutable_service_instance(); }, "0A 00"},
      {"is_update true", [](auto& r) { r.mutable_service_instance(); r.set_is_update(true); }, "0A 00 10 01"},
  });
  expect_exact_wire<pb::CreateServiceInstanceRequest>({
      {"no record", [](auto&) {}, ""},
      {"default record", [](auto& r) { r.mutable_service_instance(); }, "0A 00"},
  });
  // The outer length 08 counts the 2 bytes of 3A 06 plus the 6-byte map entry.
  expect_exact_wire<pb::ValidateServiceRequest>({
      {"service with metadata", [](auto& r) { (*r.mutable_service()->mutable_metadata())["k"] = "v"; },
       "0A 08 3A 06 0A 01 6B 12 01 76"},
  });
  expect_exact_wire<pb::UpdatePlanRequest>({
      {"plan", [](auto& r) { r.mutable_plan()->set_id("p"); }, "0A 03 0A 01 70"},
  });
  // An empty id is not written, so DeletePlanRequest's id has no presence.
  expect_exact_wire<pb::DeletePlanRequest>({
      {"empty id", [](auto&) {}, ""},
      {"id", [](auto& r) { r.set_id("p"); }, "0A 01 70"},
  });
}

TEST(CatalogRepliesWire, ServiceInstanceRepliesCarryChangedDevices) {
  // Both the create and update replies use this setter because both keep the record at field 1 and
  // changed_devices at field 2.
  auto with_device = [](auto& r) {
    r.mutable_service_instance()->set_id("i");
    r.add_changed_devices();
  };
  expect_exact_wire<pb::CreateServiceInstanceResponse>({{"record then device", with_device, "0A 03 0A 01 69 12 00"}});
  expect_exact_wire<pb::UpdateServiceInstanceResponse>({{"record then device", with_device, "0A 03 0A 01 69 12 00"}});
  // Here the same message is read with the device first. Wire order does not matter when reading,
  // but writing sorts by field number, so only the decoded result is compared.
  expect_reads_as<pb::CreateServiceInstanceResponse>({{"device before record", with_device, "12 00 0A 03 0A 01 69"}},
                                                     Unknown::keep);
  // In this reply changed_devices sits at field 1.
  expect_exact_wire<pb::DeleteServiceInstanceResponse>({
      {"no devices", [](auto&) {}, ""},
      {"one device", [](auto& r) { r.add_changed_devices(); }, "0A 00"},
  });
}

// Repeated message fields keep the order in which elements were added: "b" goes in before "a" and
// stays first, so nothing sorts by id.
TEST(CatalogRepliesWire, ListsKeepWireOrder) {
  expect_exact_wire<pb::FindPlansResponse>({
      {"plans", [](auto& r) { r.add_plans()->set_id("b"); r.add_plans()->set_id("a"); },
       "0A 03 0A 01 62 0A 03 0A 01 61"},
  });
  expect_exact_wire<pb::FindServicesResponse>({
      {"services", [](auto& r) { r.add_services()->set_id("b"); r.add_services()->set_id("a"); },
       "0A 03 0A 01 62 0A 03 0A 01 61"},
  });
  expect_exact_wire<pb::FindServiceInstancesResponse>({
      {"service instances",
       [](auto& r) { r.add_service_instances()->set_id("b"); r.add_service_instances()->set_id("a"); },
       "0A 03 0A 01 62 0A 03 0A 01 61"},
  });
  // An error with status "422" nests as field 4 (22) holding the ASCII digits 34 32 32, inside
  // errors at field 1.
  expect_exact_wire<pb::ValidatePlanResponse>({
      {"one error", [](auto& r) { r.add_errors()->set_status("422"); }, "0A 05 22 03 34 32 32"},
  });
}

}  // namespace
