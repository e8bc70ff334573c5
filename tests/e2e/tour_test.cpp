// The README's tour, run against the real gateway in front of the stand-in: each step is
// one test on one shared stack; further steps slot in as further tests on the fixture's
// helpers (signed-in requests) and the stack's (a text member of an answer).
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "json/primitives.hpp"
#include "stack.hpp"

namespace tarvex::testing {
namespace {

class Tour : public ::testing::Test {
 protected:
  // Runs once before the first Tour test, so every test in the suite shares this one stack. A
  // record that one test creates stays visible to later tests unless that test deletes it.
  static void SetUpTestSuite() { stack_ = new Stack(); }
  // Runs once after the last Tour test. Nulling the pointer means a repeated run of the suite
  // starts from a new Stack rather than a deleted one.
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }
  // Raw pointer owned by the suite hooks above; it is defined as null after the class and is only
  // valid between the two hooks.
  static Stack* stack_;

  // Sends no authorization header. Tests use it for the routes they expect to answer without
  // credentials (health, info, the catalogues, files).
  static HttpResponse get(const std::string& target) { return stack_->request("GET", target); }

  // The demo account's access token, signed in for once.
  static const std::string& token() {
    // Function-local static, so the cached token outlives each test. While it is empty, every call
    // signs in again.
    static std::string t;
    if (t.empty()) {
      HttpResponse r = sign_in(stack_->standin.demo_user, stack_->standin.demo_password);
      // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
      // returning void, and this one returns a reference.
      EXPECT_EQ(r.status, 200) << r.body;
      t = text_of(r.body, "token");
    }
    return t;
  }
  static HttpResponse sign_in(const std::string& user, const std::string& password) {
    return testing::sign_in(stack_->port, user, password);
  }
  static HttpResponse with_token(const std::string& method, const std::string& target, const std::string& body = "") {
    // Every call carries the cached bearer token. The content-type header is added only for a
    // non-empty body, so GET and DELETE go out with no body headers at all.
    std::vector<std::pair<std::string, std::string>> headers{{"authorization", "Bearer " + token()}};
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    return stack_->request(method, target, headers, body);
  }
  // Creates one record of the collection at `path` (envelope key `key`), finds it in the
  // list that `query(id)` asks for, renames it, reads it and deletes it.
  static void create_list_update_delete(const std::string& path, const std::string& key, const std::string& fields,
                                        const std::function<std::string(const std::string&)>& query) {
    // Wraps the fields in the envelope. For example, key "tag" and fields "name":"tour
    // tag","htmlColor":"#00ff00" give {"tag":{"name":"tour tag","htmlColor":"#00ff00"}}.
    HttpResponse created = with_token("POST", path, "{\"" + key + "\":{" + fields + "}}");
    ASSERT_EQ(created.status, 200) << path << ": " << created.body;
    // The answer must come back under the same envelope key. A failed ASSERT here returns from
    // this helper only, and the calling test goes on.
    ASSERT_TRUE(created.body.starts_with("{\"" + key + "\":{")) << created.body;
    std::string id = text_of(created.body, "id");
    ASSERT_FALSE(id.empty()) << created.body;
    EXPECT_FALSE(text_of(created.body, "createdAt").empty()) << created.body;

    // The query callback gets the new id so collections filtered by id can name it; callbacks for
    // other collections ignore it. Only the quoted id is searched for, so other records in the
    // list do not matter.
    HttpResponse listed = with_token("GET", path + query(id));
    EXPECT_EQ(listed.status, 200) << path + query(id);
    EXPECT_NE(listed.body.find("\"" + id + "\""), std::string::npos) << listed.body;

    // The update goes to the collection path as a JSON array of partial records, matched by id.
    // Only the name is sent, and the next lines require the stored createdAt to come back
    // unchanged.
    HttpResponse updated = with_token("PUT", path, "[{\"id\":\"" + id + "\",\"name\":\"renamed\"}]");
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(text_of(updated.body, "name"), "renamed");
    EXPECT_EQ(text_of(updated.body, "createdAt"), text_of(created.body, "createdAt"));
    HttpResponse read = with_token("GET", path + "/" + id);
    EXPECT_EQ(read.status, 200);
    // A read by id must return exactly the bytes of the PUT answer, envelope and field order
    // included.
    EXPECT_EQ(read.body, updated.body);

    // After the delete, the record is gone both by id (404) and from the same list query that
    // found it before.
    EXPECT_EQ(with_token("DELETE", path + "/" + id).status, 204);
    EXPECT_EQ(with_token("GET", path + "/" + id).status, 404);
    EXPECT_EQ(with_token("GET", path + query(id)).body.find("\"" + id + "\""), std::string::npos);
  }
};
// Null until SetUpTestSuite runs.
Stack* Tour::stack_ = nullptr;

// Health answers 200 with no body and no content-type header at all.
TEST_F(Tour, HealthAnswers200WithAnEmptyBody) {
  HttpResponse r = get("/v1/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.has("content-type"));
}

TEST_F(Tour, InfoNamesNoIdentityProvidersWhenNoneAreConfigured) {
  HttpResponse r = get("/v1/info");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Compared as exact text, so the key order and the literal nulls are part of what is checked.
  EXPECT_EQ(r.body, R"({"githubClientId":null,"gitlabClientId":null})");
}

TEST_F(Tour, SignInWithTheDemoAccountGivesATokenPairAndAWrongPasswordDoesNot) {
  HttpResponse r = sign_in(stack_->standin.demo_user, stack_->standin.demo_password);
  ASSERT_EQ(r.status, 200) << r.body;
  // Only the length of the access token is checked, not its form.
  EXPECT_GT(text_of(r.body, "token").size(), 20u) << r.body;
  std::string refresh = text_of(r.body, "refresh_token");
  EXPECT_FALSE(refresh.empty());

  HttpResponse wrong = sign_in(stack_->standin.demo_user, stack_->standin.demo_password + "x");
  // A wrong password is a 400 with this fixed error body, not a 401.
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, R"({"error":"server_error","error_description":"Login failed"})");

  // The refresh goes out without an authorization header and with an empty "token" member. Only
  // the refresh token from the sign-in above is given, and a new one must come back.
  HttpResponse renewed = stack_->request("POST", "/v1/tokenRefresh", {{"content-type", "application/json"}},
                                         R"({"token":"","refresh_token":")" + refresh + R"("})");
  EXPECT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_FALSE(text_of(renewed.body, "refresh_token").empty());
}

TEST_F(Tour, ATeamIsCreatedListedReadAndDeleted) {
  HttpResponse created = with_token("POST", "/v1/teams", R"({"team":{"name":"tour team"}})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = text_of(created.body, "id");
  ASSERT_FALSE(id.empty()) << created.body;
  EXPECT_EQ(text_of(created.body, "name"), "tour team");
  EXPECT_FALSE(text_of(created.body, "createdAt").empty());

  HttpResponse listed = with_token("GET", "/v1/teams");
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("\"" + id + "\""), std::string::npos) << listed.body;

  HttpResponse read = with_token("GET", "/v1/teams/" + id);
  EXPECT_EQ(read.status, 200);
  // Reading by id must give the create answer byte for byte.
  EXPECT_EQ(read.body, created.body);

  EXPECT_EQ(with_token("DELETE", "/v1/teams/" + id).status, 204);
  HttpResponse gone = with_token("GET", "/v1/teams/" + id);
  EXPECT_EQ(gone.status, 404);
  // The not-found answer names the id that was asked for.
  EXPECT_NE(gone.body.find(id), std::string::npos) << gone.body;
}

TEST_F(Tour, CredentialsTheUserServiceDoesNotTakeAreRefused) {
  // A bearer value that is no token, and a fixed Basic credential, must both be refused with 401
  // rather than passed on.
  for (const char* auth : {"Bearer not-a-token", "Basic ZGVtbzp3cm9uZw=="}) {
    HttpResponse r = stack_->request("GET", "/v1/teams", {{"authorization", auth}});
    EXPECT_EQ(r.status, 401) << auth << ": " << r.body;
  }
  std::string quoted;  // the JSON writer's form: base64 in quotes
  json::write_base64(quoted, stack_->standin.demo_user + ":" + stack_->standin.demo_password);
  // write_base64 writes a quoted JSON string, so substr(1, size - 2) drops the first and last
  // characters. A quoted value of n + 2 characters leaves the n base64 characters.
  std::string basic = "Basic " + quoted.substr(1, quoted.size() - 2);
  // The demo account's own name and password, sent as Basic, must be let through.
  EXPECT_EQ(stack_->request("GET", "/v1/teams", {{"authorization", basic}}).status, 200);
}

TEST_F(Tour, ATeamWithoutNameIsRefusedWithTheValidationErrors) {
  HttpResponse r = with_token("POST", "/v1/teams", R"({"team":{"name":""}})");
  EXPECT_EQ(r.status, 422);
  // The status is compared as the text that text_of returns, hence "422" and not a number.
  EXPECT_EQ(text_of(r.body, "status"), "422");
  EXPECT_EQ(text_of(r.body, "code"), "name_empty");
  // The refused team must not have been stored: no empty name appears anywhere in the list.
  EXPECT_EQ(with_token("GET", "/v1/teams").body.find("\"name\":\"\""), std::string::npos);
}

TEST_F(Tour, TheDemoFileDownloadsAsTheStandinStreamsIt) {
  std::vector<std::string> pieces = standin_file(stack_->standin.user_port, "demo-file");
  ASSERT_GT(pieces.size(), 1u);
  std::string content;
  for (auto& p : pieces) content += p;

  HttpResponse info = get("/v1/fileInfos/demo-file");
  ASSERT_EQ(info.status, 200) << info.body;
  // The size must equal the byte count of the joined pieces. createdAt is copied from the answer
  // itself, so the comparison fixes every other field and the key order exactly.
  EXPECT_EQ(info.body, R"({"file_info":{"id":"demo-file","size":)" + std::to_string(content.size()) +
                           R"(,"filename":"demo.txt","createdAt":")" + text_of(info.body, "createdAt") + "\"}}");

