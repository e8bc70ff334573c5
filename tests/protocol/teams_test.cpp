// Wire form of teams and invitations and of their requests and replies.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tarvex/user/v1/teams.pb.h"
#include "tarvex/user/v1/teams_rpc.pb.h"
#include "wire.hpp"

namespace {

namespace user = tarvex::user::v1;
using namespace tarvex::testing::wire;

// Hex form of the Team that FillFullTeam builds. Output in field-number order is what puts owner
// between name and created_at, as the case label says.
const char* kFullTeam =
    "0A 02 74 31 12 02 63 31 1A 01 64 22 02 76 31 2A 02 66 31 32 02 6D 31 32 02 6D 32 3A 01 6E 4A 02 "
    "6F 31 52 02 08 05 5A 02 63 62 62 00 6A 02 64 62 72 02 10 09 7A 02 75 62 8A 01 02 6C 31 92 01 03 "
    "6C 74 31";

// Hex form of FillFullInvite's Invite, including the empty description and deleted_at it sets.
const char* kFullInvite =
    "0A 02 69 31 10 01 1A 00 22 03 72 40 78 2A 02 74 31 32 02 08 03 3A 02 63 62 42 00 4A 02 64 62";

void FillFullTeam(user::Team& t) {
  t.set_id("t1");
  t.add_chassis_ids("c1");
  t.set_description("d");
  t.add_device_ids("v1");
  t.add_facility_ids("f1");
  t.add_member_user_ids("m1");
  t.add_member_user_ids("m2");
  t.set_name("n");
  t.set_owner_user_id("o1");
  t.mutable_created_at()->set_seconds(5);
  t.set_created_by_user_id("cb");
  // Created but left empty, so deleted_at is present and serializes as an empty message.
  t.mutable_deleted_at();
  t.set_deleted_by_user_id("db");
  t.mutable_updated_at()->set_nanos(9);
  t.set_updated_by_user_id("ub");
  t.add_lambda_ids("l1");
  t.add_lambda_trigger_ids("lt1");
}

// Sets every Invite field. description is set to empty text rather than left unset, so these bytes
// depend on whether that field tracks presence.
void FillFullInvite(user::Invite& i) {
  i.set_id("i1");
  i.set_type(user::IT_JoinATeam);
  i.set_description("");
  i.set_recipient_email("r@x");
  i.set_team_id("t1");
  i.mutable_created_at()->set_seconds(3);
  i.set_created_by_user_id("cb");
  i.mutable_deleted_at();
  i.set_deleted_by_user_id("db");
}

// Presence again decides the output. owner_user_id and description are written when set to empty.
// A zero type (IT_Unknown) is dropped on an Invite but written on an InviteFilter. A negative enum
// is widened to 64 bits before varint encoding, so it takes ten bytes.
TEST(TeamsWire, RecordsEncodeFieldByField) {
  expect_exact_wire({
      {"owner set to empty text is written",
       [] { return make<user::Team>([](auto& t) { t.set_owner_user_id(""); }); }, "4A 00"},
      {"no owner, no field 9", [] { return make<user::Team>([](auto& t) { t.set_name("n"); }); }, "3A 01 6E"},
      {"description set to empty text", [] { return make<user::Team>([](auto& t) { t.set_description(""); }); },
       "1A 00"},
      {"lambda lists take two-byte keys",
       [] {
         return make<user::Team>([](auto& t) {
           t.add_lambda_ids("a");
           t.add_lambda_trigger_ids("b");
         });
       },
       "8A 01 01 61 92 01 01 62"},
      {"every team field, owner between name and created_at", [] { return make<user::Team>(FillFullTeam); },
       kFullTeam},
      {"invite of unknown type writes no field 2",
       [] { return make<user::Invite>([](auto& i) { i.set_type(user::IT_Unknown); }); }, ""},
      {"invite to join a team", [] { return make<user::Invite>([](auto& i) { i.set_type(user::IT_JoinATeam); }); },
       "10 01"},
      {"every invite field", [] { return make<user::Invite>(FillFullInvite); }, kFullInvite},
      {"filter type IT_Unknown is still written",
       [] { return make<user::InviteFilter>([](auto& f) { f.set_type(user::IT_Unknown); }); }, "20 00"},
      {"negative invite type is sign-extended",
       [] { return make<user::Invite>([](auto& i) { i.set_type(static_cast<user::InviteType>(-1)); }); },
       "10 FF FF FF FF FF FF FF FF FF 01"},
  });
}

// Requests wrap their filter or record as one field. Within an invite filter, an empty
// recipient_email and a zero type are still written, so a criterion set to empty differs on the
// wire from an unset one.
TEST(TeamsWire, RequestsEncodeToTheDocumentedBytes) {
  expect_exact_wire({
      {"invites list with filter type IT_Unknown",
       [] { return make<user::FindInvitesRequest>([](auto& r) { r.mutable_filter()->set_type(user::IT_Unknown); }); },
       "0A 02 20 00"},
      {"invites filter, all criteria",
       [] {
         return make<user::FindInvitesRequest>([](auto& r) {
           r.mutable_filter()->set_created_by("c");
           r.mutable_filter()->set_recipient_email("");
           r.mutable_filter()->set_team("t");
           r.mutable_filter()->set_type(user::IT_JoinATeam);
         });
       },
       "0A 0A 0A 01 63 12 00 1A 01 74 20 01"},
      {"teams list with empty filter", [] { return make<user::FindTeamsRequest>([](auto& r) { r.mutable_filter(); }); },
       "0A 00"},
      {"teams list without filter", [] { return make<user::FindTeamsRequest>([](auto&) {}); }, ""},
      {"teams filter, all criteria",
       [] {
         // Three one-letter criteria, all enclosed by the single filter field.
         return make<user::FindTeamsRequest>([](auto& r) {
           r.mutable_filter()->set_id("i");
           r.mutable_filter()->set_name("n");
           r.mutable_filter()->set_owner_user("o");
         });
       },
       "0A 09 0A 01 69 12 01 6E 1A 01 6F"},
      {"create team", [] { return make<user::CreateTeamRequest>([](auto& r) { r.mutable_team(); }); }, "0A 00"},
      {"update team", [] { return make<user::UpdateTeamRequest>([](auto& r) { r.mutable_team()->set_owner_user_id("o"); }); },
       "0A 03 4A 01 6F"},
      {"validate team", [] { return make<user::ValidateTeamRequest>([](auto& r) { r.mutable_team(); }); }, "0A 00"},
      {"create invite", [] { return make<user::CreateInviteRequest>([](auto& r) { r.mutable_invite()->set_type(user::IT_JoinATeam); }); },
       "0A 02 10 01"},
      {"validate invite", [] { return make<user::ValidateInviteRequest>([](auto& r) { r.mutable_invite(); }); }, "0A 00"},
      {"find team", [] { return make<user::FindTeamRequest>([](auto& r) { r.set_id("t"); }); }, "0A 01 74"},
      {"delete team with empty id", [] { return make<user::DeleteTeamRequest>([](auto&) {}); }, ""},
      {"find invite", [] { return make<user::FindInviteRequest>([](auto& r) { r.set_id("i"); }); }, "0A 01 69"},
      {"delete invite", [] { return make<user::DeleteInviteRequest>([](auto& r) { r.set_id("i"); }); }, "0A 01 69"},
      {"accept invite", [] { return make<user::AfterAcceptInviteRequest>([](auto& r) { r.set_id("i"); }); }, "0A 01 69"},
  });
}

// Reading cases: enum numbers without a name are kept, a repeated singular field keeps its last
// value, and numbers the schema leaves unused are skipped.
TEST(TeamsWire, RepliesAreRead) {
  expect_reads_as({
      {"invite type without a name keeps its number",
       [] {
         // 7 has no name in InviteType, yet this case requires it to read back as 7 rather than be
         // dropped.
         return make<user::FindInviteResponse>([](auto& r) { r.mutable_invite()->set_type(static_cast<user::InviteType>(7)); });
       },
       "0A 02 10 07"},
      {"the owner read last wins",
       [] { return make<user::FindTeamResponse>([](auto& r) { r.mutable_team()->set_owner_user_id("b"); }); },
       "0A 06 4A 01 61 4A 01 62"},
      {"full team in a list",
       [] { return make<user::FindTeamsResponse>([](auto& r) { FillFullTeam(*r.add_teams()); }); },
       std::string("0A 43 ") + kFullTeam},
      {"full invite in a list",
       [] { return make<user::FindInvitesResponse>([](auto& r) { FillFullInvite(*r.add_invites()); }); },
       std::string("0A 1F ") + kFullInvite},
      {"unused team numbers 8 and 16 are skipped",
       [] { return make<user::CreateTeamResponse>([](auto& r) { r.mutable_team()->set_id("t"); }); },
       "0A 09 0A 01 74 42 01 78 80 01 02"},
      {"accept invite suggests registration",
       [] { return make<user::AfterAcceptInviteResponse>([](auto& r) { r.set_suggest_redirect_to_registration(true); }); },
       "08 01"},
      {"accept invite reply without field 1", [] { return make<user::AfterAcceptInviteResponse>([](auto&) {}); }, ""},
      {"delete replies skip what they carry", [] { return make<user::DeleteInviteResponse>([](auto&) {}); },
       "0A 01 78"},
      {"validate team errors", [] { return make<user::ValidateTeamResponse>([](auto& r) { r.add_errors()->set_status("422"); }); },
       "0A 05 22 03 34 32 32"},
  });
}

// Name lookup through the generated InviteType_Parse must match exactly. It must not fold case,
// accept a missing prefix or a trailing space, or find anything for the empty string.
TEST(TeamsWire, InviteTypeNameLookupIsExact) {
  struct Case {
    const char* text;
    // Expected enum number, or nullopt when the text must not parse.
    std::optional<int> number;
  };
  const Case cases[] = {
      {"IT_Unknown", 0}, {"IT_JoinATeam", 1}, {"", std::nullopt},
      {"it_joinateam", std::nullopt}, {"JoinATeam", std::nullopt}, {"IT_JoinATeam ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Left uninitialized; it is read only after found is true.
    user::InviteType t;
    bool found = user::InviteType_Parse(c.text, &t);
    // ASSERT ends the test on a mismatch, so t is never read after an unexpected parse result.
    ASSERT_EQ(found, c.number.has_value());
    if (found) {
      EXPECT_EQ(static_cast<int>(t), *c.number);
    }
  }
}

}  // namespace
