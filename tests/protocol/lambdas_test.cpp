// Wire form of lambdas, their schedules, lambda trigger types, data sources,
// their filters, requests and replies.

#include <gtest/gtest.h>
#include <google/protobuf/message.h>

#include <vector>

#include "tarvex/user/v1/lambdas.pb.h"
#include "tarvex/user/v1/lambdas_rpc.pb.h"
#include "wire.hpp"

namespace {

namespace pb = tarvex::user::v1;

using namespace tarvex::testing::wire;

// Fixes the wire bytes of Lambda, LambdaRunAt, LambdaTriggerType, DataSource, their filters and
// the lambda requests and replies, and checks the DataSourceType enum through its descriptor.
// unknown_numbers walks the unknown field set that reflection exposes and returns the field
// numbers in stored order, so tests can show which numbers a message leaves undeclared. Write
// cases fix each field's number and whether an empty value is sent; read cases show oneof members
// replacing one another, odd but valid input being kept, and a member placed before tag_ids in an
// order the writer would not produce.
std::vector<int> unknown_numbers(const google::protobuf::Message& msg) {
  std::vector<int> out;
  const auto& unknown = msg.GetReflection()->GetUnknownFields(msg);
  for (int i = 0; i < unknown.field_count(); ++i) out.push_back(unknown.field(i).number());
  return out;
}

TEST(LambdaWire, EveryFieldHasItsNumberTypeAndPresence) {
  // Fields 1 to 5 use implicit presence and vanish when empty, as the last case shows, while
  // description and the audit strings keep presence. Numbers above 15 need a two-byte tag: run_at
  // at 20 is 20*8+2 = 162, the varint A2 01, and service_id, file_info_ids and luarocks_modules
  // follow at 21, 22 and 23.
  expect_exact_wire<pb::Lambda>({
      {"id", [](auto& l) { l.set_id("x"); }, "0A 01 78"},
      {"name", [](auto& l) { l.set_name("x"); }, "12 01 78"},
      {"trigger_type_id", [](auto& l) { l.set_trigger_type_id("x"); }, "1A 01 78"},
      {"script", [](auto& l) { l.set_script("x"); }, "22 01 78"},
      {"script_content_type", [](auto& l) { l.set_script_content_type("x"); }, "2A 01 78"},
      {"description", [](auto& l) { l.set_description(""); }, "32 00"},
      {"owner_team_id", [](auto& l) { l.set_owner_team_id(""); }, "42 00"},
      {"owner_user_id", [](auto& l) { l.set_owner_user_id(""); }, "4A 00"},
      {"owner between description and created_at",
       [](auto& l) {
         // The owner at 8 (tag 42) lands between description at 6 and created_at at 10 (tag 52),
         // because bytes follow field number.
         l.set_description("d");
         l.set_owner_team_id("t");
         l.mutable_created_at();
       },
       "32 01 64 42 01 74 52 00"},
      {"created_at", [](auto& l) { l.mutable_created_at(); }, "52 00"},
      {"created_by_user_id", [](auto& l) { l.set_created_by_user_id("x"); }, "5A 01 78"},
      {"deleted_at", [](auto& l) { l.mutable_deleted_at(); }, "62 00"},
      {"deleted_by_user_id", [](auto& l) { l.set_deleted_by_user_id(""); }, "6A 00"},
      {"updated_at", [](auto& l) { l.mutable_updated_at(); }, "72 00"},
      {"updated_by_user_id", [](auto& l) { l.set_updated_by_user_id(""); }, "7A 00"},
      {"run_at present and empty", [](auto& l) { l.mutable_run_at(); }, "A2 01 00"},
      {"service_id", [](auto& l) { l.set_service_id(""); }, "AA 01 00"},
      {"file_info_ids keep order", [](auto& l) { l.add_file_info_ids("b"); l.add_file_info_ids("a"); },
       "B2 01 01 62 B2 01 01 61"},
      {"luarocks_modules", [](auto& l) { l.add_luarocks_modules(); l.add_luarocks_modules()->set_module("m"); },
       "BA 01 00 BA 01 03 0A 01 6D"},
      {"singular strings at their default", [](auto& l) {
         // All six of these, set to empty, produce no bytes at all.
         l.set_id("");
         l.set_name("");
         l.set_trigger_type_id("");
         l.set_script("");
         l.set_script_content_type("");
         l.set_created_by_user_id("");
       }, ""},
  });
}

TEST(LambdaWire, LastOwnerMemberWins) {
  // Tags 42 and 4A are owner_team_id at 8 and owner_user_id at 9; the later member in the bytes is
  // the one left set.
  expect_reads_as<pb::Lambda>({
      {"team then user", [](auto& l) { l.set_owner_user_id("u"); }, "42 01 74 4A 01 75"},
      {"user then team", [](auto& l) { l.set_owner_team_id("t"); }, "4A 01 75 42 01 74"},
  }, Unknown::keep);
}

TEST(LambdaWire, NumbersSevenAndSixteenToNineteenAreNotDeclared) {
  pb::Lambda read;
  // Tags 3A, 82 01, 88 01, 92 01 and 9A 01 are fields 7, 16, 17, 18 and 19; 88 01 is a varint and
  // the others are length-delimited. Only the name at 2 is declared among them.
  ASSERT_TRUE(read.ParseFromString(from_hex("3A 01 78 82 01 01 78 88 01 01 92 01 00 9A 01 00 12 01 41")));
  // The unknown numbers come back in the order they were read.
  EXPECT_EQ(unknown_numbers(read), (std::vector<int>{7, 16, 17, 18, 19}));
  read.DiscardUnknownFields();
  // Once the unknown fields are discarded, only the name is written.
  EXPECT_EQ(to_hex(read.SerializeAsString()), "12 01 41");
}

TEST(LambdaRunAtWire, OneofMembersAndTagIds) {
  // control_plane, device_id, devices_with_tag_ids and all_devices at 1, 2, 3 and 5 form one
  // choice, and each is written even at false or empty. tag_ids at 4 lies outside that choice and
  // is kept beside any member. On reading, a varint of 2 for control_plane still gives true.
  expect_exact_wire<pb::LambdaRunAt>({
      {"nothing set", [](auto&) {}, ""},
      {"control_plane false is written", [](auto& r) { r.set_control_plane(false); }, "08 00"},
      {"device_id empty is written", [](auto& r) { r.set_device_id(""); }, "12 00"},
      {"devices_with_tag_ids with tags",
       [](auto& r) {
         r.set_devices_with_tag_ids(true);
         r.add_tag_ids("a");
         r.add_tag_ids("b");
       },
       "18 01 22 01 61 22 01 62"},
      {"all_devices", [](auto& r) { r.set_all_devices(true); }, "28 01"},
      {"tag_ids live beside any member", [](auto& r) { r.set_device_id("d"); r.add_tag_ids("x"); },
       "12 01 64 22 01 78"},
  });
  // The member is written before the tag ids although its number 5 is higher;
  // libprotobuf writes in number order, so only reading is compared.
  expect_reads_as<pb::LambdaRunAt>({
      {"all_devices before tag_ids", [](auto& r) { r.set_all_devices(true); r.add_tag_ids("t"); },
       "28 01 22 01 74"},
      {"later member wins", [](auto& r) { r.set_device_id("d1"); }, "08 01 12 02 64 31"},
      {"bool varint 2 reads as true", [](auto& r) { r.set_control_plane(true); }, "08 02"},
  }, Unknown::keep);
  // run_at nests under A2 01 with length 05, holding all_devices before tag_ids in the same order
  // as the case above.
  expect_reads_as<pb::Lambda>({
      {"embedded in a lambda",
       [](auto& l) {
         l.mutable_run_at()->set_all_devices(true);
         l.mutable_run_at()->add_tag_ids("t");
       },
       "A2 01 05 28 01 22 01 74"},
  }, Unknown::keep);
}

TEST(LambdaTriggerTypeWire, EveryFieldHasItsNumberTypeAndPresence) {
  // description and both runs_at flags use implicit presence and drop at their default, while
  // updated_by, script, script_content_type and the owner ids keep presence. The owner ids sit
  // last at 13 and 14, after deleted_at at 12.
  expect_exact_wire<pb::LambdaTriggerType>({
      {"id", [](auto& t) { t.set_id("x"); }, "0A 01 78"},
      {"name", [](auto& t) { t.set_name("x"); }, "12 01 78"},
      {"description is plain", [](auto& t) { t.set_description("x"); }, "1A 01 78"},
      {"created_at", [](auto& t) { t.mutable_created_at(); }, "22 00"},
      {"created_by_user_id", [](auto& t) { t.set_created_by_user_id("x"); }, "2A 01 78"},
      {"updated_at", [](auto& t) { t.mutable_updated_at(); }, "32 00"},
      {"updated_by_user_id", [](auto& t) { t.set_updated_by_user_id(""); }, "3A 00"},
      {"script", [](auto& t) { t.set_script(""); }, "42 00"},
      {"script_content_type", [](auto& t) { t.set_script_content_type(""); }, "4A 00"},
      {"runs_at_control_plane", [](auto& t) { t.set_runs_at_control_plane(true); }, "50 01"},
      {"runs_at_devices", [](auto& t) { t.set_runs_at_devices(true); }, "58 01"},
      {"deleted_at", [](auto& t) { t.mutable_deleted_at(); }, "62 00"},
      {"owner_team_id", [](auto& t) { t.set_owner_team_id(""); }, "6A 00"},
      {"owner_user_id", [](auto& t) { t.set_owner_user_id("u"); }, "72 01 75"},
      {"plain fields at their default",
       [](auto& t) {
         t.set_description("");
         t.set_runs_at_control_plane(false);
         t.set_runs_at_devices(false);
       },
       ""},
      {"script empty, owner last",
       [](auto& t) {
         // runs_at_devices false drops out, the empty script at 8 stays as 42 00, and the owner
         // user follows at 14.
         t.set_runs_at_devices(false);
         t.set_script("");
         t.set_owner_user_id("u");
       },
       "42 00 72 01 75"},
  });
}

TEST(DataSourceWire, EveryFieldHasItsNumberTypeAndPresence) {
  // type is an enum at 2: value 0 is left out, 1 is 10 01, and -1 is sign-extended to 64 bits,
  // giving nine FF bytes then 01. properties at 6 writes each pair as an entry holding the key at
  // 1 and the value at 2.
  expect_exact_wire<pb::DataSource>({
      {"id", [](auto& d) { d.set_id("x"); }, "0A 01 78"},
      {"type 0 is not written", [](auto& d) { d.set_type(pb::DST_Unknown); }, ""},
      {"type 1", [](auto& d) { d.set_type(pb::DST_Prometheus); }, "10 01"},
      {"type -1 takes ten bytes", [](auto& d) { d.set_type(static_cast<pb::DataSourceType>(-1)); },
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"name", [](auto& d) { d.set_name("x"); }, "1A 01 78"},
      {"url", [](auto& d) { d.set_url("x"); }, "22 01 78"},
      {"description", [](auto& d) { d.set_description(""); }, "2A 00"},
      {"properties", [](auto& d) { (*d.mutable_properties())["k"] = "v"; }, "32 06 0A 01 6B 12 01 76"},
      {"owner_team_id", [](auto& d) { d.set_owner_team_id(""); }, "42 00"},
      {"owner_user_id", [](auto& d) { d.set_owner_user_id(""); }, "4A 00"},
      {"created_at", [](auto& d) { d.mutable_created_at(); }, "52 00"},
      {"created_by_user_id", [](auto& d) { d.set_created_by_user_id("x"); }, "5A 01 78"},
      {"updated_at", [](auto& d) { d.mutable_updated_at(); }, "62 00"},
      {"updated_by_user_id", [](auto& d) { d.set_updated_by_user_id(""); }, "6A 00"},
      {"deleted_at comes last", [](auto& d) { d.mutable_deleted_at(); }, "72 00"},
  });
}

TEST(DataSourceWire, ReadingOddButValidInput) {
  // Number 7 has no name in the enum yet reads back as 7, an entry with no key files its value
  // under the empty key, and the later owner member wins.
  expect_reads_as<pb::DataSource>({
      {"unnamed type number", [](auto& d) { d.set_type(static_cast<pb::DataSourceType>(7)); }, "10 07"},
      {"property with an empty key", [](auto& d) { (*d.mutable_properties())[""] = "v"; }, "32 03 12 01 76"},
      {"last owner member wins", [](auto& d) { d.set_owner_user_id("u"); }, "42 01 74 4A 01 75"},
  }, Unknown::keep);
  pb::DataSource read;
  // Tag 3A is field 7, which DataSource leaves undeclared, so its bytes land in the unknown set.
  ASSERT_TRUE(read.ParseFromString(from_hex("3A 01 78")));
  EXPECT_EQ(unknown_numbers(read), (std::vector<int>{7}));
}

TEST(DataSourceTypeEnum, NamesAndNumbers) {
  const auto* d = pb::DataSourceType_descriptor();
  // ASSERT guards the value(1) calls below; with only 0 and 1 named, 7 counts as not valid even
  // though the read above kept it.
  ASSERT_EQ(d->value_count(), 2);
  EXPECT_EQ(d->value(0)->name(), "DST_Unknown");
  EXPECT_EQ(d->value(0)->number(), 0);
  EXPECT_EQ(d->value(1)->name(), "DST_Prometheus");
  EXPECT_EQ(d->value(1)->number(), 1);
  EXPECT_FALSE(pb::DataSourceType_IsValid(7));
}

TEST(LambdaFilterWire, EveryCriterionHasItsNumber) {
  // LambdaFilter uses 1, 2, 4, 5 and 6, with no case for number 3, and an empty value is still
  // written for each criterion.
  expect_exact_wire<pb::LambdaFilter>({
      {"nothing set", [](auto&) {}, ""},
      {"name", [](auto& f) { f.set_name(""); }, "0A 00"},
      {"trigger_type", [](auto& f) { f.set_trigger_type(""); }, "12 00"},
      {"owner_team", [](auto& f) { f.set_owner_team(""); }, "22 00"},
      {"owner_user", [](auto& f) { f.set_owner_user("u"); }, "2A 01 75"},
      {"service", [](auto& f) { f.set_service(""); }, "32 00"},
  });
  // DataSourceFilter uses 1, 3 and 4, and empty values are still written.
  expect_exact_wire<pb::DataSourceFilter>({
      {"name", [](auto& f) { f.set_name(""); }, "0A 00"},
      {"owner_team", [](auto& f) { f.set_owner_team(""); }, "1A 00"},
      {"owner_user", [](auto& f) { f.set_owner_user(""); }, "22 00"},
  });
  // The trigger type filter keeps presence for its flags too, so runs_at_devices false is still
  // written as 10 00. runs_at_control_plane is at 1, owner_team at 3 and owner_user at 4.
  expect_exact_wire<pb::FindLambdaTriggerTypesRequest>({
      {"runs_at_devices false", [](auto& r) { r.mutable_filter()->set_runs_at_devices(false); }, "0A 02 10 00"},
      {"runs_at_control_plane and owner_user",
       [](auto& r) {
         r.mutable_filter()->set_runs_at_control_plane(true);
         r.mutable_filter()->set_owner_user("u");
       },
       "0A 05 08 01 22 01 75"},
      {"owner_team empty", [](auto& r) { r.mutable_filter()->set_owner_team(""); }, "0A 02 1A 00"},
  });
}

TEST(LambdaRequestsWire, ListAndRecordRequests) {
  // FindLambdasRequest puts its field mask at 3, not 2, and the filter and mask are each written
  // once created.
  expect_exact_wire<pb::FindLambdasRequest>({
      {"neither filter nor mask", [](auto&) {}, ""},
      {"empty filter", [](auto& r) { r.mutable_filter(); }, "0A 00"},
      {"field mask sits at 3", [](auto& r) { r.mutable_filter(); r.mutable_field_mask(); }, "0A 00 1A 00"},
  });
  expect_exact_wire<pb::FindDataSourcesRequest>({
      {"empty filter", [](auto& r) { r.mutable_filter(); }, "0A 00"},
  });
  expect_exact_wire<pb::CreateLambdaRequest>({
      {"no record", [](auto&) {}, ""},
      {"record", [](auto& r) { r.mutable_lambda()->set_name("n"); }, "0A 03 12 01 6E"},
  });
  expect_exact_wire<pb::ValidateLambdaTriggerTypeRequest>({
      {"default record", [](auto& r) { r.mutable_lambda_trigger_type(); }, "0A 00"},
  });
  expect_exact_wire<pb::UpdateDataSourceRequest>({
      {"record", [](auto& r) { r.mutable_data_source()->set_type(pb::DST_Prometheus); }, "0A 02 10 01"},
  });
  // The id has implicit presence, so the empty default writes nothing.
  expect_exact_wire<pb::DeleteLambdaTriggerTypeRequest>({
      {"empty id", [](auto&) {}, ""},
      {"id", [](auto& r) { r.set_id("t"); }, "0A 01 74"},
  });
}

TEST(LambdaRepliesWire, RecordsAndLists) {
  // Repeated records keep wire order, b before a, rather than being sorted.
  expect_exact_wire<pb::FindLambdasResponse>({
      {"lambdas keep wire order", [](auto& r) { r.add_lambdas()->set_id("b"); r.add_lambdas()->set_id("a"); },
       "0A 03 0A 01 62 0A 03 0A 01 61"},
  });
  expect_exact_wire<pb::FindLambdaTriggerTypesResponse>({
      {"trigger types", [](auto& r) { r.add_lambda_trigger_types()->set_name("n"); }, "0A 03 12 01 6E"},
  });
  expect_exact_wire<pb::FindDataSourcesResponse>({
      {"data sources", [](auto& r) { r.add_data_sources()->set_url("u"); }, "0A 03 22 01 75"},
  });
  // A created default record is written 0A 00, while a reply with no record writes nothing.
  expect_exact_wire<pb::FindDataSourceResponse>({
      {"no record", [](auto&) {}, ""},
      {"default record", [](auto& r) { r.mutable_data_source(); }, "0A 00"},
  });
  // detail sits at field 3 of the error record, tag 1A.
  expect_exact_wire<pb::ValidateLambdaResponse>({
      {"one error", [](auto& r) { r.add_errors()->set_detail("d"); }, "0A 03 1A 01 64"},
  });
}

}  // namespace
