// Wire form of roles, API keys and SSH keys and of their requests and replies.

#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/user/v1/access.pb.h"
#include "tarvex/user/v1/access_rpc.pb.h"

namespace {

namespace pb = tarvex::user::v1;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// A hand-rolled encoder, independent of the generated code, so that field
// numbers and wire types are checked against what is written here.
std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string len_field(int field, std::string_view body) {
  return varint(static_cast<std::uint64_t>(field) << 3 | 2) + varint(body.size()) + std::string(body);
}
std::string ts_field(int field, std::int64_t seconds, std::int32_t nanos) {
  std::string body;
  if (seconds != 0) body += varint(1 << 3 | 0) + varint(static_cast<std::uint64_t>(seconds));
  if (nanos != 0) body += varint(2 << 3 | 0) + varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(nanos)));
  return len_field(field, body);
}
std::string hex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') { ++i; continue; }
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

void set_ts(google::protobuf::Timestamp* ts, std::int64_t seconds, std::int32_t nanos) {
  ts->set_seconds(seconds);
  ts->set_nanos(nanos);
}

struct WireCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> build;
  std::string bytes;
};

// Each message must encode to exactly these bytes, and the bytes must read
// back into an equal message.
void check_round_trip(const std::vector<WireCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = c.build();
    EXPECT_EQ(msg->SerializeAsString(), c.bytes);
    std::unique_ptr<Message> read(msg->New());
    ASSERT_TRUE(read->ParseFromString(c.bytes));
    EXPECT_TRUE(MessageDifferencer::Equals(*read, *msg))
        << "read: " << read->ShortDebugString() << "\nbuilt: " << msg->ShortDebugString();
  }
}

