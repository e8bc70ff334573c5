// Wire form of the Store service's messages: the byte layouts the token
// service depends on, and how replies are read.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tarvex/store/v1/store.pb.h"
#include "wire.hpp"

namespace {

namespace store = tarvex::store::v1;
using namespace tarvex::testing::wire;

// Hex form of the Account that FillFullAccount builds. Generated serializers write fields in
// field-number order, so this one string pins the numbering of every Account field.
const char* kFullAccount =
    "0A 02 61 31 12 03 65 40 78 18 01 22 01 46 2A 01 4C 32 03 6C 61 31 32 03 6C 61 32 4A 02 72 31 "
    "52 02 73 31 5A 02 74 31 62 08 08 80 E2 CF AA 06 10 05 6A 02 08 01 72 00 7A 02 67 31 82 01 01 75 "
    "8A 01 02 00 FF";

// Hex form of the LinkedAccount that FillFullLinkedAccount builds, including its nested identity
// message.
const char* kFullLinkedAccount =
    "0A 02 6C 31 12 14 0A 03 69 40 78 10 01 1A 02 70 75 22 03 70 69 64 2A 02 70 6E 1A 06 67 69 74 68 "
    "75 62 22 02 61 31 2A 02 08 0A 32 02 63 31 3A 02 10 07 42 02 64 31 4A 00 52 02 75 31";

// The full linked account above as the single entry of a list reply.
const std::string kListOfFullLinkedAccount = std::string("0A 3C ") + kFullLinkedAccount;

// Sets every Account field, including an updated_at that is present but empty and a hashed
// password with a zero byte. Only the length-taking std::string constructor keeps that zero byte.
void FillFullAccount(store::Account& a) {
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
  // Creating the submessage without setting anything still marks it present, so it serializes as
  // an empty message.
  a.mutable_updated_at();
  a.add_group_ids("g1");
  a.set_username("u");
  a.set_hashed_password(std::string("\x00\xff", 2));
}

// Sets every LinkedAccount field and fills five identity fields, so the identity submessage is not
// empty.
void FillFullLinkedAccount(store::LinkedAccount& l) {
  l.set_id("l1");
  auto* id = l.mutable_identity();
  id->set_email("i@x");
  id->set_email_verified(true);
  id->set_preferred_username("pu");
  id->set_account_id("pid");
  id->set_user_name("pn");
  l.set_identity_provider("github");
  l.set_account_id("a1");
  l.mutable_created_at()->set_seconds(10);
  l.set_created_by_account_id("c1");
  // Only nanos is set, so the timestamp's zero seconds is not written.
  l.mutable_deleted_at()->set_nanos(7);
  l.set_deleted_by_account_id("d1");
  l.mutable_updated_at();
  l.set_updated_by_account_id("u1");
}

// Each case pairs a label, a function that builds the message, and the hex it must serialize to.
// Most cases probe presence: an absent submessage writes nothing, while a present but empty one
// still writes its key and a zero length.
TEST(StoreWire, RequestsEncodeToTheDocumentedBytes) {
  expect_exact_wire({
      {"filter holding only username",
       [] { return make<store::FindAccountsRequest>([](auto& r) { r.mutable_filter()->set_username("ab"); }); },
       "0A 04 12 02 61 62"},
      {"filter present with nothing set",
       [] { return make<store::FindAccountsRequest>([](auto& r) { r.mutable_filter(); }); }, "0A 00"},
      {"no filter", [] { return make<store::FindAccountsRequest>([](auto&) {}); }, ""},
      {"filter email set to empty text",
       [] { return make<store::FindAccountsRequest>([](auto& r) { r.mutable_filter()->set_email(""); }); },
       "0A 02 0A 00"},
      {"field mask goes to field 3",
       [] {
         // The filter is created as well, so the output holds an empty filter followed by the
         // one-path mask.
         return make<store::FindAccountsRequest>([](auto& r) {
           r.mutable_filter();
           r.mutable_field_mask()->add_paths("id");
         });
       },
       "0A 00 1A 04 0A 02 69 64"},
      {"linked account filter, all three criteria",
       [] {
         return make<store::FindLinkedAccountsRequest>([](auto& r) {
           r.mutable_filter()->set_created_by("c");
           r.mutable_filter()->set_identity_provider("p");
           r.mutable_filter()->set_account_id("a");
           // An empty but present field mask is still written after the filter.
           r.mutable_field_mask();
         });
       },
       "0A 09 0A 01 63 12 01 70 1A 01 61 1A 00"},
      {"delete with hard_delete",
       [] {
         return make<store::DeleteAccountRequest>([](auto& r) {
           r.set_id("x");
           // hard_delete is a plain bool. False is its default, and the next case shows it then
           // contributes no bytes.
           r.set_hard_delete(true);
         });
       },
       "0A 01 78 10 01"},
      {"delete without hard_delete",
       [] { return make<store::DeleteAccountRequest>([](auto& r) { r.set_id("x"); }); }, "0A 01 78"},
      {"tokens with only a 60 s token lifetime",
       [] {
         // Only token_lifetime is set. The empty token and refresh_token strings are not written.
         return make<store::CreateTokensRequest>([](auto& r) { r.mutable_token_lifetime()->set_seconds(60); });
       },
       "1A 02 08 3C"},
      {"tokens with both strings and a zero refresh lifetime",
       [] {
         return make<store::CreateTokensRequest>([](auto& r) {
           r.set_token("t");
           r.set_refresh_token("r");
           r.mutable_token_lifetime()->set_nanos(1);
           // A present but zero refresh lifetime is sent, unlike the absent one in the previous
           // case.
           r.mutable_refresh_token_lifetime();
         });
       },
       "0A 01 74 12 01 72 1A 02 10 01 22 00"},
      {"id-only find with empty id", [] { return make<store::FindAccountRequest>([](auto&) {}); }, ""},
      {"id-only track", [] { return make<store::TrackActiveAccountRequest>([](auto& r) { r.set_id("a"); }); },
       "0A 01 61"},
      {"create wraps the record as field 1",
       [] { return make<store::CreateAccountRequest>([](auto& r) { r.mutable_account()->set_id("a1"); }); },
       "0A 04 0A 02 61 31"},
      {"update with an all-default record still sends it",
       [] { return make<store::UpdateAccountRequest>([](auto& r) { r.mutable_account(); }); }, "0A 00"},
      {"update linked account without a record", [] { return make<store::UpdateLinkedAccountRequest>([](auto&) {}); },
       ""},
  });
}

// Records show which fields track presence. An email set to empty is written, while username and
// hashed_password set to empty are not, so only email tells unset apart from empty.
TEST(StoreWire, RecordsEncodeFieldByField) {
  expect_exact_wire({
      {"account with id and confirmed e-mail",
       [] {
         return make<store::Account>([](auto& a) {
           a.set_id("a1");
           a.set_email_confirmed(true);
         });
       },
       "0A 02 61 31 18 01"},
      {"account e-mail set to empty text", [] { return make<store::Account>([](auto& a) { a.set_email(""); }); },
       "12 00"},
      {"account with empty hash and default username writes neither",
       [] { return make<store::Account>([](auto& a) { a.set_hashed_password(""); a.set_username(""); }); }, ""},
      {"two-byte keys of username and hashed_password",
       [] {
         // Field numbers of 16 or more need a two-byte key in protobuf's varint tag encoding,
         // which is what this case pins for these two fields.
         return make<store::Account>([](auto& a) {
           a.set_username("u");
           a.set_hashed_password("h");
         });
       },
       "82 01 01 75 8A 01 01 68"},
      {"every account field", [] { return make<store::Account>(FillFullAccount); }, kFullAccount},
      {"linked account with present, empty identity",
       [] { return make<store::LinkedAccount>([](auto& l) { l.mutable_identity(); }); }, "12 00"},
      {"identity writes email_verified only when true",
       [] {
         return make<store::LinkedAccount>([](auto& l) {
           // An email_verified of false is the default and is dropped. A user_name set to empty is
           // still written, so the identity is not empty even though both values are defaults.
           l.mutable_identity()->set_email_verified(false);
           l.mutable_identity()->set_user_name("");
         });
       },
       "12 02 2A 00"},
      {"every linked account field", [] { return make<store::LinkedAccount>(FillFullLinkedAccount); },
       kFullLinkedAccount},
  });
}

// Reading direction: each case gives the message that the bytes must parse into. The cases
// exercise protobuf's merge rules and the skipping of field numbers the schema does not declare.
TEST(StoreWire, RepliesAreRead) {
  expect_reads_as({
      {"list reply without field 1 is an empty list", [] { return make<store::FindAccountsResponse>([](auto&) {}); },
       ""},
      {"single reply without field 1 has no record", [] { return make<store::FindAccountResponse>([](auto&) {}); },
       ""},
      {"each list entry is a record of its own",
       [] {
         return make<store::FindAccountsResponse>([](auto& r) {
           // Two add_accounts calls give two list entries. Separate repeated entries are never
           // folded into one on read.
           r.add_accounts()->set_id("a");
           r.add_accounts()->set_username("b");
         });
       },
       "0A 03 0A 01 61 0A 04 82 01 01 62"},
      {"a second copy of the record merges into the first",
       [] {
         // Expected result of two copies of the singular account field. Scalars take the later
         // value, the repeated team_ids concatenate, and a field present in only one copy
         // survives.
         return make<store::FindAccountResponse>([](auto& r) {
           r.mutable_account()->set_id("b");
           r.mutable_account()->set_email_confirmed(true);
           r.mutable_account()->add_team_ids("t1");
           r.mutable_account()->add_team_ids("t2");
         });
       },
       "0A 07 0A 01 61 5A 02 74 31 0A 09 0A 01 62 18 01 5A 02 74 32"},
      {"account fields 7 and 8 are skipped",
       [] { return make<store::FindAccountResponse>([](auto& r) { r.mutable_account()->set_id("a"); }); },
       "0A 08 0A 01 61 3A 01 78 40 05"},
      {"unknown reply fields of any wire type are skipped",
       [] { return make<store::NoopResponse>([](auto&) {}); }, "08 01 12 01 78 1D 00 00 00 00 21 00 00 00 00 00 00 00 00"},
      {"linked accounts reply with the full record",
       [] { return make<store::FindLinkedAccountsResponse>([](auto& r) { FillFullLinkedAccount(*r.add_linked_accounts()); }); },
       kListOfFullLinkedAccount},
      {"the same singular field twice keeps the later value",
       [] { return make<store::CreateLinkedAccountResponse>([](auto& r) { r.mutable_linked_account()->set_identity_provider("b"); }); },
       "0A 06 1A 01 61 1A 01 62"},
  });
}

TEST(StoreWire, UnknownAccountNumbersAreNotDeclared) {
  // 7 and 8 are unused numbers: they must land in the unknown set rather than
  // in a declared field, so that the record is not sent back with them.
  store::Account a;
  ASSERT_TRUE(a.ParseFromString(from_hex("3A 01 78 40 05")));
  // One entry for each of the two unknown numbers. A declared field would have taken one and
  // lowered the count.
  EXPECT_EQ(a.GetReflection()->GetUnknownFields(a).field_count(), 2);
  // After discarding, nothing is left to serialize, which shows that no declared field picked up
  // either value.
  a.DiscardUnknownFields();
  EXPECT_EQ(a.SerializeAsString(), "");
}

// Each case names the message to parse into and bytes the parse must reject. The two cases are
// invalid UTF-8 in a string field and a nested record whose stated length exceeds the bytes that
// follow.
TEST(StoreWire, MalformedRepliesFail) {
  // Each RejectCase owns its own fresh target message through unique_ptr.
  RejectCase cases[] = {
      {"identity e-mail that is not UTF-8", std::make_unique<store::FindLinkedAccountsResponse>(),
       "0A 05 12 03 0A 01 FF"},
      {"record longer than the reply", std::make_unique<store::CreateAccountResponse>(), "0A 05 0A 01 61"},
  };
  expect_rejected(cases);
}

TEST(StoreWire, HashedPasswordCarriesArbitraryBytes) {
  // The hash travels as bytes: a value that is not UTF-8 must survive a round
  // trip, which a string field would refuse.
  store::Account a;
  // The length argument keeps the embedded zero byte, which a C-string constructor would stop at.
  a.set_hashed_password(std::string("\xff\x00\x80", 3));
  store::Account back;
  // The round trip goes through serialize and parse. Bytes fields skip the UTF-8 check that string
  // fields apply when parsed.
  ASSERT_TRUE(back.ParseFromString(a.SerializeAsString()));
  EXPECT_EQ(back.hashed_password(), std::string("\xff\x00\x80", 3));
}

}  // namespace