  HttpResponse r = get("/v1/files/demo-file");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=demo.txt");
  // The download is passed on chunked, with no content-length, rather than buffered whole.
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_FALSE(r.has("content-length"));
  EXPECT_EQ(r.body.size(), content.size());
  // EXPECT_TRUE on == prints only the message on failure, not both file bodies.
  EXPECT_TRUE(r.body == content) << "the downloaded bytes differ from the stored file";

  EXPECT_EQ(get("/v1/files/no-such-file").status, 404);
}

TEST_F(Tour, ADeviceTypeAndADeviceAreCreatedReadListedByTypeAndDeleted) {
  HttpResponse type = with_token("POST", "/v1/deviceTypes", R"({"deviceType":{"manufacturer":"Acme","model":"Tour-1"}})");
  ASSERT_EQ(type.status, 200) << type.body;
  const std::string type_id = text_of(type.body, "id");
  ASSERT_FALSE(type_id.empty()) << type.body;
  // The catalogue is read without credentials.
  EXPECT_EQ(get("/v1/deviceTypes/" + type_id).body, type.body);

  const std::string interface =
      R"({"macAddress":"02:00:00:00:00:01","mtuSize":1500,"speedMbps":"1000","ethernetInterfaceType":"Virtual",)"
      R"("ipv4Addresses":[{"address":"10.0.0.9"}],"vlan":{"vlanId":7}})";
  // The device refers to the type just made and carries one interface with nested lists and a
  // nested vlan message.
  HttpResponse created = with_token("POST", "/v1/devices",
                                    R"({"device":{"name":"tour-node","deviceTypeId":")" + type_id +
                                        R"(","macAddrByInterface":{"eth0":"02:00:00:00:00:01"},"redfishEthernetInterfaces":[)" +
                                        interface + "]}}");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = text_of(created.body, "id");
  ASSERT_FALSE(id.empty()) << created.body;
  HttpResponse read = with_token("GET", "/v1/devices/" + id);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, created.body);
  // Each fragment must appear verbatim. mtuSize comes back as a number and speedMbps as a string,
  // just as they were sent.
  for (const char* part : {R"("redfishEthernetInterfaces":[{)", R"("ethernetInterfaceType":"Virtual")",
                           R"("ipv4Addresses":[{"address":"10.0.0.9"}])", R"("mtuSize":1500)", R"("speedMbps":"1000")",
                           R"("vlan":{"vlanId":7}})", R"("macAddrByInterface":{"eth0":"02:00:00:00:00:01"})"})
    EXPECT_NE(read.body.find(part), std::string::npos) << part << " in " << read.body;

  // Listed by its type, it is the one device there.
  const std::string record = created.body.substr(10, created.body.size() - 11);  // inside {"device":...}
  // created.body.substr(10, size - 11) strips the 10 characters of {"device": and the final }. The
  // list filtered by this fresh type must then be exactly that one record.
  EXPECT_EQ(with_token("GET", "/v1/devices?filter[deviceType]=" + type_id).body, "{\"devices\":[" + record + "]}");
  // An unknown type gives an empty list, not an error.
  EXPECT_EQ(with_token("GET", "/v1/devices?filter[deviceType]=no-such-type").body, R"({"devices":[]})");

  // The device is deleted before its type. Afterwards neither can be read: the type with no token,
  // the device with one.
  EXPECT_EQ(with_token("DELETE", "/v1/devices/" + id).status, 204);
  EXPECT_EQ(with_token("DELETE", "/v1/deviceTypes/" + type_id).status, 204);
  EXPECT_EQ(with_token("GET", "/v1/devices/" + id).status, 404);
  EXPECT_EQ(get("/v1/deviceTypes/" + type_id).status, 404);
}

