// Wire form of tags, applications, templates and file groups and of their
// requests and replies.

#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarvex/user/v1/content.pb.h"
#include "tarvex/user/v1/content_rpc.pb.h"
#include "wire.hpp"

namespace {

namespace pb = tarvex::user::v1;
using google::protobuf::util::MessageDifferencer;
using namespace tarvex::testing::wire;

// These builders and the byte constants below describe the same records, so a change to a
// builder's values must be made in its constant too.
pb::Tag full_tag() {
  pb::Tag t;
  t.set_id("t1");
  t.set_name("rack-a");
  t.set_description("front row");
  t.set_html_color("#00ff00");
  set_audit(t);
  return t;
}
pb::Application full_application() {
  pb::Application a;
  a.set_id("a1");
  a.set_name("agent");
  a.set_run_at_device_id("d1");
  set_audit(a);
  return a;
}
pb::Template full_template() {
  pb::Template t;
  t.set_id("tp1");
  t.set_name("cloud-init");
  t.set_service_id("svc1");
  t.set_contents("#cloud-config\n");
  set_audit(t);
  return t;
}
pb::FileGroup full_file_group() {
  pb::FileGroup g;
  g.set_id("g1");
  g.set_name("images");
  g.set_description("boot images");
  g.add_file_info_ids("f1");
  g.add_file_info_ids("f2");
  set_audit(g);
  return g;
}

// Each constant lists the fields its builder sets in ascending field number, the order in which
// declared fields are serialized. audit_bytes gets the first number after each record's own
// fields: 5 for tags, templates and file groups, and 4 for applications.
const std::string kFullTagBytes = len_field(1, "t1") + len_field(2, "rack-a") + len_field(3, "front row") +
                                  len_field(4, "#00ff00") + audit_bytes(5);
const std::string kFullApplicationBytes =
    len_field(1, "a1") + len_field(2, "agent") + len_field(3, "d1") + audit_bytes(4);
const std::string kFullTemplateBytes = len_field(1, "tp1") + len_field(2, "cloud-init") +
                                       len_field(3, "svc1") + len_field(4, "#cloud-config\n") + audit_bytes(5);
// The two ids are two separate field-4 entries, since a repeated string is written with one tag
// per element.
const std::string kFullFileGroupBytes = len_field(1, "g1") + len_field(2, "images") +
                                        len_field(3, "boot images") + len_field(4, "f1") + len_field(4, "f2") +
                                        audit_bytes(5);

TEST(ContentWire, RecordsWithEveryFieldSetUseTheirOwnNumbers) {
  // This form of expect_exact_wire takes a factory for each case, which lets one list mix message
  // types.
  expect_exact_wire({
      {"Tag", [] { return std::make_unique<pb::Tag>(full_tag()); }, to_hex(kFullTagBytes)},
      {"Application", [] { return std::make_unique<pb::Application>(full_application()); },
       to_hex(kFullApplicationBytes)},
      {"Template", [] { return std::make_unique<pb::Template>(full_template()); }, to_hex(kFullTemplateBytes)},
      {"FileGroup", [] { return std::make_unique<pb::FileGroup>(full_file_group()); }, to_hex(kFullFileGroupBytes)},
  });
}

TEST(ContentWire, ListRequestsAndTheirFilters) {
  // A filter that is set but empty still writes 0A 00, while an untouched one writes nothing. In
  // the templates filter, created_by, name and service sit at 1, 2 and 3, and service "" is
  // written as 1A 00, so it has presence. The outer length 8 is 3 + 3 + 2.
  expect_exact_wire({
      {"FindApplicationsRequest with empty filter",
       [] {
         auto m = std::make_unique<pb::FindApplicationsRequest>();
         m->mutable_filter();
         return m;
       },
       "0A 00"},
      {"FindApplicationsRequest without filter", [] { return std::make_unique<pb::FindApplicationsRequest>(); }, ""},
      {"FindFileGroupsRequest with empty filter",
       [] {
         auto m = std::make_unique<pb::FindFileGroupsRequest>();
         m->mutable_filter();
         return m;
       },
       "0A 00"},
      {"FindFileGroupsRequest without filter", [] { return std::make_unique<pb::FindFileGroupsRequest>(); }, ""},
      {"FindTagsRequest, filter without ids",
       [] {
         auto m = std::make_unique<pb::FindTagsRequest>();
         m->mutable_filter();
         return m;
       },
       "0A 00"},
      {"FindTagsRequest, ids a and empty",
       [] {
         auto m = std::make_unique<pb::FindTagsRequest>();
         m->mutable_filter()->add_ids("a");
         m->mutable_filter()->add_ids("");
         return m;
       },
       "0A 05 0A 01 61 0A 00"},
      {"FindTemplatesRequest, only name x",
       [] {
         auto m = std::make_unique<pb::FindTemplatesRequest>();
         m->mutable_filter()->set_name("x");
         return m;
       },
       "0A 03 12 01 78"},
      {"FindTemplatesRequest, all criteria unset",
       [] {
         auto m = std::make_unique<pb::FindTemplatesRequest>();
         m->mutable_filter();
         return m;
       },
       "0A 00"},
      {"FindTemplatesRequest without filter", [] { return std::make_unique<pb::FindTemplatesRequest>(); }, ""},
      {"FindTemplatesRequest, all criteria set, service empty",
       [] {
         auto m = std::make_unique<pb::FindTemplatesRequest>();
         m->mutable_filter()->set_created_by("u");
         m->mutable_filter()->set_name("n");
         m->mutable_filter()->set_service("");
         return m;
       },
       "0A 08 0A 01 75 12 01 6E 1A 00"},
  });
}

TEST(ContentWire, RecordRequestsAndPresenceEdgeCases) {
  // Template contents set to "" vanish while service_id "" is written, so contents has no presence
  // and service_id does. The same holds for html_color at 4 in Tag and run_at_device_id at 3 in
  // Application. The last three cases wrap the full record's bytes as field 1.
  expect_exact_wire({
      {"FindTagRequest with empty id", [] { return std::make_unique<pb::FindTagRequest>(); }, ""},
      {"DeleteFileGroupRequest id g1",
       [] {
         auto m = std::make_unique<pb::DeleteFileGroupRequest>();
         m->set_id("g1");
         return m;
       },
       "0A 02 67 31"},
      {"CreateApplicationRequest with default application",
       [] {
         auto m = std::make_unique<pb::CreateApplicationRequest>();
         m->mutable_application();
         return m;
       },
       "0A 00"},
      {"FileGroup ids f1 and empty",
       [] {
         auto m = std::make_unique<pb::FileGroup>();
         m->add_file_info_ids("f1");
         m->add_file_info_ids("");
         return m;
       },
       "22 02 66 31 22 00"},
      {"Template with empty contents has no field 4",
       [] {
         auto m = std::make_unique<pb::Template>();
         m->set_id("tp");
         m->set_contents("");
         return m;
       },
       "0A 02 74 70"},
      {"Template with service_id set empty",
       [] {
         auto m = std::make_unique<pb::Template>();
         m->set_service_id("");
         return m;
       },
       "1A 00"},
      {"Tag with html_color set empty",
       [] {
         auto m = std::make_unique<pb::Tag>();
         m->set_html_color("");
         return m;
       },
       "22 00"},
      {"Application with run_at_device_id set empty",
       [] {
         auto m = std::make_unique<pb::Application>();
         m->set_run_at_device_id("");
         return m;
       },
       "1A 00"},
      {"UpdateTemplateRequest carries the whole record",
       [] {
         auto m = std::make_unique<pb::UpdateTemplateRequest>();
         *m->mutable_template_() = full_template();
         return m;
       },
       to_hex(len_field(1, kFullTemplateBytes))},
      {"ValidateFileGroupRequest carries the whole record",
       [] {
         auto m = std::make_unique<pb::ValidateFileGroupRequest>();
         *m->mutable_file_group() = full_file_group();
         return m;
       },
       to_hex(len_field(1, kFullFileGroupBytes))},
      {"CreateTagRequest carries the whole record",
       [] {
         auto m = std::make_unique<pb::CreateTagRequest>();
         *m->mutable_tag() = full_tag();
         return m;
       },
       to_hex(len_field(1, kFullTagBytes))},
  });
}

// Reading 22 00 sets html_color with presence but leaves description unset, since it never
// appeared. An empty input gives presence to no optional field.
TEST(ContentWire, OptionalStringsKeepPresenceWhenRead) {
  pb::Tag tag;
  ASSERT_TRUE(tag.ParseFromString(from_hex("22 00")));
  EXPECT_TRUE(tag.has_html_color());
  EXPECT_EQ(tag.html_color(), "");
  EXPECT_FALSE(tag.has_description());

  pb::Template tpl;
  ASSERT_TRUE(tpl.ParseFromString(""));
  EXPECT_FALSE(tpl.has_service_id());
  EXPECT_FALSE(tpl.has_deleted_by_user_id());
  EXPECT_FALSE(tpl.has_updated_by_user_id());

  pb::FileGroup group;
  // A repeated string keeps an empty element and its position.
  ASSERT_TRUE(group.ParseFromString(from_hex("22 02 66 31 22 00")));
  ASSERT_EQ(group.file_info_ids_size(), 2);
  EXPECT_EQ(group.file_info_ids(0), "f1");
  EXPECT_EQ(group.file_info_ids(1), "");
}

TEST(ContentWire, SingleRecordReplies) {
  // An empty input leaves the singular template field absent rather than set to a default record.
  pb::FindTemplateResponse none;
  ASSERT_TRUE(none.ParseFromString(""));
  EXPECT_FALSE(none.has_template_());

  // Two copies of field 1 merge: later singular values win, lists grow.
  pb::FindFileGroupResponse merged;
  // Field 8 of the second copy is deleted_by_user_id; it arrives empty yet keeps presence after
  // the merge. id from the first copy stays because the second copy has none.
  ASSERT_TRUE(merged.ParseFromString(
      len_field(1, len_field(1, "g1") + len_field(2, "a") + len_field(4, "f1")) +
      len_field(1, len_field(2, "b") + len_field(4, "f2") + len_field(8, ""))));
  pb::FileGroup expected;
  expected.set_id("g1");
  expected.set_name("b");
  expected.add_file_info_ids("f1");
  expected.add_file_info_ids("f2");
  expected.set_deleted_by_user_id("");
  EXPECT_TRUE(MessageDifferencer::Equals(merged.file_group(), expected)) << merged.ShortDebugString();

  // A whole record wrapped as field 1 decodes back equal to the builder's output.
  pb::UpdateApplicationResponse updated;
  ASSERT_TRUE(updated.ParseFromString(len_field(1, kFullApplicationBytes)));
  EXPECT_TRUE(MessageDifferencer::Equals(updated.application(), full_application()));
}

TEST(ContentWire, ListRepliesKeepWireOrder) {
  pb::FindTagsResponse tags;
  // The middle element, an empty field 1, decodes to a default Tag that still takes its own place
  // in the list.
  ASSERT_TRUE(tags.ParseFromString(len_field(1, len_field(1, "t3")) + len_field(1, "") +
                                   len_field(1, kFullTagBytes)));
  ASSERT_EQ(tags.tags_size(), 3);
  EXPECT_EQ(tags.tags(0).id(), "t3");
  EXPECT_EQ(tags.tags(1).id(), "");
  EXPECT_TRUE(MessageDifferencer::Equals(tags.tags(2), full_tag()));

  pb::FindTemplatesResponse templates;
  ASSERT_TRUE(templates.ParseFromString(len_field(1, len_field(1, "b")) + len_field(1, len_field(1, "a"))));
  ASSERT_EQ(templates.templates_size(), 2);
  EXPECT_EQ(templates.templates(0).id(), "b");
  EXPECT_EQ(templates.templates(1).id(), "a");

  pb::ValidateTagResponse errors;
  // Each error's id is its field 1, and the errors keep wire order.
  ASSERT_TRUE(errors.ParseFromString(len_field(1, len_field(1, "e1")) + len_field(1, len_field(1, "e2"))));
  ASSERT_EQ(errors.errors_size(), 2);
  EXPECT_EQ(errors.errors(0).id(), "e1");
  EXPECT_EQ(errors.errors(1).id(), "e2");
}

// Numbers that the messages do not declare, of every wire type; once unknown
// fields are discarded the reply equals one that never carried them.
TEST(ContentWire, UndeclaredNumbersArePassedOver) {
  // Each noise field uses a different wire type, so the parser must skip by type: a varint, 8
  // fixed bytes, a length prefix with its contents, and 4 fixed bytes.
  const std::string noise = from_hex("10 07") +                      // 2, varint
                            from_hex("19 01 02 03 04 05 06 07 08") +  // 3, fixed64
                            len_field(4, "junk") +                    // 4, length-delimited
                            from_hex("2D 01 02 03 04");               // 5, fixed32

  std::vector<UndeclaredCase> cases;
  {
    auto expected = std::make_unique<pb::FindTagResponse>();
    *expected->mutable_tag() = full_tag();
    // Noise comes both before and after the record, so parsing has to resume at the next tag
    // whichever way the noise falls.
    cases.push_back({"FindTagResponse", std::move(expected), to_hex(noise + len_field(1, kFullTagBytes) + noise)});
  }
  {
    auto expected = std::make_unique<pb::FindApplicationsResponse>();
    *expected->add_applications() = full_application();
    cases.push_back(
        {"FindApplicationsResponse", std::move(expected), to_hex(len_field(1, kFullApplicationBytes) + noise)});
  }
  // The expected reply is empty, so field 1 is also among the numbers DeleteTemplateResponse does
  // not declare.
  cases.push_back(
      {"DeleteTemplateResponse", std::make_unique<pb::DeleteTemplateResponse>(), to_hex(len_field(1, "x") + noise)});
  cases.push_back({"DeleteFileGroupResponse", std::make_unique<pb::DeleteFileGroupResponse>(), to_hex(noise)});
  {
    // An application ends at 9; a tenth field of another record is not its own.
    auto expected = std::make_unique<pb::Application>();
    expected->set_id("a1");
    cases.push_back({"Application with a number past its last field", std::move(expected),
                     to_hex(len_field(1, "a1") + len_field(10, "u"))});
  }
  expect_undeclared_dropped(cases);
}

// Every text field is a UTF-8 string, not bytes: malformed text fails the read.
TEST(ContentWire, TextFieldsRejectMalformedUtf8) {
  // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte, so the pair is invalid.
  const std::string bad = "\xC3\x28";
  std::vector<RejectCase> cases;
  // Field 4 is html_color in Tag, contents in Template and file_info_ids in FileGroup. For
  // applications the bad text is run_at_device_id at 3 inside a list element at 1, which shows the
  // check also runs in nested records.
  cases.push_back({"Tag.html_color", std::make_unique<pb::Tag>(), to_hex(len_field(4, bad))});
  cases.push_back({"Template.contents", std::make_unique<pb::Template>(), to_hex(len_field(4, bad))});
  cases.push_back({"FileGroup.file_info_ids", std::make_unique<pb::FileGroup>(), to_hex(len_field(4, bad))});
  cases.push_back({"FindApplicationsResponse.applications.run_at_device_id",
                   std::make_unique<pb::FindApplicationsResponse>(), to_hex(len_field(1, len_field(3, bad)))});
  expect_rejected(cases);
}

}  // namespace
