// The stand-in back end through real gRPC calls: the generic record store, the Store's
// accounts, the streams, and what it prints at start.
#include <crypt.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>

#include "json/codec.hpp"
#include "stack.hpp"
#include "tarvex/store/v1/store.pb.h"
#include "tarvex/user/v1/accounts_rpc.pb.h"
#include "tarvex/user/v1/catalog_rpc.pb.h"
#include "tarvex/user/v1/chassis_rpc.pb.h"
#include "tarvex/user/v1/common_rpc.pb.h"
#include "tarvex/user/v1/device_types_rpc.pb.h"
#include "tarvex/user/v1/devices_rpc.pb.h"
#include "tarvex/user/v1/endpoints_rpc.pb.h"
#include "tarvex/user/v1/files_rpc.pb.h"
#include "tarvex/user/v1/lambdas_rpc.pb.h"
#include "tarvex/user/v1/teams_rpc.pb.h"

namespace tarvex::testing {
namespace {

namespace pb = google::protobuf;
namespace uv1 = tarvex::user::v1;
namespace sv1 = tarvex::store::v1;

// crypt_rn takes the algorithm, cost and salt from `hash` and hashes `password` with them, so a
// result equal to `hash` means the password matches. A null result counts as no match.
bool bcrypt_matches(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  const char* h = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
  return h && hash == h;
}

class StandinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = new Standin(); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  static Standin* standin_;

  // Each service is reached on its own port, with the method name appended to its service path.
  static grpc::Status user(const std::string& method, const pb::Message& req, pb::Message* reply = nullptr) {
    return call(standin_->user_port, kUserPath + method, req, reply);
  }
  static grpc::Status store(const std::string& method, const pb::Message& req, pb::Message* reply = nullptr) {
    return call(standin_->store_port, kStorePath + method, req, reply);
  }
  // Uses EXPECT, because gtest's ASSERT cannot be used in a function that returns a value. A
  // failed create returns an empty Team.
  static uv1::Team create_team(const std::string& name) {
    uv1::CreateTeamRequest req;
    req.mutable_team()->set_name(name);
    uv1::CreateTeamResponse reply;
    EXPECT_TRUE(user("CreateTeam", req, &reply).ok());
    return reply.team();
  }
  // Returns an empty Account unless exactly one account matches, so callers test for an empty id
  // to mean not found.
  static sv1::Account find_by_username(const std::string& name) {
    sv1::FindAccountsRequest req;
    req.mutable_filter()->set_username(name);
    sv1::FindAccountsResponse reply;
    EXPECT_TRUE(store("FindAccounts", req, &reply).ok());
    return reply.accounts_size() == 1 ? reply.accounts(0) : sv1::Account{};
  }
};
Standin* StandinTest::standin_ = nullptr;

TEST_F(StandinTest, CreateGivesFreshIdsAndCreationTimesAndFindReturnsTheRecord) {
  // Two seconds of slack absorb the rounding of created_at to whole seconds and any clock skew.
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  uv1::Team a = create_team("alpha"), b = create_team("alpha");
  EXPECT_FALSE(a.id().empty());
  // Names need not be unique: two creates with the same name get two different ids.
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.name(), "alpha");
  ASSERT_TRUE(a.has_created_at());
  EXPECT_GE(a.created_at().seconds(), std::chrono::system_clock::to_time_t(before));

  uv1::FindTeamRequest find;
  find.set_id(a.id());
  uv1::FindTeamResponse found;
  ASSERT_TRUE(user("FindTeam", find, &found).ok());
  // The found record must equal the created one in every field, created_at included.
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(found.team(), a)) << found.team().DebugString();

  // An id the caller chose is kept, and taken only once.
  uv1::CreateTeamRequest given;
  given.mutable_team()->set_id("chosen-id");
  given.mutable_team()->set_name("given");
  uv1::CreateTeamResponse created;
  ASSERT_TRUE(user("CreateTeam", given, &created).ok());
  EXPECT_EQ(created.team().id(), "chosen-id");
  // Creating a record again under an id that is already taken fails with ALREADY_EXISTS.
  EXPECT_EQ(user("CreateTeam", given).error_code(), grpc::StatusCode::ALREADY_EXISTS);
}