TEST_F(Tour, AHatOfAHatTypeIsFittedListedAndRemoved) {
  HttpResponse type = with_token("POST", "/v1/hatTypes", R"({"hatType":{"model":"Sense","capabilities":{}}})");
  ASSERT_EQ(type.status, 200) << type.body;
  const std::string type_id = text_of(type.body, "id");
  // Empty capabilities must come back as an empty object, not be left out.
  EXPECT_NE(type.body.find(R"("capabilities":{})"), std::string::npos) << type.body;
  // substr(11, size - 12) strips {"hatType": (11 characters) and the final }. The bare record must
  // appear in the open list of hat types.
  EXPECT_NE(get("/v1/hatTypes").body.find(type.body.substr(11, type.body.size() - 12)), std::string::npos);

  // The hat names a device id ("d1") that this test never creates.
  HttpResponse hat = with_token("POST", "/v1/hats", R"({"hat":{"deviceId":"d1","hatTypeId":")" + type_id + R"("}})");
  ASSERT_EQ(hat.status, 200) << hat.body;
  const std::string id = text_of(hat.body, "id");
  EXPECT_EQ(with_token("GET", "/v1/hats/" + id).body, hat.body);
  // The hat must appear even though its id is not "other", so the hats list does not narrow by
  // filter[id].
  EXPECT_NE(with_token("GET", "/v1/hats?filter[id]=other").body.find(id), std::string::npos);  // no filter
  EXPECT_EQ(with_token("DELETE", "/v1/hats/" + id).status, 204);
  EXPECT_EQ(with_token("GET", "/v1/hats/" + id).status, 404);
  // The hat is removed before its type.
  EXPECT_EQ(with_token("DELETE", "/v1/hatTypes/" + type_id).status, 204);
}