pb::Role full_role() {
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

pb::ApiKey full_api_key() {
  pb::ApiKey k;
  k.set_id("k1");
  k.set_private_key("secret");
  k.set_description("ci");
  set_ts(k.mutable_created_at(), 1700000001, 11);
  k.set_created_by_user_id("u-create");
  set_ts(k.mutable_deleted_at(), 1700000002, 22);
  k.set_deleted_by_user_id("u-delete");
  set_ts(k.mutable_updated_at(), 1700000003, 33);
  k.set_updated_by_user_id("u-update");
  return k;
}

pb::SshKey full_ssh_key() {
  pb::SshKey k;
  k.set_id("s1");
  k.set_fingerprint("SHA256:abc");
  k.set_name("laptop");
  k.set_public_key("ssh-ed25519 AAAA");
  set_ts(k.mutable_created_at(), 1700000001, 11);
  k.set_created_by_user_id("u-create");
  set_ts(k.mutable_deleted_at(), 1700000002, 22);
  k.set_deleted_by_user_id("u-delete");
  set_ts(k.mutable_updated_at(), 1700000003, 33);
  k.set_updated_by_user_id("u-update");
  return k;
}

const std::string kFullRoleBytes =
    len_field(1, "r1") + len_field(2, "admin") + len_field(3, "Administrator") +
    ts_field(4, 1700000001, 11) + len_field(5, "u-create") + ts_field(6, 1700000002, 22) +
    ts_field(7, 1700000003, 33) + len_field(8, "u-update");

const std::string kFullApiKeyBytes =
    len_field(1, "k1") + len_field(2, "secret") + len_field(3, "ci") +
    ts_field(4, 1700000001, 11) + len_field(5, "u-create") + ts_field(6, 1700000002, 22) +
    len_field(7, "u-delete") + ts_field(8, 1700000003, 33) + len_field(9, "u-update");

const std::string kFullSshKeyBytes =
    len_field(1, "s1") + len_field(2, "SHA256:abc") + len_field(3, "laptop") +
    len_field(4, "ssh-ed25519 AAAA") + ts_field(5, 1700000001, 11) + len_field(6, "u-create") +
    ts_field(7, 1700000002, 22) + len_field(8, "u-delete") + ts_field(9, 1700000003, 33) +
    len_field(10, "u-update");

TEST(AccessWire, RecordsWithEveryFieldSetUseTheirOwnNumbers) {
  check_round_trip({
      {"Role", [] { return std::make_unique<pb::Role>(full_role()); }, kFullRoleBytes},
      {"ApiKey", [] { return std::make_unique<pb::ApiKey>(full_api_key()); }, kFullApiKeyBytes},
      {"SshKey", [] { return std::make_unique<pb::SshKey>(full_ssh_key()); }, kFullSshKeyBytes},
  });
}

TEST(AccessWire, RequestsAndPresenceEdgeCases) {
  check_round_trip({
      {"FindRolesRequest with empty filter",
       [] {
         auto m = std::make_unique<pb::FindRolesRequest>();
         m->mutable_filter();
         return m;
       },
       hex("0A 00")},
      {"FindRolesRequest without filter", [] { return std::make_unique<pb::FindRolesRequest>(); }, ""},
      {"FindApiKeysRequest, filter without created_by",
       [] {
         auto m = std::make_unique<pb::FindApiKeysRequest>();
         m->mutable_filter();
         return m;
       },
       hex("0A 00")},
      {"FindApiKeysRequest, created_by set empty",
       [] {
         auto m = std::make_unique<pb::FindApiKeysRequest>();
         m->mutable_filter()->set_created_by("");
         return m;
       },
       hex("0A 02 0A 00")},
      {"FindSshKeysRequest, filter without created_by",
       [] {
         auto m = std::make_unique<pb::FindSshKeysRequest>();
         m->mutable_filter();
         return m;
       },
       hex("0A 00")},
      {"FindSshKeysRequest, created_by set empty",
       [] {
         auto m = std::make_unique<pb::FindSshKeysRequest>();
         m->mutable_filter()->set_created_by("");
         return m;
       },
       hex("0A 02 0A 00")},
      {"FindSshKeysRequest, created_by u1",
       [] {
         auto m = std::make_unique<pb::FindSshKeysRequest>();
         m->mutable_filter()->set_created_by("u1");
         return m;
       },
       hex("0A 04 0A 02 75 31")},
      {"FindRoleRequest with empty id", [] { return std::make_unique<pb::FindRoleRequest>(); }, ""},
      {"DeleteApiKeyRequest id k1",
       [] {
         auto m = std::make_unique<pb::DeleteApiKeyRequest>();
         m->set_id("k1");
         return m;
       },
       hex("0A 02 6B 31")},
      {"CreateRoleRequest with default role",
       [] {
         auto m = std::make_unique<pb::CreateRoleRequest>();
         m->mutable_role();
         return m;
       },
       hex("0A 00")},
      {"Role: empty created_by_user_id left out, empty updated_by_user_id written",
       [] {
         auto m = std::make_unique<pb::Role>();
         m->set_updated_by_user_id("");
         return m;
       },
       hex("42 00")},
      {"ApiKey: description set empty",
       [] {
         auto m = std::make_unique<pb::ApiKey>();
         m->set_description("");
         return m;
       },
       hex("1A 00")},
      {"SshKey: fingerprint set empty",
       [] {
         auto m = std::make_unique<pb::SshKey>();
         m->set_fingerprint("");
         return m;
       },
       hex("12 00")},
      {"ValidateSshKeyRequest carries the whole record",
       [] {
         auto m = std::make_unique<pb::ValidateSshKeyRequest>();
         *m->mutable_ssh_key() = full_ssh_key();
         return m;
       },
       len_field(1, kFullSshKeyBytes)},
      {"UpdateRoleRequest carries the whole record",
       [] {
         auto m = std::make_unique<pb::UpdateRoleRequest>();
         *m->mutable_role() = full_role();
         return m;
       },
       len_field(1, kFullRoleBytes)},
  });
}

TEST(AccessWire, OptionalStringsKeepPresenceWhenRead) {
  pb::ApiKey unset;
  ASSERT_TRUE(unset.ParseFromString(""));
  EXPECT_FALSE(unset.has_description());
  EXPECT_FALSE(unset.has_deleted_by_user_id());
  EXPECT_FALSE(unset.has_updated_by_user_id());

  pb::ApiKey empty;
  ASSERT_TRUE(empty.ParseFromString(hex("1A 00 3A 00")));
  EXPECT_TRUE(empty.has_description());
  EXPECT_EQ(empty.description(), "");
  EXPECT_TRUE(empty.has_deleted_by_user_id());
  EXPECT_FALSE(empty.has_updated_by_user_id());

  pb::Role role;
  ASSERT_TRUE(role.ParseFromString(hex("42 00")));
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
  ASSERT_TRUE(merged.ParseFromString(
      len_field(1, len_field(1, "r1") + len_field(2, "a") + len_field(8, "u1")) +
      len_field(1, len_field(2, "b") + ts_field(4, 5, 0))));
  pb::Role expected;
  expected.set_id("r1");
  expected.set_name("b");
  expected.set_updated_by_user_id("u1");
  set_ts(expected.mutable_created_at(), 5, 0);
  EXPECT_TRUE(MessageDifferencer::Equals(merged.role(), expected)) << merged.ShortDebugString();

  pb::CreateSshKeyResponse created;
  ASSERT_TRUE(created.ParseFromString(len_field(1, kFullSshKeyBytes)));
  EXPECT_TRUE(MessageDifferencer::Equals(created.ssh_key(), full_ssh_key()));
}

TEST(AccessWire, ListRepliesKeepWireOrder) {
  pb::FindApiKeysResponse keys;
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
  const std::string noise = hex("10 07") +                      // 2, varint
                            hex("19 01 02 03 04 05 06 07 08") +  // 3, fixed64
                            len_field(4, "junk") +               // 4, length-delimited
                            hex("2D 01 02 03 04");               // 5, fixed32

  struct Case {
    const char* name;
    std::unique_ptr<Message> read;
    std::unique_ptr<Message> expected;
    std::string bytes;
  };
  std::vector<Case> cases;
  {
    auto expected = std::make_unique<pb::FindSshKeyResponse>();
    *expected->mutable_ssh_key() = full_ssh_key();
    cases.push_back({"FindSshKeyResponse", std::make_unique<pb::FindSshKeyResponse>(), std::move(expected),
                     noise + len_field(1, kFullSshKeyBytes) + noise});
  }
  cases.push_back({"DeleteRoleResponse", std::make_unique<pb::DeleteRoleResponse>(),
                   std::make_unique<pb::DeleteRoleResponse>(), len_field(1, "x") + noise});
  cases.push_back({"DeleteApiKeyResponse", std::make_unique<pb::DeleteApiKeyResponse>(),
                   std::make_unique<pb::DeleteApiKeyResponse>(), noise});
  {
    // A role has no field 9 nor any deleting actor: a record that carries one
    // must not grow a field for it.
    auto expected = std::make_unique<pb::Role>();
    expected->set_id("r1");
    cases.push_back({"Role with numbers past its last field", std::make_unique<pb::Role>(), std::move(expected),
                     len_field(1, "r1") + len_field(9, "u-delete") + hex("50 01")});
  }

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.read->ParseFromString(c.bytes));
    c.read->DiscardUnknownFields();
    EXPECT_TRUE(MessageDifferencer::Equals(*c.read, *c.expected)) << c.read->ShortDebugString();
    EXPECT_EQ(c.read->SerializeAsString(), c.expected->SerializeAsString());
  }
}

// Every text field is a UTF-8 string, not bytes: malformed text fails the read.
TEST(AccessWire, TextFieldsRejectMalformedUtf8) {
  const std::string bad = "\xC3\x28";
  struct Case {
    const char* name;
    std::unique_ptr<Message> msg;
    std::string bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"Role.display_name", std::make_unique<pb::Role>(), len_field(3, bad)});
  cases.push_back({"ApiKey.private_key", std::make_unique<pb::ApiKey>(), len_field(2, bad)});
  cases.push_back({"SshKey.public_key", std::make_unique<pb::SshKey>(), len_field(4, bad)});
  cases.push_back({"FindApiKeysResponse.api_keys.description", std::make_unique<pb::FindApiKeysResponse>(),
                   len_field(1, len_field(3, bad))});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.msg->ParseFromString(c.bytes));
  }
}

}  // namespace