// Every lookup by an unknown id, in both services, must fail NOT_FOUND, whether it is a find, an
// update, a delete or tracking. The id must appear in quotes in the message.
TEST_F(StandinTest, MissingRecordsAreNotFoundWithTheirIdInTheMessage) {
  uv1::FindTeamRequest find_team;
  find_team.set_id("no-such-team");
  uv1::UpdateTeamRequest update_team;
  update_team.mutable_team()->set_id("no-such-team");
  update_team.mutable_team()->set_name("x");
  uv1::DeleteTeamRequest delete_team;
  delete_team.set_id("no-such-team");
  uv1::FindDeviceTypeRequest find_type;
  find_type.set_id("no-such-team");
  sv1::FindAccountRequest find_account;
  find_account.set_id("no-such-team");
  struct Case {
    int port;
    std::string path;
    const pb::Message& request;
  } cases[] = {
      {standin_->user_port, kUserPath + std::string("FindTeam"), find_team},
      {standin_->user_port, kUserPath + std::string("UpdateTeam"), update_team},
      {standin_->user_port, kUserPath + std::string("DeleteTeam"), delete_team},
      {standin_->user_port, kUserPath + std::string("FindDeviceType"), find_type},
      {standin_->store_port, kStorePath + std::string("FindAccount"), find_account},
      {standin_->store_port, kStorePath + std::string("TrackActiveAccount"), find_account},
  };
  // Each case reuses a request built above. Case holds a reference, so the requests must outlive
  // the loop, which they do.
  for (const Case& c : cases) {
    grpc::Status s = call(c.port, c.path, c.request, nullptr);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND) << c.path;
    EXPECT_NE(s.error_message().find("\"no-such-team\""), std::string::npos) << c.path << ": " << s.error_message();
  }
}

