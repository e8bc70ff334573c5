// Wire form of user accounts and linked accounts and of their requests and
// replies.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tarvex/store/v1/store.pb.h"
#include "tarvex/user/v1/accounts.pb.h"
#include "tarvex/user/v1/accounts_rpc.pb.h"
#include "wire.hpp"

namespace {

namespace user = tarvex::user::v1;
using namespace tarvex::testing::wire;

// Expected bytes for FillFullAccount's record. The FindAccountResponse case wraps it with the
// prefix 0A 3F, a length of 63, so a change to this table must keep that length or update the
// prefix.
const char* kFullAccount =
    "0A 02 61 31 12 03 65 40 78 18 01 22 01 46 2A 01 4C 32 03 6C 61 31 32 03 6C 61 32 4A 02 72 31 "
    "52 02 73 31 5A 02 74 31 62 08 08 80 E2 CF AA 06 10 05 6A 02 08 01 72 00 7A 02 67 31 82 01 01 75";

// Expected bytes for FillFullLinkedAccount's record, compared the same way.
const char* kFullLinkedAccount =
    "0A 02 6C 31 12 14 0A 03 69 40 78 10 01 1A 02 70 75 22 03 70 69 64 2A 02 70 6E 1A 06 67 69 74 68 "
    "75 62 22 02 61 31 2A 02 08 0A 32 02 63 31 3A 02 10 07 42 02 64 31 4A 00 52 02 75 31";

// Two linked account ids check that repeated fields keep their order; updated_at is only touched,
// so it is written as an empty message, and deleted_at carries seconds only.
void FillFullAccount(user::Account& a) {
  a.set_id("a1");
  a.set_email("e@x");
  a.set_email_confirmed(true);
  a.set_first("F");
  a.set_last("L");
  a.add_linked_account_ids("la1");
  a.add_linked_account_ids("la2");
  a.add_role_ids("r1");
  a.add_service_instance_ids("s1");
  a.add_team_ids("t1");
  a.mutable_created_at()->set_seconds(1700000000);
  a.mutable_created_at()->set_nanos(5);
  a.mutable_deleted_at()->set_seconds(1);
  a.mutable_updated_at();
  a.add_group_ids("g1");
  a.set_username("u");
}

// The identity is a nested record; deleted_at carries only nanos, and updated_at is touched
// without values.
void FillFullLinkedAccount(user::LinkedAccount& l) {
  l.set_id("l1");
  auto* id = l.mutable_identity();
  id->set_email("i@x");
  id->set_email_verified(true);
  id->set_preferred_username("pu");
  id->set_user_id("pid");
  id->set_user_name("pn");
  l.set_identity_provider("github");
  l.set_user_id("a1");
  l.mutable_created_at()->set_seconds(10);
  l.set_created_by_user_id("c1");
  l.mutable_deleted_at()->set_nanos(7);
  l.set_deleted_by_user_id("d1");
  l.mutable_updated_at();
  l.set_updated_by_user_id("u1");
}

TEST(AccountsWire, RecordsEncodeFieldByField) {
  // Presence decides what is written: an e-mail set to empty text writes 12 00, field 2 with
  // length 0, while false and empty text in fields without presence write nothing. username is
  // field 16, so its key 16 << 3 | 2 = 130 needs the two varint bytes 82 01.
  expect_exact_wire({
      {"e-mail set to empty text is written", [] { return make<user::Account>([](auto& a) { a.set_email(""); }); },
       "12 00"},
      {"unset e-mail, false confirmation and empty username write nothing",
       [] {
         return make<user::Account>([](auto& a) {
           a.set_email_confirmed(false);
           a.set_username("");
         });
       },
       ""},
      {"username takes a two-byte key", [] { return make<user::Account>([](auto& a) { a.set_username("u"); }); },
       "82 01 01 75"},
      {"every account field", [] { return make<user::Account>(FillFullAccount); }, kFullAccount},
      {"linked account with an identity of unset fields",
       [] {
         // Touching the identity makes it present even with every field at its default, so it is
         // written as 12 00.
         return make<user::LinkedAccount>([](auto& l) { l.mutable_identity()->set_email_verified(false); });
       },
       "12 00"},
      {"optional user_id set to empty text", [] { return make<user::LinkedAccount>([](auto& l) { l.set_user_id(""); }); },
       "22 00"},
      {"every linked account field", [] { return make<user::LinkedAccount>(FillFullLinkedAccount); },
       kFullLinkedAccount},
  });
}

TEST(AccountsWire, RequestsEncodeToTheDocumentedBytes) {
  // The filter and field mask are submessages, written as soon as they are touched. An empty
  // password writes no field 2, so password has no presence, whereas identity_provider set to
  // empty text inside the linked account filter is still written as 12 00 between the other two
  // criteria.
  expect_exact_wire({
      {"list filter present without e-mail",
       [] { return make<user::FindAccountsRequest>([](auto& r) { r.mutable_filter(); }); }, "0A 00"},
      {"list without filter", [] { return make<user::FindAccountsRequest>([](auto&) {}); }, ""},
      {"list filter with e-mail",
       [] { return make<user::FindAccountsRequest>([](auto& r) { r.mutable_filter()->set_email("a"); }); },
       "0A 03 0A 01 61"},
      {"field mask is field 3",
       [] { return make<user::FindAccountsRequest>([](auto& r) { r.mutable_field_mask()->add_paths("p"); }); },
       "1A 03 0A 01 70"},
      {"create with an empty password writes no field 2",
       [] { return make<user::CreateAccountRequest>([](auto& r) { r.mutable_account(); }); }, "0A 00"},
      {"create with a password",
       [] {
         return make<user::CreateAccountRequest>([](auto& r) {
           r.mutable_account()->set_id("a1");
           // The password follows the nested account as field 2.
           r.set_password("pw");
         });
       },
       "0A 04 0A 02 61 31 12 02 70 77"},
      {"validate account", [] { return make<user::ValidateAccountRequest>([](auto& r) { r.mutable_account(); }); },
       "0A 00"},
      {"linked account filter, all criteria",
       [] {
         return make<user::FindLinkedAccountsRequest>([](auto& r) {
           r.mutable_filter()->set_created_by("c");
           r.mutable_filter()->set_identity_provider("");
           r.mutable_filter()->set_user("u");
         });
       },
       "0A 08 0A 01 63 12 00 1A 01 75"},
      {"linked account filter present and empty",
       [] { return make<user::FindLinkedAccountsRequest>([](auto& r) { r.mutable_filter(); }); }, "0A 00"},
      {"create linked account",
       [] {
         // An empty identity inside the linked account nests twice: 0A 02 wraps the 12 00 of the
         // touched identity.
         return make<user::CreateLinkedAccountRequest>([](auto& r) { r.mutable_linked_account()->mutable_identity(); });
       },
       "0A 02 12 00"},
      {"update linked account",
       [] { return make<user::UpdateLinkedAccountRequest>([](auto& r) { r.mutable_linked_account()->set_id("l"); }); },
       "0A 03 0A 01 6C"},
      {"validate linked account",
       [] { return make<user::ValidateLinkedAccountRequest>([](auto& r) { r.mutable_linked_account(); }); }, "0A 00"},
      {"id-only requests with an empty id are empty", [] { return make<user::FindAccountRequest>([](auto&) {}); }, ""},
      {"find linked account", [] { return make<user::FindLinkedAccountRequest>([](auto& r) { r.set_id("l"); }); },
       "0A 01 6C"},
      {"delete linked account", [] { return make<user::DeleteLinkedAccountRequest>([](auto& r) { r.set_id("l"); }); },
       "0A 01 6C"},
      {"after confirm e-mail", [] { return make<user::AfterConfirmEmailRequest>([](auto& r) { r.set_id("a"); }); },
       "0A 01 61"},
  });
}

// password round-trips a 0xff byte and an embedded zero, which a UTF-8 text field would refuse.
TEST(AccountsWire, PasswordIsRawBytes) {
  user::CreateAccountRequest r;
  // The length argument 2 is needed, since building from the literal alone stops at the zero byte.
  r.set_password(std::string("\xff\x00", 2));
  user::CreateAccountRequest back;
  ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
  EXPECT_EQ(back.password(), std::string("\xff\x00", 2));
}

TEST(AccountsWire, RepliesAreRead) {
  // Each case's hex must read as the built message. The after-confirm reply declares none of the
  // fields in 08 01 12 00, so it reads as empty, and in 3A 01 78 40 01 fields 7 and 8 of the
  // nested account are skipped, leaving only its id.
  expect_reads_as({
      {"create linked account without field 2 has no changed account",
       [] { return make<user::CreateLinkedAccountResponse>([](auto& r) { r.mutable_linked_account()->set_id("l1"); }); },
       "0A 04 0A 02 6C 31"},
      {"create linked account with the changed account",
       [] {
         return make<user::CreateLinkedAccountResponse>([](auto& r) {
           r.mutable_linked_account();
           // With a changed account present, field 2 follows the empty linked account.
           r.mutable_changed_account()->add_linked_account_ids("l1");
         });
       },
       "0A 00 12 04 32 02 6C 31"},
      {"delete linked account carries the changed account",
       [] { return make<user::DeleteLinkedAccountResponse>([](auto& r) { r.mutable_changed_account()->set_id("a1"); }); },
       "0A 04 0A 02 61 31"},
      {"list of linked accounts keeps its order",
       [] {
         return make<user::FindLinkedAccountsResponse>([](auto& r) {
           r.add_linked_accounts()->set_id("b");
           r.add_linked_accounts()->set_id("a");
         });
       },
       "0A 03 0A 01 62 0A 03 0A 01 61"},
      {"validation errors in order",
       [] {
         return make<user::ValidateLinkedAccountResponse>([](auto& r) {
           r.add_errors()->set_title("t1");
           // An empty error entry still counts, written as 0A 00 after the first.
           r.add_errors();
         });
       },
       "0A 04 12 02 74 31 0A 00"},
      {"empty validation reply", [] { return make<user::ValidateAccountResponse>([](auto&) {}); }, ""},
      {"after-confirm reply skips whatever it carries",
       [] { return make<user::AfterConfirmEmailResponse>([](auto&) {}); }, "08 01 12 00"},
      {"find account with the full record",
       [] { return make<user::FindAccountResponse>([](auto& r) { FillFullAccount(*r.mutable_account()); }); },
       std::string("0A 3F ") + kFullAccount},
      {"unused account numbers 7 and 8 are skipped",
       [] { return make<user::FindAccountsResponse>([](auto& r) { r.add_accounts()->set_id("a"); }); },
       "0A 08 0A 01 61 3A 01 78 40 01"},
  });
}

TEST(AccountsWire, UserAccountHasNoPasswordField) {
  // The same bytes as a Store account: the User account takes every field but
  // the hash, which stays unknown and is dropped.
  tarvex::store::v1::Account stored;
  stored.set_id("a1");
  stored.set_username("u");
  stored.set_hashed_password("h");
  user::Account a;
  ASSERT_TRUE(a.ParseFromString(stored.SerializeAsString()));
  // Of the three stored fields only the hash has no number in the User account, so exactly one
  // unknown field remains.
  EXPECT_EQ(a.GetReflection()->GetUnknownFields(a).field_count(), 1);
  a.DiscardUnknownFields();
  // What stays are the id and the username, the latter read at the same field 16 as in the store
  // record.
  EXPECT_EQ(to_hex(a.SerializeAsString()), to_hex(from_hex("0A 02 61 31 82 01 01 75")));
}

TEST(AccountsWire, MalformedRepliesFail) {
  // The first case nests the bad byte two levels deep, in the identity inside the linked account;
  // the last declares an inner length of 2 with only one byte after it.
  RejectCase cases[] = {
      {"identity user name that is not UTF-8", std::make_unique<user::FindLinkedAccountResponse>(),
       "0A 05 12 03 2A 01 C3"},
      {"account username that is not UTF-8", std::make_unique<user::FindAccountsResponse>(), "0A 04 82 01 01 FF"},
      {"truncated changed account", std::make_unique<user::DeleteLinkedAccountResponse>(), "0A 04 0A 02 61"},
  };
  expect_rejected(cases);
}

}  // namespace