TEST_F(Tour, TheDemoEndpointIsListedAndRead) {
  HttpResponse one = with_token("GET", "/v1/endpoints/demo-endpoint");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_NE(one.body.find(R"("supportedProtocolSchemes":["ssh"])"), std::string::npos) << one.body;
  // The demo endpoint's answer must end with its tcp port 22 closing the nested record and the
  // envelope.
  EXPECT_TRUE(one.body.ends_with(R"("tcp":{"port":22}}})")) << one.body;
  // substr(12, size - 13) strips {"endpoint": (12 characters) and the final }.
  const std::string record = one.body.substr(12, one.body.size() - 13);  // inside {"endpoint":...}
  // Filtering by the name "ssh" must give exactly the demo endpoint and nothing else.
  EXPECT_EQ(with_token("GET", "/v1/endpoints?filter[name]=ssh").body, "{\"endpoints\":[" + record + "]}");
  // Unlike the device and chassis type catalogues, the endpoints list needs credentials.
  EXPECT_EQ(get("/v1/endpoints").status, 401);
}

TEST_F(Tour, ALambdaIsMadeOnATriggerTypeListedByAFlagReadAndDeleted) {
  // Trigger types come with the platform; the flags pick where they run.
  HttpResponse at_devices = with_token("GET", "/v1/lambdaTriggerTypes?filter[runsAtDevices]=true");
  ASSERT_EQ(at_devices.status, 200) << at_devices.body;
  EXPECT_TRUE(at_devices.body.starts_with(R"({"lambda_trigger_types":[)")) << at_devices.body;
  EXPECT_NE(at_devices.body.find(R"("name":"device-boot")"), std::string::npos) << at_devices.body;
  // Asking for runsAtDevices=true must leave out every type marked false.
  EXPECT_EQ(at_devices.body.find(R"("runsAtDevices":false)"), std::string::npos) << at_devices.body;
  // The lambda is made on whichever trigger type id text_of finds in that filtered list.
  std::string trigger = text_of(at_devices.body, "id");
  ASSERT_FALSE(trigger.empty());
  // The value "no" for runsAtControlPlane must act as false: no type marked true may remain, while
  // device-boot stays.
  HttpResponse devices_only = with_token("GET", "/v1/lambdaTriggerTypes?filter[runsAtDevices]=true&filter[runsAtControlPlane]=no");
  EXPECT_NE(devices_only.body.find(R"("name":"device-boot")"), std::string::npos) << devices_only.body;
  EXPECT_EQ(devices_only.body.find(R"("runsAtControlPlane":true)"), std::string::npos) << devices_only.body;

  HttpResponse lambda = with_token("POST", "/v1/lambdas",
                                   R"({"lambda":{"name":"tour lambda","triggerTypeId":")" + trigger +
                                       R"(","script":"return 1","scriptContentType":"text/x-lua","runAt":{"allDevices":true}}})");
  ASSERT_EQ(lambda.status, 200) << lambda.body;
  std::string id = text_of(lambda.body, "id");
  ASSERT_FALSE(id.empty());
  // The stored runAt gains an empty tagIds list ahead of the allDevices flag that was sent.
  EXPECT_NE(lambda.body.find(R"("runAt":{"tagIds":[],"allDevices":true})"), std::string::npos) << lambda.body;
  HttpResponse by_trigger = with_token("GET", "/v1/lambdas?filter[triggerType]=" + trigger);
  EXPECT_NE(by_trigger.body.find(id), std::string::npos) << by_trigger.body;
  EXPECT_EQ(with_token("GET", "/v1/lambdas/" + id).body, lambda.body);

  EXPECT_EQ(with_token("DELETE", "/v1/lambdas/" + id).status, 204);
  EXPECT_EQ(with_token("GET", "/v1/lambdas/" + id).status, 404);
}