TEST_F(StandinTest, UpdateReplacesTheRecordButKeepsItsCreationTimeAndDeleteRemovesIt) {
  uv1::CreateTeamRequest create;
  create.mutable_team()->set_name("before");
  create.mutable_team()->set_description("goes away");
  uv1::CreateTeamResponse created;
  ASSERT_TRUE(user("CreateTeam", create, &created).ok());

  uv1::UpdateTeamRequest update;
  update.mutable_team()->set_id(created.team().id());
  update.mutable_team()->set_name("after");
  uv1::UpdateTeamResponse updated;
  ASSERT_TRUE(user("UpdateTeam", update, &updated).ok());
  EXPECT_EQ(updated.team().name(), "after");
  // An update replaces the whole record: the description it did not send is gone rather than kept.
  EXPECT_FALSE(updated.team().has_description());
  // created_at comes from the stored record, even though the update sent none.
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(updated.team().created_at(), created.team().created_at()));

  uv1::FindTeamRequest find;
  find.set_id(created.team().id());
  uv1::FindTeamResponse found;
  ASSERT_TRUE(user("FindTeam", find, &found).ok());
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(found.team(), updated.team()));

  uv1::DeleteTeamRequest del;
  del.set_id(created.team().id());
  EXPECT_TRUE(user("DeleteTeam", del).ok());
  EXPECT_EQ(user("FindTeam", find).error_code(), grpc::StatusCode::NOT_FOUND);
  // A record deleted once is gone, so a second delete is NOT_FOUND too.
  EXPECT_EQ(user("DeleteTeam", del).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(StandinTest, ListsHonourTheIdsAndTextsOfTheirFilter) {
  std::vector<std::string> ids;
  for (const char* model : {"m1", "m2", "m3"}) {
    uv1::CreateDeviceTypeRequest req;
    req.mutable_device_type()->set_model(model);
    uv1::CreateDeviceTypeResponse reply;
    ASSERT_TRUE(user("CreateDeviceType", req, &reply).ok());
    ids.push_back(reply.device_type().id());
  }
  auto list = [&](std::vector<std::string> wanted) {
    uv1::FindDeviceTypesRequest req;
    // Setting the filter with no ids still sends a filter; an empty id list means no restriction
    // by id.
    req.mutable_filter();
    for (auto& id : wanted) req.mutable_filter()->add_ids(id);
    uv1::FindDeviceTypesResponse reply;
    EXPECT_TRUE(user("FindDeviceTypes", req, &reply).ok());
    std::vector<std::string> got;
    for (auto& t : reply.device_types()) got.push_back(t.id());
    return got;
  };
  EXPECT_EQ(list({ids[2], ids[0]}), (std::vector<std::string>{ids[0], ids[2]}));  // in creation order
  // An unknown id matches nothing rather than being ignored.
  EXPECT_EQ(list({"unknown"}), std::vector<std::string>{});
  EXPECT_EQ(list({}), ids);

  // A text of the filter keeps the records whose field of that name, or that name with
  // "_id", holds it.
  uv1::Team named = create_team("unique-name-for-filter");
  uv1::FindTeamsRequest by_name;
  by_name.mutable_filter()->set_name("unique-name-for-filter");
  uv1::FindTeamsResponse teams;
  ASSERT_TRUE(user("FindTeams", by_name, &teams).ok());
  ASSERT_EQ(teams.teams_size(), 1);
  EXPECT_EQ(teams.teams(0).id(), named.id());

  uv1::CreateTeamRequest owned;
  owned.mutable_team()->set_name("owned");
  // The filter's owner_user matches the record's owner_user_id through the "_id" rule.
  owned.mutable_team()->set_owner_user_id("owner-7");
  ASSERT_TRUE(user("CreateTeam", owned).ok());
  uv1::FindTeamsRequest by_owner;
  by_owner.mutable_filter()->set_owner_user("owner-7");
  ASSERT_TRUE(user("FindTeams", by_owner, &teams).ok());
  ASSERT_EQ(teams.teams_size(), 1);
  EXPECT_EQ(teams.teams(0).name(), "owned");
}

TEST_F(StandinTest, SeededTriggerTypesAreListedByTheFlagsOfTheirFilter) {
  using OptBool = std::optional<bool>;
  auto names = [&](OptBool control_plane, OptBool devices) {
    uv1::FindLambdaTriggerTypesRequest req;
    req.mutable_filter();
    if (control_plane) req.mutable_filter()->set_runs_at_control_plane(*control_plane);
    if (devices) req.mutable_filter()->set_runs_at_devices(*devices);
    uv1::FindLambdaTriggerTypesResponse reply;
    EXPECT_TRUE(user("FindLambdaTriggerTypes", req, &reply).ok());
    std::vector<std::string> got;
    for (auto& t : reply.lambda_trigger_types()) got.push_back(t.name());
    return got;
  };
  using Names = std::vector<std::string>;
  // The three seeded trigger types come back in seed order; a flag left unset filters nothing.
  EXPECT_EQ(names({}, {}), (Names{"schedule", "device-boot", "webhook"}));
  EXPECT_EQ(names({}, true), (Names{"device-boot", "webhook"}));
  // From these cases: only device-boot does not run at the control plane, only schedule does not
  // run at devices, and so only webhook runs at both.
  EXPECT_EQ(names(false, {}), (Names{"device-boot"}));
  EXPECT_EQ(names(true, true), (Names{"webhook"}));
}

// A text may also be held by the record's list of that name with "s"; an optional bool that
// is set keeps the records whose bool of that name equals it.
TEST_F(StandinTest, ListsHonourTagsAndOptionalBoolsOfTheirFilter) {
  auto create_plan = [&](const std::string& service, bool visible) {
    uv1::CreatePlanRequest req;
    req.mutable_plan()->set_name("p");
    req.mutable_plan()->set_service_id(service);
    req.mutable_plan()->set_visible(visible);
    uv1::CreatePlanResponse reply;
    EXPECT_TRUE(user("CreatePlan", req, &reply).ok());
    return reply.plan().id();
  };
  // Both plans share a service id used by no other test, so each list below sees only these two.
  std::string shown = create_plan("svc-bool", true), hidden = create_plan("svc-bool", false);
  auto plans = [&](std::optional<bool> visible) {
    uv1::FindPlansRequest req;
    // The filter's service matches the plan's service_id through the "_id" rule.
    req.mutable_filter()->set_service("svc-bool");
    if (visible) req.mutable_filter()->set_visible(*visible);
    uv1::FindPlansResponse reply;
    EXPECT_TRUE(user("FindPlans", req, &reply).ok());
    std::vector<std::string> got;
    for (auto& p : reply.plans()) got.push_back(p.id());
    return got;
  };
  EXPECT_EQ(plans(true), std::vector<std::string>{shown});
  EXPECT_EQ(plans(false), std::vector<std::string>{hidden});
  // With visible unset, both plans are listed, in creation order.
  EXPECT_EQ(plans(std::nullopt), (std::vector<std::string>{shown, hidden}));

  uv1::CreateServiceRequest svc;
  svc.mutable_service()->set_name("tagged");
  svc.mutable_service()->add_tags("red-unique");
  svc.mutable_service()->add_tags("blue-unique");
  uv1::CreateServiceResponse created;
  ASSERT_TRUE(user("CreateService", svc, &created).ok());
  // blue-unique is found through the service's tags list, the filter's name plus "s". green-unique
  // is held by no service, so nothing is found.
  for (auto [tag, hits] : std::vector<std::pair<std::string, int>>{{"blue-unique", 1}, {"green-unique", 0}}) {
    uv1::FindServicesRequest req;
    req.mutable_filter()->set_tag(tag);
    uv1::FindServicesResponse reply;
    ASSERT_TRUE(user("FindServices", req, &reply).ok());
    EXPECT_EQ(reply.services_size(), hits) << tag;
  }
}

TEST_F(StandinTest, CheckoutNamesTheServiceInstanceByIdOrSubscription) {
  uv1::CreateServiceInstanceRequest plain, paid;
  // A slash in the id shows that the success URL percent-encodes it: si/plain becomes si%2Fplain.
  plain.mutable_service_instance()->set_id("si/plain");
  // This instance gets a generated id; the checkout below finds it only through its subscription
  // id.
  paid.mutable_service_instance()->set_stripe_subscription_id("sub-77");
  paid.mutable_service_instance()->set_dashboard_url("https://dash.example/x");
  uv1::CreateServiceInstanceResponse made;
  ASSERT_TRUE(user("CreateServiceInstance", plain).ok());
  ASSERT_TRUE(user("CreateServiceInstance", paid, &made).ok());

  uv1::AfterStripeCheckoutRequest req;
  uv1::AfterStripeCheckoutResponse reply;
  req.set_id("si/plain");
  ASSERT_TRUE(user("AfterStripeCheckout", req, &reply).ok());
  EXPECT_EQ(reply.id(), "si/plain");
  EXPECT_EQ(reply.service_instance_id(), "si/plain");
  EXPECT_EQ(reply.success_url(), "http://localhost/serviceInstances/si%2Fplain");

  // Looked up by subscription id, the reply echoes the given id, names the instance's own id, and
  // uses its dashboard URL as the success URL.
  req.set_id("sub-77");
  ASSERT_TRUE(user("AfterStripeCheckout", req, &reply).ok());
  EXPECT_EQ(reply.id(), "sub-77");
  EXPECT_EQ(reply.service_instance_id(), made.service_instance().id());
  EXPECT_EQ(reply.success_url(), "https://dash.example/x");

  req.set_id("nothing-here");
  // An id that is neither an instance id nor a subscription id is NOT_FOUND.
  EXPECT_EQ(user("AfterStripeCheckout", req, &reply).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(StandinTest, ValidateAnswers422ForAnEmptyNameOrAnUpdateWithoutId) {
  auto team = [](const std::string& name) {
    auto r = std::make_unique<uv1::ValidateTeamRequest>();
    r->mutable_team()->set_name(name);
    return r;
  };
  auto device = [](const std::string& id, const std::string& name, bool is_update) {
    auto r = std::make_unique<uv1::ValidateDeviceRequest>();
    r->mutable_device()->set_id(id);
    r->mutable_device()->set_name(name);
    r->set_is_update(is_update);
    return r;
  };
  struct Case {
    std::string method;
    // Held through the base Message, so one table can hold requests of different types.
    std::unique_ptr<pb::Message> request;
    std::vector<std::string> codes;
  };
  std::vector<Case> cases;
  cases.push_back({"ValidateTeam", team(""), {"name_empty"}});
  cases.push_back({"ValidateTeam", team("ok"), {}});
  // Creating a device without an id is valid; only an update needs one.
  cases.push_back({"ValidateDevice", device("", "d", false), {}});
  cases.push_back({"ValidateDevice", device("", "d", true), {"id_missing"}});
  cases.push_back({"ValidateDevice", device("x", "d", true), {}});
  // Both errors appear, in this order: the name check comes before the id check.
  cases.push_back({"ValidateDevice", device("", "", true), {"name_empty", "id_missing"}});
  cases.push_back({"ValidateAccount", std::make_unique<uv1::ValidateAccountRequest>(), {}});  // no name to check
  for (const Case& c : cases) {
    uv1::ValidateTeamResponse reply;  // every Validate reply has this one shape
    ASSERT_TRUE(user(c.method, *c.request, &reply).ok()) << c.method;
    std::vector<std::string> codes;
    for (const uv1::ErrorObject& e : reply.errors()) {
      codes.push_back(e.code());
      // The status is the text "422", not a number.
      EXPECT_EQ(e.status(), "422");
      EXPECT_FALSE(e.id().empty());
      EXPECT_FALSE(e.title().empty());
      EXPECT_FALSE(e.detail().empty());
    }
    EXPECT_EQ(codes, c.codes) << c.method << " " << c.request->ShortDebugString();
  }
}

TEST_F(StandinTest, TheDemoAccountIsFoundByUserNameOrEmailAndItsHashVerifies) {
  sv1::Account a = find_by_username(standin_->demo_user);
  ASSERT_FALSE(a.id().empty());
  EXPECT_TRUE(a.email_confirmed());
  // "$2b$10$" marks a bcrypt hash of version 2b with cost 10.
  EXPECT_EQ(a.hashed_password().rfind("$2b$10$", 0), 0u) << a.hashed_password();
  EXPECT_TRUE(bcrypt_matches(standin_->demo_password, a.hashed_password()));
  // The same password with one more character must not verify.
  EXPECT_FALSE(bcrypt_matches(standin_->demo_password + "x", a.hashed_password()));

  sv1::FindAccountsRequest by_email;
  by_email.mutable_filter()->set_email(a.email());
  sv1::FindAccountsResponse reply;
  ASSERT_TRUE(store("FindAccounts", by_email, &reply).ok());
  ASSERT_EQ(reply.accounts_size(), 1);
  EXPECT_EQ(reply.accounts(0).id(), a.id());
  EXPECT_TRUE(find_by_username("nobody-by-that-name").id().empty());

  // The User service sees the same account, without its hash: read its reply as the
  // Store's record to see that field 17 never went out.
  uv1::FindAccountRequest find;
  find.set_id(a.id());
  sv1::FindAccountResponse seen;
  // The User service's FindAccount reply is read with the Store's message type.
  ASSERT_TRUE(user("FindAccount", find, &seen).ok());
  EXPECT_EQ(seen.account().username(), standin_->demo_user);
  EXPECT_TRUE(seen.account().hashed_password().empty());
}

TEST_F(StandinTest, AnAccountSignedUpThroughTheUserServiceHasItsPasswordHashedInTheStore) {
  uv1::CreateAccountRequest req;
  req.mutable_account()->set_username("signed-up");
  req.mutable_account()->set_email("signed-up@example.com");
  // A password with a space in it must round-trip into the hash unchanged.
  req.set_password("correct horse");
  uv1::CreateAccountResponse reply;
  ASSERT_TRUE(user("CreateAccount", req, &reply).ok());
  ASSERT_FALSE(reply.account().id().empty());

  sv1::Account a = find_by_username("signed-up");
  EXPECT_EQ(a.id(), reply.account().id());
  EXPECT_TRUE(bcrypt_matches("correct horse", a.hashed_password()));

  // The hash would be of the bytes before the NUL alone (of "" here), and anyone could
  // sign in with those: such a password is refused and nothing is stored.
  for (const std::string& password : {std::string("\0S3cret-long-password", 21), std::string("pw-right\0junk", 13)}) {
    // Copied from the earlier request, then given a user name and email not yet taken, so a
    // refusal can come only from the password.
    uv1::CreateAccountRequest nul = req;
    nul.mutable_account()->set_username("nul-password");
    nul.mutable_account()->set_email("nul-password@example.com");
    nul.set_password(password);
    auto st = user("CreateAccount", nul, &reply);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
    // The refused sign-up leaves no account behind under that name.
    EXPECT_TRUE(find_by_username("nul-password").id().empty());
  }
}

TEST_F(StandinTest, SignInResolutionCanDeleteCreateAndLinkAccounts) {
  sv1::CreateAccountRequest create;
  create.mutable_account()->set_email("octo@example.com");
  create.mutable_account()->set_username("octo");
  sv1::CreateAccountResponse created;
  ASSERT_TRUE(store("CreateAccount", create, &created).ok());
  const std::string id = created.account().id();

  sv1::CreateLinkedAccountRequest link;
  link.mutable_linked_account()->set_identity_provider("GitHub");
  link.mutable_linked_account()->set_account_id(id);
  link.mutable_linked_account()->mutable_identity()->set_email("octo@example.com");
  sv1::CreateLinkedAccountResponse linked;
  ASSERT_TRUE(store("CreateLinkedAccount", link, &linked).ok());
  EXPECT_FALSE(linked.linked_account().id().empty());

  auto links = [&](const std::string& provider) {
    sv1::FindLinkedAccountsRequest req;
    req.mutable_filter()->set_identity_provider(provider);
    req.mutable_filter()->set_account_id(id);
    sv1::FindLinkedAccountsResponse reply;
    EXPECT_TRUE(store("FindLinkedAccounts", req, &reply).ok());
    return reply;
  };
  ASSERT_EQ(links("GitHub").linked_accounts_size(), 1);
  // The same account under another provider has no link.
  EXPECT_EQ(links("GitLab").linked_accounts_size(), 0);

  sv1::UpdateLinkedAccountRequest update;
  *update.mutable_linked_account() = links("GitHub").linked_accounts(0);
  update.mutable_linked_account()->mutable_identity()->set_user_name("Octo Cat");
  ASSERT_TRUE(store("UpdateLinkedAccount", update).ok());
  EXPECT_EQ(links("GitHub").linked_accounts(0).identity().user_name(), "Octo Cat");

  // Without hard_delete the record stays, marked deleted, and leaves the lists.
  sv1::DeleteAccountRequest del;
  del.set_id(id);
  ASSERT_TRUE(store("DeleteAccount", del).ok());
  sv1::FindAccountRequest find;
  find.set_id(id);
  sv1::FindAccountResponse found;
  ASSERT_TRUE(store("FindAccount", find, &found).ok());
  // The soft-deleted record can still be read by id and carries deleted_at.
  EXPECT_TRUE(found.account().has_deleted_at());
  EXPECT_TRUE(find_by_username("octo").id().empty());

  del.set_hard_delete(true);
  // With hard_delete set, a second delete of the same id succeeds, and afterwards even the lookup
  // by id is NOT_FOUND.
  ASSERT_TRUE(store("DeleteAccount", del).ok());
  EXPECT_EQ(store("FindAccount", find).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(StandinTest, IssuedTokensAreTakenAndActiveAccountsTracked) {
  sv1::CreateTokensRequest tokens;
  tokens.set_token("a.b.c");
  tokens.set_refresh_token("d.e.f");
  tokens.mutable_token_lifetime()->set_seconds(900);
  tokens.mutable_refresh_token_lifetime()->set_seconds(34560);
  grpc::Status created = store("CreateTokens", tokens);
  EXPECT_TRUE(created.ok()) << created.error_code() << ": " << created.error_message();

  sv1::TrackActiveAccountRequest track;
  // The demo account exists from the start, so tracking it must succeed.
  track.set_id(find_by_username(standin_->demo_user).id());
  grpc::Status tracked = store("TrackActiveAccount", track);
  EXPECT_TRUE(tracked.ok()) << tracked.error_code() << ": " << tracked.error_message();
}

TEST_F(StandinTest, TheDemoFileStreamsInChunksThatAddUpToItsFileInfo) {
  // Takes the id from the start line "demo file <id> ...". If no line matches, regex_replace
  // leaves the text unchanged, and the lookup below fails with that text as the id.
  std::string id = std::regex_replace(standin_->line("demo file"), std::regex(".*demo file (\\S+) .*"), "$1");
  uv1::FindFileInfoRequest info_req;
  info_req.set_id(id);
  uv1::FindFileInfoResponse info;
  ASSERT_TRUE(user("FindFileInfo", info_req, &info).ok()) << id;
  EXPECT_EQ(info.file_info().filename(), "demo.txt");

  uv1::StreamDownloadedFileRequest req;
  req.set_id(id);
  // Up to 1000 messages, so a file sent in many chunks is read whole.
  StreamResult r = stream(standin_->user_port, kUserPath + std::string("StreamDownloadedFile"), req, 1000);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  // More than one message shows that the file is really split into chunks.
  EXPECT_GT(r.messages.size(), 1u);
  std::string content;
  for (auto& m : r.messages) {
    uv1::StreamDownloadedFileResponse chunk;
    ASSERT_TRUE(chunk.ParseFromString(m));
    content += chunk.chunk();
  }
  EXPECT_EQ(content.size(), info.file_info().size());
  EXPECT_EQ(content.rfind("000001 ", 0), 0u);

  req.set_id("no-such-file");
  // An unknown file id fails the stream itself with NOT_FOUND.
  EXPECT_EQ(stream(standin_->user_port, kUserPath + std::string("StreamDownloadedFile"), req, 10).status.error_code(),
            grpc::StatusCode::NOT_FOUND);
}

TEST_F(StandinTest, MetricsStreamsTickAtTheirIntervalUntilCancelled) {
  // Finds each metrics method by name through reflection, so one loop can build five request types
  // that all have the fields id and interval.
  const pb::ServiceDescriptor* svc = pb::DescriptorPool::generated_pool()->FindServiceByName("tarvex.user.v1.User");
  for (const char* method : {"StreamAccountMetrics", "StreamTeamMetrics", "StreamDeviceMetrics", "StreamChassisMetrics",
                             "StreamFacilityMetrics"}) {
    const pb::MethodDescriptor* m = svc->FindMethodByName(method);
    ASSERT_NE(m, nullptr) << method;
    std::unique_ptr<pb::Message> req(pb::MessageFactory::generated_factory()->GetPrototype(m->input_type())->New());
    req->GetReflection()->SetString(req.get(), m->input_type()->FindFieldByName("id"), "x1");
    // interval is in seconds: 0.1 gives about 100 ms between messages.
    req->GetReflection()->SetFloat(req.get(), m->input_type()->FindFieldByName("interval"), 0.1f);
    StreamResult r = stream(standin_->user_port, kUserPath + std::string(method), *req, 3);
    // max 3 makes the reader cancel after the third message, so CANCELLED is the expected end.
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::CANCELLED) << method << ": " << r.status.error_message();
    ASSERT_EQ(r.messages.size(), 3u) << method;
    // Two pauses of 0.1 s between three messages.
    EXPECT_GE(r.took.count(), 190) << method;
    EXPECT_LT(r.took, scaled(std::chrono::seconds(3))) << method;
    std::unique_ptr<pb::Message> item(pb::MessageFactory::generated_factory()->GetPrototype(m->output_type())->New());
    ASSERT_TRUE(item->ParseFromString(r.messages.back()));
    const pb::Reflection* ir = item->GetReflection();
    // device_count and online_device_count are read by reflection, since the reply type differs
    // per method.
    uint64_t devices = ir->GetUInt64(*item, m->output_type()->FindFieldByName("device_count"));
    uint64_t online = ir->GetUInt64(*item, m->output_type()->FindFieldByName("online_device_count"));
    EXPECT_GT(devices, 0u) << method;
    EXPECT_LE(online, devices) << method;
  }

  // A careless interval of zero does not turn the stream into a flood.
  uv1::StreamDeviceMetricsRequest fast;
  fast.set_id("x1");
  StreamResult r = stream(standin_->user_port, kUserPath + std::string("StreamDeviceMetrics"), fast, 3);
  ASSERT_EQ(r.messages.size(), 3u);
  // With interval unset, three messages still take at least 90 ms over their two pauses.
  EXPECT_GE(r.took.count(), 90);
}

TEST_F(StandinTest, NoopAnswersOnBothServicesAndOtherCallsAreRefused) {
  EXPECT_TRUE(user("Noop", uv1::NoopRequest{}).ok());
  EXPECT_TRUE(store("Noop", sv1::NoopRequest{}).ok());
  // An unknown method on a known service is UNIMPLEMENTED.
  EXPECT_EQ(call(standin_->user_port, "/tarvex.user.v1.User/NoSuchMethod", uv1::NoopRequest{}, nullptr).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  // Each service answers on its own port only.
  EXPECT_EQ(call(standin_->user_port, "/tarvex.store.v1.Store/Noop", sv1::NoopRequest{}, nullptr).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

TEST(StandinStart, APasswordMadeUpAtStartIsPrintedOnceAndIsTheDemoAccountsPassword) {
  Standin s({}, false);
  std::smatch m;
  std::string out = s.process->out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("password (\\S+) \\(made up for this run\\)"))) << out;
  std::string password = m[1];
  EXPECT_GE(password.size(), 16u);
  // Equal first and last positions mean the password appears exactly once in stdout.
  EXPECT_EQ(out.find(password), out.rfind(password));

  sv1::FindAccountsRequest req;
  req.mutable_filter()->set_username(s.demo_user);
  sv1::FindAccountsResponse reply;
  ASSERT_TRUE(call(s.store_port, kStorePath + std::string("FindAccounts"), req, &reply).ok());
  ASSERT_EQ(reply.accounts_size(), 1);
  EXPECT_TRUE(bcrypt_matches(password, reply.accounts(0).hashed_password()));

  // A second start makes up another.
  Standin t({}, false);
  EXPECT_EQ(t.process->out().find(password), std::string::npos);
}

// What the bench lists: as many devices as teams, each with two nested interfaces, all of
// one printed device type; and the demo endpoint, which no call can create.
TEST(StandinStart, SeededDevicesAndTheDemoEndpointAreServed) {
  Standin s({"--seed", "3"});
  std::smatch m;
  const std::string out = s.process->out();
  // Captures the id of the seeded device type from the start line.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("seeded 3 devices of device type (\\S+)"))) << out;
  uv1::FindDevicesRequest req;
  req.mutable_filter()->set_device_type(m[1]);
  uv1::FindDevicesResponse reply;
  ASSERT_TRUE(call(s.user_port, kUserPath + std::string("FindDevices"), req, &reply).ok());
  ASSERT_EQ(reply.devices_size(), 3);
  // The seeded devices get different names.
  EXPECT_NE(reply.devices(0).name(), reply.devices(1).name());
  for (const auto& d : reply.devices()) {
    EXPECT_EQ(d.redfish_ethernet_interfaces_size(), 2);
    EXPECT_EQ(d.ipv4_addr_by_interface_size(), 2);
    std::string json;
    // The test expects write to return false for each seeded device.
    EXPECT_FALSE(json::write(json, d));  // the gateway can answer with it
  }

  uv1::FindEndpointRequest find;
  find.set_id("demo-endpoint");
  uv1::FindEndpointResponse endpoint;
  ASSERT_TRUE(call(s.user_port, kUserPath + std::string("FindEndpoint"), find, &endpoint).ok());
  EXPECT_EQ(endpoint.endpoint().tcp().port(), 22u);
  // The demo endpoint names the account that created it.
  EXPECT_FALSE(endpoint.endpoint().created_by_account_id().empty());
}

}  // namespace
}  // namespace tarvex::testing
