// Wire form of roles, API keys and SSH keys and of their requests and replies.

#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarvex/user/v1/access.pb.h"
#include "tarvex/user/v1/access_rpc.pb.h"
#include "wire.hpp"

namespace {

namespace pb = tarvex::user::v1;
using google::protobuf::util::MessageDifferencer;
using namespace tarvex::testing::wire;

// A role has no deleting actor, so not the whole audit group.
pb::Role full_role() {
  // Fills all eight Role fields with distinct values, timestamps included, so a field written
  // under the wrong number or with swapped seconds and nanos changes the bytes that kFullRoleBytes
  // must match.
  pb::Role r;
  r.set_id("r1");
  r.set_name("admin");
  r.set_display_name("Administrator");
  set_ts(r.mutable_created_at(), 1700000001, 11);
  r.set_created_by_user_id("u-create");
  set_ts(r.mutable_deleted_at(), 1700000002, 22);
  set_ts(r.mutable_updated_at(), 1700000003, 33);
  r.set_updated_by_user_id("u-update");
  return r;
}

// The audit fields come from set_audit; kFullApiKeyBytes pairs them with audit_bytes(4), right
// after the three ApiKey fields of its own.
pb::ApiKey full_api_key() {
  pb::ApiKey k;
  k.set_id("k1");
  k.set_private_key("secret");
  k.set_description("ci");
  set_audit(k);
  return k;
}

// Four fields of its own here, so kFullSshKeyBytes passes 5 to audit_bytes.
pb::SshKey full_ssh_key() {
  pb::SshKey k;
  k.set_id("s1");
  k.set_fingerprint("SHA256:abc");
  k.set_name("laptop");
  k.set_public_key("ssh-ed25519 AAAA");
  set_audit(k);
  return k;
}

// Built in ascending field number, the order the serializer writes them, so plain concatenation
// must equal the encoded record byte for byte; the update and validate requests reuse these
// strings nested as field 1.
const std::string kFullRoleBytes =
    len_field(1, "r1") + len_field(2, "admin") + len_field(3, "Administrator") +
    ts_field(4, 1700000001, 11) + len_field(5, "u-create") + ts_field(6, 1700000002, 22) +
    ts_field(7, 1700000003, 33) + len_field(8, "u-update");

const std::string kFullApiKeyBytes = len_field(1, "k1") + len_field(2, "secret") + len_field(3, "ci") + audit_bytes(4);

const std::string kFullSshKeyBytes = len_field(1, "s1") + len_field(2, "SHA256:abc") + len_field(3, "laptop") +
                                     len_field(4, "ssh-ed25519 AAAA") + audit_bytes(5);

TEST(AccessWire, RecordsWithEveryFieldSetUseTheirOwnNumbers) {
  // Each case is a label, a factory that builds a fresh message and the expected bytes in hex;
  // to_hex turns the byte strings into that form.
  expect_exact_wire({
      {"Role", [] { return std::make_unique<pb::Role>(full_role()); }, to_hex(kFullRoleBytes)},
      {"ApiKey", [] { return std::make_unique<pb::ApiKey>(full_api_key()); }, to_hex(kFullApiKeyBytes)},
      {"SshKey", [] { return std::make_unique<pb::SshKey>(full_ssh_key()); }, to_hex(kFullSshKeyBytes)},
  });
}

// 0A 00 is field 1, length-delimited, length 0: calling mutable_filter alone makes the submessage
// present, while one never touched writes nothing. created_by keeps presence, so an empty value
// inside the filter still writes its own 0A 00, wrapped as 0A 02 0A 00. A plain id left empty
// writes no bytes at all.
TEST(AccessWire, RequestsAndPresenceEdgeCases) {
  expect_exact_wire({
      {"FindRolesRequest with empty filter",
       [] {
         auto m = std::make_unique<pb::FindRolesRequest>();
         m->mutable_filter();
         return m;
       },
       "0A 00"},
      {"FindRolesRequest without filter", [] { return std::make_unique<pb::FindRolesRequest>(); }, ""},
      {"FindApiKeysRequest, filter without created_by",
       [] {
         auto m = std::make_unique<pb::FindApiKeysRequest>();
         m->mutable_filter();
         return m;
       },
       "0A 00"},
      {"FindApiKeysRequest, created_by set empty",
       [] {
         auto m = std::make_unique<pb::FindApiKeysRequest>();
         m->mutable_filter()->set_created_by("");
         return m;
       },
       "0A 02 0A 00"},
      {"FindSshKeysRequest, filter without created_by",
       [] {
         auto m = std::make_unique<pb::FindSshKeysRequest>();
         m->mutable_filter();
         return m;
       },
       "0A 00"},
      {"FindSshKeysRequest, created_by set empty",
       [] {
         auto m = std::make_unique<pb::FindSshKeysRequest>();
         m->mutable_filter()->set_created_by("");
         return m;
       },
       "0A 02 0A 00"},
      {"FindSshKeysRequest, created_by u1",
       [] {
         auto m = std::make_unique<pb::FindSshKeysRequest>();
         m->mutable_filter()->set_created_by("u1");
         return m;
       },
       "0A 04 0A 02 75 31"},
      {"FindRoleRequest with empty id", [] { return std::make_unique<pb::FindRoleRequest>(); }, ""},
      {"DeleteApiKeyRequest id k1",
       [] {
         auto m = std::make_unique<pb::DeleteApiKeyRequest>();
         m->set_id("k1");
         return m;
       },
       "0A 02 6B 31"},
      {"CreateRoleRequest with default role",
       [] {
         auto m = std::make_unique<pb::CreateRoleRequest>();
         m->mutable_role();
         return m;
       },
       "0A 00"},
      {"Role: empty created_by_user_id left out, empty updated_by_user_id written",
       [] {
         auto m = std::make_unique<pb::Role>();
         m->set_updated_by_user_id("");
         return m;
       },
       "42 00"},
      {"ApiKey: description set empty",
       [] {
         auto m = std::make_unique<pb::ApiKey>();
         m->set_description("");
         return m;
       },
       "1A 00"},
      {"SshKey: fingerprint set empty",
       [] {
         auto m = std::make_unique<pb::SshKey>();
         m->set_fingerprint("");
         return m;
       },
       "12 00"},
      {"ValidateSshKeyRequest carries the whole record",
       [] {
         auto m = std::make_unique<pb::ValidateSshKeyRequest>();
         *m->mutable_ssh_key() = full_ssh_key();
         return m;
       },
       to_hex(len_field(1, kFullSshKeyBytes))},
      {"UpdateRoleRequest carries the whole record",
       [] {
         auto m = std::make_unique<pb::UpdateRoleRequest>();
         *m->mutable_role() = full_role();
         return m;
       },
       to_hex(len_field(1, kFullRoleBytes))},
  });
}

// Empty input leaves every optional string unset; 1A 00 and 3A 00 give fields 3 and 7 empty text,
// which reads back as present, while updated_by_user_id, absent from the bytes, stays unset.
TEST(AccessWire, OptionalStringsKeepPresenceWhenRead) {
  pb::ApiKey unset;
  ASSERT_TRUE(unset.ParseFromString(""));
  EXPECT_FALSE(unset.has_description());
  EXPECT_FALSE(unset.has_deleted_by_user_id());
  EXPECT_FALSE(unset.has_updated_by_user_id());

  pb::ApiKey empty;
  ASSERT_TRUE(empty.ParseFromString(from_hex("1A 00 3A 00")));
  EXPECT_TRUE(empty.has_description());
  EXPECT_EQ(empty.description(), "");
  EXPECT_TRUE(empty.has_deleted_by_user_id());
  EXPECT_FALSE(empty.has_updated_by_user_id());

  pb::Role role;
  // The same holds for Role's field 8: empty text on the wire still reads as present.
  ASSERT_TRUE(role.ParseFromString(from_hex("42 00")));
  EXPECT_TRUE(role.has_updated_by_user_id());
  EXPECT_EQ(role.updated_by_user_id(), "");
}

TEST(AccessWire, SingleRecordReplies) {
  // No field 1: no record.
  pb::FindApiKeyResponse none;
  ASSERT_TRUE(none.ParseFromString(""));
  EXPECT_FALSE(none.has_api_key());

  // Two copies of field 1 merge: later singular values win, the rest stays.
  pb::FindRoleResponse merged;
  // The first copy sets id r1, name a and updated_by u1; the second sets name b and created_at 5
  // s. Merging keeps r1 and u1, takes b and adds created_at, which is what expected spells out.
  ASSERT_TRUE(merged.ParseFromString(
      len_field(1, len_field(1, "r1") + len_field(2, "a") + len_field(8, "u1")) +
      len_field(1, len_field(2, "b") + ts_field(4, 5, 0))));
  pb::Role expected;
  expected.set_id("r1");
  expected.set_name("b");
  expected.set_updated_by_user_id("u1");
  set_ts(expected.mutable_created_at(), 5, 0);
  // MessageDifferencer compares which fields are set and their values; the debug string shows the
  // merged record on failure.
  EXPECT_TRUE(MessageDifferencer::Equals(merged.role(), expected)) << merged.ShortDebugString();

  pb::CreateSshKeyResponse created;
  // A whole record nested as field 1 reads back equal to the one that produced its bytes.
  ASSERT_TRUE(created.ParseFromString(len_field(1, kFullSshKeyBytes)));
  EXPECT_TRUE(MessageDifferencer::Equals(created.ssh_key(), full_ssh_key()));
}

TEST(AccessWire, ListRepliesKeepWireOrder) {
  pb::FindApiKeysResponse keys;
  // An empty length-delimited entry still adds a default ApiKey, so four entries arrive in wire
  // order, not sorted by id.
  ASSERT_TRUE(keys.ParseFromString(len_field(1, len_field(1, "k3")) + len_field(1, len_field(1, "k1")) +
                                   len_field(1, "") + len_field(1, len_field(1, "k2"))));
  ASSERT_EQ(keys.api_keys_size(), 4);
  EXPECT_EQ(keys.api_keys(0).id(), "k3");
  EXPECT_EQ(keys.api_keys(1).id(), "k1");
  EXPECT_EQ(keys.api_keys(2).id(), "");
  EXPECT_EQ(keys.api_keys(3).id(), "k2");

  pb::FindRolesResponse roles;
  ASSERT_TRUE(roles.ParseFromString(len_field(1, kFullRoleBytes) + len_field(1, len_field(1, "r2"))));
  ASSERT_EQ(roles.roles_size(), 2);
  EXPECT_TRUE(MessageDifferencer::Equals(roles.roles(0), full_role()));
  EXPECT_EQ(roles.roles(1).id(), "r2");

  pb::ValidateRoleResponse errors;
  ASSERT_TRUE(errors.ParseFromString(len_field(1, len_field(1, "e1")) + len_field(1, len_field(1, "e2"))));
  ASSERT_EQ(errors.errors_size(), 2);
  EXPECT_EQ(errors.errors(0).id(), "e1");
  EXPECT_EQ(errors.errors(1).id(), "e2");
}

// Numbers that the messages do not declare, of every wire type; once unknown
// fields are discarded the reply equals one that never carried them.
TEST(AccessWire, UndeclaredNumbersArePassedOver) {
  // One field each of wire types 0, 1, 2 and 5, on numbers 2 to 5. In the first case it sits both
  // before and after field 1, so skipping must land on the next key each time.
  const std::string noise = from_hex("10 07") +                      // 2, varint
                            from_hex("19 01 02 03 04 05 06 07 08") +  // 3, fixed64
                            len_field(4, "junk") +                    // 4, length-delimited
                            from_hex("2D 01 02 03 04");               // 5, fixed32

  std::vector<UndeclaredCase> cases;
  {
    auto expected = std::make_unique<pb::FindSshKeyResponse>();
    *expected->mutable_ssh_key() = full_ssh_key();
    cases.push_back(
        {"FindSshKeyResponse", std::move(expected), to_hex(noise + len_field(1, kFullSshKeyBytes) + noise)});
  }
  // Field 1 is not declared here either, so the expected reply is empty.
  cases.push_back(
      {"DeleteRoleResponse", std::make_unique<pb::DeleteRoleResponse>(), to_hex(len_field(1, "x") + noise)});
  cases.push_back({"DeleteApiKeyResponse", std::make_unique<pb::DeleteApiKeyResponse>(), to_hex(noise)});
  {
    // A role has no field 9 nor any deleting actor: a record that carries one
    // must not grow a field for it.
    auto expected = std::make_unique<pb::Role>();
    // Field 9 as text and field 10 as varint 1 (key 50) both fall outside Role and must not remain
    // after discarding.
    expected->set_id("r1");
    cases.push_back({"Role with numbers past its last field", std::move(expected),
                     to_hex(len_field(1, "r1") + len_field(9, "u-delete") + from_hex("50 01"))});
  }
  expect_undeclared_dropped(cases);
}

// Every text field is a UTF-8 string, not bytes: malformed text fails the read.
TEST(AccessWire, TextFieldsRejectMalformedUtf8) {
  // The same malformed byte pair goes into one text field of each record; the last case buries it
  // in an element of a list reply, so the check must reach nested records.
  const std::string bad = "\xC3\x28";
  std::vector<RejectCase> cases;
  cases.push_back({"Role.display_name", std::make_unique<pb::Role>(), to_hex(len_field(3, bad))});
  cases.push_back({"ApiKey.private_key", std::make_unique<pb::ApiKey>(), to_hex(len_field(2, bad))});
  cases.push_back({"SshKey.public_key", std::make_unique<pb::SshKey>(), to_hex(len_field(4, bad))});
  cases.push_back({"FindApiKeysResponse.api_keys.description", std::make_unique<pb::FindApiKeysResponse>(),
                   to_hex(len_field(1, len_field(3, bad)))});
  expect_rejected(cases);
}

}  // namespace