TEST_F(Tour, ADataSourceIsCreatedListedByNameUpdatedAndDeleted) {
  // The name filter carries its space encoded as %20 and must still find "tour metrics".
  create_list_update_delete("/v1/dataSources", "dataSource",
                            R"("type":"DST_Prometheus","name":"tour metrics","url":"http://127.0.0.1:9090")",
                            [](const std::string&) { return std::string("?filter[name]=tour%20metrics"); });
}

TEST_F(Tour, AChassisInAFacilityIsListedByItAndEverythingIsDeleted) {
  HttpResponse facility = with_token("POST", "/v1/facilities", R"({"facility":{"name":"tour hall"}})");
  ASSERT_EQ(facility.status, 200) << facility.body;
  std::string facility_id = text_of(facility.body, "id");
  ASSERT_FALSE(facility_id.empty()) << facility.body;

  HttpResponse chassis = with_token("POST", "/v1/chasses",
                                    R"({"chassis":{"name":"rack 1","type":"Rack","facilityId":")" + facility_id + R"("}})");
  // The chassis points at the facility just made.
  ASSERT_EQ(chassis.status, 200) << chassis.body;
  std::string chassis_id = text_of(chassis.body, "id");
  EXPECT_NE(chassis.body.find(R"("type":"Rack")"), std::string::npos) << chassis.body;
  // Another chassis elsewhere, which the facility's list must leave out.
  HttpResponse other = with_token("POST", "/v1/chasses", R"({"chassis":{"name":"loose"}})");
  ASSERT_EQ(other.status, 200) << other.body;

  HttpResponse listed = with_token("GET", "/v1/chasses?filter[facility]=" + facility_id);
  EXPECT_EQ(listed.status, 200);
  // substr(11, size - 12) strips {"chassis": and the final }. The facility's list must be that one
  // chassis, with the loose one left out.
  EXPECT_EQ(listed.body, R"({"chasses":[)" + chassis.body.substr(11, chassis.body.size() - 12) + "]}");
  EXPECT_EQ(with_token("GET", "/v1/chasses/" + chassis_id).body, chassis.body);

  // Chassis types are read without credentials.
  HttpResponse type = with_token("POST", "/v1/chassisTypes", R"({"chassisType":{"type":"Rack","model":"tour 42U"}})");
  ASSERT_EQ(type.status, 200) << type.body;
  std::string type_id = text_of(type.body, "id");
  EXPECT_EQ(get("/v1/chassisTypes/" + type_id).body, type.body);
  // Filtering the open chassis type list by this id must find the model.
  EXPECT_NE(get("/v1/chassisTypes?filter[ids]=" + type_id).body.find("\"tour 42U\""), std::string::npos);

  // The chassis are deleted before the facility they sit in. Each path must answer 204 to DELETE
  // and then 404 to GET.
  for (const std::string& gone : {"/v1/chasses/" + chassis_id, "/v1/chasses/" + text_of(other.body, "id"),
                                  "/v1/facilities/" + facility_id, "/v1/chassisTypes/" + type_id}) {
    EXPECT_EQ(with_token("DELETE", gone).status, 204) << gone;
    EXPECT_EQ(with_token("GET", gone).status, 404) << gone;
  }
  // Once the facility is gone, filtering by its id gives an empty list, not an error.
  EXPECT_EQ(with_token("GET", "/v1/chasses?filter[facility]=" + facility_id).body, R"({"chasses":[]})");
}

TEST_F(Tour, AnApplicationIsCreatedListedUpdatedAndDeleted) {
  // The record must still be found under a name filter that does not match it, so the applications
  // list does not narrow by filter[name].
  create_list_update_delete("/v1/applications", "application", R"("name":"tour app","runAtDeviceId":"d-1")",
                            [](const std::string&) { return std::string("?filter[name]=ignored"); });
}

TEST_F(Tour, ATemplateIsCreatedListedByItsCreatorUpdatedAndDeleted) {
  create_list_update_delete("/v1/templates", "template",
                            R"("name":"tour template","contents":"a\nb","createdByUserId":"tour-maker")",
                            [](const std::string&) { return std::string("?createdBy=tour-maker"); });
  // A creator with no templates gives an empty list.
  EXPECT_EQ(with_token("GET", "/v1/templates?createdBy=nobody").body, R"({"templates":[]})");
}

TEST_F(Tour, ATagIsCreatedListedByIdUpdatedAndDeleted) {
  HttpResponse other = with_token("POST", "/v1/tags", R"({"tag":{"name":"other","htmlColor":"#ff0000"}})");
  ASSERT_EQ(other.status, 200) << other.body;
  // A second tag made first so the id filter has a record to leave out. The later check strips
  // {"tag": (7 characters) and the final } from its create answer.
  const std::string other_id = text_of(other.body, "id");
  create_list_update_delete("/v1/tags", "tag", R"("name":"tour tag","htmlColor":"#00ff00")",
                            [](const std::string& id) { return "?filter[ids]=" + id + ",,unknown"; });
  // The list holds only the ids asked for.
  EXPECT_EQ(with_token("GET", "/v1/tags?filter[ids]=" + other_id).body,
            "{\"tags\":[" + other.body.substr(7, other.body.size() - 8) + "]}");
  // The helper does not remove this tag, so it is deleted here.
  EXPECT_EQ(with_token("DELETE", "/v1/tags/" + other_id).status, 204);
}

TEST_F(Tour, AServiceWithAPlanIsProvisionedAndCheckedOut) {
  HttpResponse service = with_token("POST", "/v1/services", R"({"service":{"name":"tour-db","tags":["tour","db"]}})");
  ASSERT_EQ(service.status, 200) << service.body;
  std::string service_id = text_of(service.body, "id");
  // A service is found by any one of its tags; an unknown tag gives an empty list.
  EXPECT_NE(with_token("GET", "/v1/services?filter[tag]=db").body.find(service_id), std::string::npos);
  EXPECT_EQ(with_token("GET", "/v1/services?filter[tag]=none").body, R"({"services":[]})");
  EXPECT_EQ(get("/v1/services/" + service_id).body, service.body);  // open to everyone

  HttpResponse plan = with_token("POST", "/v1/plans",
                                 R"({"plan":{"name":"small","serviceId":")" + service_id +
                                     R"(","visible":true,"metadataJson":"{\"cpus\":2}"}})");
  ASSERT_EQ(plan.status, 200) << plan.body;
  std::string plan_id = text_of(plan.body, "id");
  EXPECT_NE(plan.body.find(R"("metadataJson":"{\"cpus\":2}")"), std::string::npos) << plan.body;
  // The plan is visible, so filter[visible]=false with the same service must give an empty list.
  EXPECT_NE(with_token("GET", "/v1/plans?filter[service]=" + service_id + "&filter[visible]=true").body.find(plan_id),
            std::string::npos);
  EXPECT_EQ(with_token("GET", "/v1/plans?filter[service]=" + service_id + "&filter[visible]=false").body,
            R"({"plans":[]})");
  EXPECT_EQ(get("/v1/plans/" + plan_id).body, plan.body);

  const std::string instance =
      R"({"service_instance":{"serviceId":")" + service_id + R"(","planId":")" + plan_id + R"("}})";
  // The same body sent with x-tarvex-validate-only: true is only checked. It answers 204 with an
  // empty body, and no instance with this plan appears in the list.
  HttpResponse checked = stack_->request(
      "POST", "/v1/serviceInstances",
      {{"authorization", "Bearer " + token()}, {"content-type", "application/json"}, {"x-tarvex-validate-only", "true"}},
      instance);
  EXPECT_EQ(checked.status, 204) << checked.body;
  EXPECT_EQ(checked.body, "");
  EXPECT_EQ(with_token("GET", "/v1/serviceInstances").body.find(plan_id), std::string::npos) << "nothing was created";

  HttpResponse created = with_token("POST", "/v1/serviceInstances", instance);
  ASSERT_EQ(created.status, 200) << created.body;
  std::string instance_id = text_of(created.body, "id");
  EXPECT_NE(with_token("GET", "/v1/serviceInstances").body.find(instance_id), std::string::npos);
  // A change is checked as one: without its id it is refused.
  HttpResponse no_id = with_token("PUT", "/v1/serviceInstances", instance);
  EXPECT_EQ(no_id.status, 422) << no_id.body;
  EXPECT_EQ(text_of(no_id.body, "code"), "id_missing");

  // Read with no token. The answer names the instance and a successUrl starting with "http", and
  // an unknown id gives 404.
  HttpResponse done = get("/v1/actionPostProvisionServiceInstances/" + instance_id);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(text_of(done.body, "serviceInstanceId"), instance_id);
  EXPECT_TRUE(text_of(done.body, "successUrl").starts_with("http")) << done.body;
  EXPECT_EQ(get("/v1/actionPostProvisionServiceInstances/unknown").status, 404);

  // Deleted in reverse order of making: instance, plan, then service. Afterwards the service can
  // no longer be read openly.
  EXPECT_EQ(with_token("DELETE", "/v1/serviceInstances/" + instance_id).status, 204);
  EXPECT_EQ(with_token("DELETE", "/v1/plans/" + plan_id).status, 204);
  EXPECT_EQ(with_token("DELETE", "/v1/services/" + service_id).status, 204);
  EXPECT_EQ(get("/v1/services/" + service_id).status, 404);
}

TEST(TourStart, HealthFollowsTheUserService) {
  Stack s;
  EXPECT_EQ(s.request("GET", "/v1/health").status, 200);
  s.standin.process->signal(SIGINT);
  ASSERT_EQ(s.standin.process->wait_exit(), 0);
  // A User service that is gone is the gateway's 503, not a hang.
  HttpResponse r = s.request("GET", "/v1/health");
  EXPECT_EQ(r.status, 503) << r.body;
}

TEST_F(Tour, ATeamsMetricsStreamDeliversLiveItemsOverAWebSocket) {
  HttpResponse created = with_token("POST", "/v1/teams", R"({"team":{"name":"metrics tour"}})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = text_of(created.body, "id");
  // The session is opened on the gateway's port, at the team's metricsStream path, with the cached
  // token.
  expect_metrics_session(stack_->port, "/v1/teams/" + id + "/metricsStream", token());
  // The team is deleted only after the session check returns.
  EXPECT_EQ(with_token("DELETE", "/v1/teams/" + id).status, 204);
}

TEST_F(Tour, ADevicesMetricsTextIsPrometheusText) {
  HttpResponse r = with_token("GET", "/v1/devices/dev-1/metrics");
  EXPECT_EQ(r.status, 200);
  // The metrics text comes back with no content-type header at all.
  EXPECT_FALSE(r.has("content-type"));
  // Each sample is a Prometheus text line: a metric name, its labels in braces, a space, the value
  // and a newline.
  EXPECT_NE(r.body.find("device_up{device=\"dev-1\"} 1\n"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace tarvex::testing
