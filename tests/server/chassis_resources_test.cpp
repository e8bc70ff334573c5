// Facilities, chasses and chassis types through the binary.
#include <gtest/gtest.h>

#include "support/gateway.hpp"
#include "support/resource_checks.hpp"
#include "tarvex/user/v1/chassis_rpc.pb.h"
#include "tarvex/user/v1/facilities_rpc.pb.h"

namespace tarvex::testing {
namespace {

namespace uv1 = tarvex::user::v1;

// A list element that does not decode: a device whose text `id` comes as a varint.
const std::string kBadDevice("\x08\x01", 2);

// Field `number` holding the message bytes `inner` (under 128 bytes), for replies the generated
// types cannot make.
std::string field(int number, const std::string& inner) {
  // Builds the tag byte as number << 3 | 2 and a single length byte, so the inner bytes must stay
  // under 128. For example, field(2, "") gives the two bytes 0x12 0x00: field 2 present but empty.
  return std::string(1, static_cast<char>(number << 3 | 2)) + static_cast<char>(inner.size()) + inner;
}

// Shares the fixture that starts the gateway, so every test here reads gw, user_calls() and the
// log helpers from it.
class Chassis : public GatewaySuite {};

// Checks, for each chassis, facility and chassis type route, which service methods each
// Authorization header form reaches and what the gateway answers when it reaches none.
TEST_F(Chassis, CredentialMatrix) {
  // Each single-record method answers every call with an empty record, so reads and writes have a
  // record to return whatever credentials are tried.
  for (const char* m : {"FindChassis", "CreateChassis", "UpdateChassis", "FindFacility", "CreateFacility",
                        "UpdateFacility", "FindChassisType", "CreateChassisType", "UpdateChassisType"})
    gw->user.always(m, Reply::bytes(kEmptyRecordReply));
  // Each row gives the method, target, body and the service calls expected in order; writes call
  // Validate first. The trailing true marks only the two chassis type reads, the routes that
  // EntryLinesNameTheirModule shows reach the service without credentials.
  expect_credentials(
      *gw,
      {
          {"DELETE", "/v1/chasses/c1", "", {"DeleteChassis"}},
          {"GET", "/v1/chasses", "", {"FindChasses"}},
          {"GET", "/v1/chasses/c1", "", {"FindChassis"}},
          {"POST", "/v1/chasses", R"({"chassis":{}})", {"ValidateChassis", "CreateChassis"}},
          {"PUT", "/v1/chasses", R"({"chassis":{}})", {"ValidateChassis", "UpdateChassis"}},
          {"DELETE", "/v1/facilities/f1", "", {"DeleteFacility"}},
          {"GET", "/v1/facilities", "", {"FindFacilities"}},
          {"GET", "/v1/facilities/f1", "", {"FindFacility"}},
          {"POST", "/v1/facilities", R"({"facility":{}})", {"ValidateFacility", "CreateFacility"}},
          {"PUT", "/v1/facilities", R"({"facility":{}})", {"ValidateFacility", "UpdateFacility"}},
          {"DELETE", "/v1/chassisTypes/t1", "", {"DeleteChassisType"}},
          {"GET", "/v1/chassisTypes", "", {"FindChassisTypes"}, true},
          {"GET", "/v1/chassisTypes/t1", "", {"FindChassisType"}, true},
          {"POST", "/v1/chassisTypes", R"({"chassisType":{}})", {"ValidateChassisType", "CreateChassisType"}},
          {"PUT", "/v1/chassisTypes", R"({"chassisType":{}})", {"ValidateChassisType", "UpdateChassisType"}},
      },
      {
          {std::nullopt, 401, "Authorization is required"},
          {"Bearer a.b"},
          {"Basic dTpw"},
          {"Bearer", 500, "A bearer token or basic token is required"},
          {"Token x", 500, "A bearer token or basic token is required"},
      });
}

// Checks that each handler's trace line names its own module and shows the path id already
// percent-decoded, even when the request goes no further.
TEST_F(Chassis, EntryLinesNameTheirModule) {
  // Taken before the requests so that log_since only sees lines from this test.
  size_t mark = log_mark();
  gw->request("GET", "/v1/chassisTypes/t%201");
  gw->request("DELETE", "/v1/facilities/f1");
  // The last request is awaited by its trace line below; once that line is out, the two earlier
  // lines can be searched for.
  gw->request("POST", "/v1/chasses", {kJson}, R"({"chassis":{}})");
  ASSERT_TRUE(gw->process->wait_for("TRACE tarvex_rest_server_new::v1::chasses] post()", std::chrono::seconds(5)));
  auto lines = log_since(mark);
  auto has = [&](const std::string& s) {
    for (auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("TRACE tarvex_rest_server_new::v1::chassis_types] get_single(t 1)"));
  EXPECT_TRUE(has("TRACE tarvex_rest_server_new::v1::facilities] delete(f1)"));
  // Only the chassis type read reached the service: it sends no credentials.
  auto calls = user_calls();
  // The delete and the post carry no Authorization header, so they stop before the service; only
  // the chassis type read gets through.
  ASSERT_EQ(calls.size(), 1u);
  // The id "t%201" in the path reaches the service as "t 1", the same text the trace line shows.
  EXPECT_EQ(calls[0].parsed<uv1::FindChassisTypeRequest>().id(), "t 1");
}

// Each row pairs a list query string with the exact request bytes the service must receive, built
// from text format so field order and values are checked byte for byte.
TEST_F(Chassis, FiltersReachTheServiceAsExactBytes) {
  auto chasses = [](const std::string& f) { return encoded<uv1::FindChassesRequest>("filter {" + f + "}"); };
  auto facilities = [](const std::string& f) { return encoded<uv1::FindFacilitiesRequest>("filter {" + f + "}"); };
  auto types = [](const std::string& f) { return encoded<uv1::FindChassisTypesRequest>("filter {" + f + "}"); };
  // When no key applies, the request still carries an empty filter message, so every list request
  // has a filter field.
  const std::string empty_filter("\x0a\x00", 2);
  // From the rows: a repeated key keeps its first value; keys are case-sensitive and unknown keys
  // or page are ignored; '+' stays literal and a bad escape like %FF is kept raw; %2C is decoded
  // before commas split ids and tags, giving empty items where commas meet; a key with no value
  // gives an empty string.
  expect_list_requests(
      *gw,
      {
          {"/v1/chasses", empty_filter},
          // Every key to its own field.
          {"/v1/chasses?filter[assetTag]=a1&filter[chassisType]=ct&filter[createdBy]=u&filter[facility]=f"
           "&filter[id]=i&filter[name]=n&filter[ownerTeam]=ot&filter[ownerUser]=ou&filter[parent]=p"
           "&filter[type]=Rack&filter[ids]=x,y&filter[tags]=t1",
           chasses(
               "asset_tag: 'a1' chassis_type: 'ct' created_by: 'u' facility: 'f' id: 'i' name: 'n' owner_team: 'ot' "
               "owner_user: 'ou' parent: 'p' type: Rack ids: ['x', 'y'] tags: 't1'")},
          {"/v1/chasses?filter[ids]=a,,b", chasses("ids: ['a', '', 'b']")},
          {"/v1/chasses?filter[ids]=", chasses("ids: ''")},
          {"/v1/chasses?filter[tags]", chasses("tags: ''")},
          {"/v1/chasses?filter[tags]=a,", chasses("tags: ['a', '']")},
          {"/v1/chasses?filter[id]=x&filter[id]=y", chasses("id: 'x'")},
          {"/v1/chasses?filter[name]", chasses("name: ''")},
          {"/v1/chasses?filter%5Bname%5D=x", chasses("name: 'x'")},
          {"/v1/chasses?filter[name]=a+b", chasses("name: 'a+b'")},
          {"/v1/chasses?filter[name]=a%20b", chasses("name: 'a b'")},
          {"/v1/chasses?filter[name]=a%26b", chasses("name: 'a&b'")},
          {"/v1/chasses?filter[name]=%FF", chasses("name: '%FF'")},
          {"/v1/chasses?FILTER[NAME]=x&filter[Name]=x&filter[foo]=1&page=2", empty_filter},
          {"/v1/chasses??filter[id]=x", chasses("id: 'x'")},
          // The Redfish type by its exact name; Blade is 0 and still sent.
          {"/v1/chasses?filter[type]=Blade", chasses("type: Blade")},
          {"/v1/chasses?filter[type]=StorageEnclosure", chasses("type: StorageEnclosure")},
          {"/v1/chasses?filter[type]=Zone&filter[type]=Rack", chasses("type: Zone")},
          {"/v1/chasses?filter[type]=Rac%6B", chasses("type: Rack")},
          // A name that matches nothing leaves the type out and keeps the rest.
          {"/v1/chasses?filter[type]=blade&filter[name]=n", chasses("name: 'n'")},
          {"/v1/chasses?filter[type]=Blades", empty_filter},
          {"/v1/chasses?filter[type]=", empty_filter},
          {"/v1/chasses?filter[type]", empty_filter},
          {"/v1/chasses?filter[type]=%20Rack", empty_filter},
          {"/v1/chasses?filter[type]=0", empty_filter},
          {"/v1/facilities", empty_filter},
          {"/v1/facilities?filter[createdBy]=", facilities("created_by: ''")},
          {"/v1/facilities?filter[ownerTeam]=a&filter[ownerUser]=b", facilities("owner_team: 'a' owner_user: 'b'")},
          {"/v1/facilities?filter[ownerTeam]=a,b", facilities("owner_team: 'a,b'")},
          {"/v1/facilities?filter[ownerUser]=u1&filter[ownerUser]=u2", facilities("owner_user: 'u1'")},
          {"/v1/facilities?createdBy=x&filter[createdby]=x&FILTER[CREATEDBY]=x", empty_filter},
          {"/v1/facilities?filter[name]=x&filter[ids]=a,b&filter[type]=Blade", empty_filter},
          {"/v1/chassisTypes", empty_filter},
          {"/v1/chassisTypes?filter[ids]=a,b", types("ids: ['a', 'b']")},
          {"/v1/chassisTypes?filter[ids]=a,,b,", types("ids: ['a', '', 'b', '']")},
          {"/v1/chassisTypes?filter[ids]", types("ids: ''")},
          {"/v1/chassisTypes?filter[ids]=a%2Cb", types("ids: ['a', 'b']")},
          // A chassis type's type is free text: no name check, no change of case.
          {"/v1/chassisTypes?filter[type]=", types("type: ''")},
          {"/v1/chassisTypes?filter[type]=rack%20mount&filter[type]=Rack", types("type: 'rack mount'")},
          {"/v1/chassisTypes?filter[id]=x&filter[name]=y", empty_filter},
      },
      {kBearer});
}

// Checks that single reads ask the service for related records, answer with the record alone, and
// map missing records and service errors to HTTP replies.
TEST_F(Chassis, SingleReadsAskForRelatedRecordsAndAnswerTheRecordAlone) {
  uv1::FindChassisResponse reply;
  reply.mutable_chassis()->set_id("c/1");
  reply.mutable_chassis()->set_name("rack one");
  // Related records of every kind are filled in so the check on the body shows all of them are
  // dropped.
  auto* related = reply.mutable_related();
  related->add_chasses()->set_id("c2");
  related->add_devices()->set_id("d1");
  related->add_facilities()->set_id("f1");
  related->add_chassis_types()->set_id("t1");
  related->add_tags()->set_id("g1");
  related->add_file_infos()->set_id("i1");
  gw->user.on("FindChassis", Reply::message(reply));
  // The escaped slash in "c%2F1" is decoded into the id "c/1" rather than splitting the path.
  auto r = gw->get("/v1/chasses/c%2F1", {kBearer});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Only the chassis appears under "chassis"; nothing from related reaches the body.
  EXPECT_EQ(r.body, "{\"chassis\":" + json_of(reply.chassis()) + "}");
  auto calls = user_calls();
  ASSERT_EQ(calls.size(), 1u);
  // Seven bytes: the id and one more varint field that the facility and chassis type reads below
  // do not send.
  EXPECT_EQ(calls[0].request, std::string("\x0a\x03"
                                          "c/1"
                                          "\x10\x01",
                                          7));

  // The other two resources send the id alone.
  gw->user.clear();
  // clear() removed the earlier handlers, so both methods are set up again.
  gw->user.on("FindFacility", Reply::bytes(kEmptyRecordReply));
  gw->user.on("FindChassisType", Reply::bytes(kEmptyRecordReply));
  EXPECT_EQ(gw->get("/v1/facilities/f1", {kBearer}).body, "{\"facility\":" + json_of(uv1::Facility()) + "}");
  // Sent without credentials, as chassis type reads need none.
  EXPECT_EQ(gw->get("/v1/chassisTypes/t1").body, "{\"chassisType\":" + json_of(uv1::ChassisType()) + "}");
  calls = user_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request,
            "\x0a\x02"
            "f1");
  EXPECT_EQ(calls[1].request,
            "\x0a\x02"
            "t1");

  // Missing records and the service's own refusals.
  gw->user.on("FindChassis", Reply::bytes(field(2, "")));
  // The reply holds only an empty field 2 and no record, so the gateway has nothing to answer
  // with.
  r = gw->get("/v1/chasses/c1", {kBearer});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Missing record in response.");
  gw->user.on("FindChassisType", Reply::error(grpc::StatusCode::NOT_FOUND, "no chassis type t9"));
  r = gw->get("/v1/chassisTypes/t9");
  // NOT_FOUND becomes 404 with the service's message as the body and no content-type header.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no chassis type t9");
  EXPECT_FALSE(r.has("content-type"));
}

// Parts of a reply that are never answered are decoded all the same: one that does not
// decode fails the request.
TEST_F(Chassis, DroppedPartsOfRepliesAreStillDecoded) {
  // Each case below pairs a reply the service sends, built from raw fields, with the status and
  // body the gateway must give.
  uv1::Chassis record;
  record.set_id("c1");
  record.set_name("n");
  const std::string rec = record.SerializeAsString();
  // Serialized once and placed inside replies by field(), since the generated types cannot hold a
  // record in the wrong field.
  const std::string device = [] {
    uv1::Device d;
    d.set_id("d1");
    return d.SerializeAsString();
  }();
  const std::string facility = [] {
    uv1::Facility f;
    f.set_id("f1");
    return f.SerializeAsString();
  }();
  // Every successful write and read answers with the record from field 1 alone, whatever else the
  // reply carries.
  const std::string answer = "{\"chassis\":" + json_of(record) + "}";
  // Decode errors are prefixed with this text and then name each message level, innermost first.
  const std::string failure = "failed to decode Protobuf message: ";
  struct Case {
    std::string method, target, body, rpc, reply;
    int status;
    std::string text;
  };
  const std::string post = R"({"chassis":{"name":"n"}})";
  // The fifth failing case shows that field numbers decide the type: the bad bytes in
  // UpdateChassis field 3 decode as a Facility, so the error names Facility.id even though the
  // bytes were built as a device.
  const std::vector<Case> cases = {
      {"GET", "/v1/chasses/c1", "", "FindChassis", field(1, rec) + field(2, field(3, device) + field(4, facility)), 200,
       answer},
      {"GET", "/v1/chasses/c1", "", "FindChassis", field(1, rec) + field(2, field(3, kBadDevice)), 500,
       failure + "Device.id: Related.devices: FindChassisResponse.related: invalid wire type: Varint (expected "
                 "LengthDelimited)"},
      {"POST", "/v1/chasses", post, "CreateChassis", field(1, rec) + field(2, device) + field(2, device), 200, answer},
      {"POST", "/v1/chasses", post, "CreateChassis", field(1, rec) + field(2, kBadDevice), 500,
       failure +
           "Device.id: CreateChassisResponse.changed_devices: invalid wire type: Varint (expected LengthDelimited)"},
      {"PUT", "/v1/chasses", post, "UpdateChassis", field(1, rec) + field(2, device) + field(3, facility), 200, answer},
      {"PUT", "/v1/chasses", post, "UpdateChassis", field(1, rec) + field(3, kBadDevice), 500,
       failure + "Facility.id: UpdateChassisResponse.changed_facilities: invalid wire type: Varint (expected "
                 "LengthDelimited)"},
      {"DELETE", "/v1/chasses/c1", "", "DeleteChassis", field(1, device) + field(2, facility) + field(3, rec), 204, ""},
      {"DELETE", "/v1/chasses/c1", "", "DeleteChassis", field(1, device) + field(3, kBadDevice), 500,
       failure +
           "Chassis.id: DeleteChassisResponse.changed_chasses: invalid wire type: Varint (expected LengthDelimited)"},
      {"DELETE", "/v1/chasses/c1", "", "DeleteChassis", "", 204, ""},
  };
  // Handlers are cleared each pass so only this case's method answers.
  for (const Case& c : cases) {
    gw->user.clear();
    gw->user.on(c.rpc, Reply::bytes(c.reply));
    auto r = send(c.method, c.target, c.body);
    // Tags each failed expectation with its case, since all cases share one loop.
    const std::string what = c.method + " " + c.target + " " + c.rpc;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.body, c.text) << what;
  }
  // A delete answered with no message at all fails although nothing of it would be used.
  gw->user.on("DeleteFacility", Reply::none());
  auto r = gw->request("DELETE", "/v1/facilities/f1", {kBearer});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Missing response message.");
}

// Checks that a write sends the client's record unchanged to Validate and then to Create or
// Update, and answers with the record the service returns.
TEST_F(Chassis, WritesValidateACopyThenSendTheRecordUnchanged) {
  uv1::Chassis sent;
  sent.set_id("c1");
  sent.set_name("sent");
  // Blade is set on purpose: per the note in the filter test it is 0 and must still round-trip.
  sent.set_type(uv1::RedfishChassis::Blade);
  // A bytes field with a zero byte and a non-UTF-8 byte must come through JSON unchanged.
  sent.set_oem_json(std::string("\xff\x00", 2));
  sent.set_owner_team_id("t");
  sent.mutable_created_at()->set_seconds(1);
  // The stored copy differs only in name, so the body check shows which record was answered.
  uv1::Chassis stored = sent;
  stored.set_name("stored");
  uv1::CreateChassisResponse created;
  *created.mutable_chassis() = stored;
  uv1::UpdateChassisResponse updated;
  *updated.mutable_chassis() = stored;
  // The same record as sent, in JSON form: the bytes field as base64 and created_at as an RFC 3339
  // timestamp of second 1.
  const std::string body =
      R"({"chassis":{"id":"c1","name":"sent","type":"Blade","oemJson":"/wA=","ownerTeamId":"t","createdAt":"1970-01-01T00:00:01Z"}})";
  uv1::ValidateChassisRequest validate;
  *validate.mutable_chassis() = sent;
  // The same body goes through both verbs; only the write method differs.
  for (const char* method : {"POST", "PUT"}) {
    gw->user.clear();
    gw->user.on("ValidateChassis", Reply::bytes(""));
    gw->user.on("CreateChassis", Reply::message(created));
    gw->user.on("UpdateChassis", Reply::message(updated));
    auto r = send(method, "/v1/chasses", body);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "{\"chassis\":" + json_of(stored) + "}");
    auto calls = user_calls();
    ASSERT_EQ(calls.size(), 2u);
    // Equal bytes prove that nothing was added, dropped or reordered in the record before
    // validation.
    EXPECT_EQ(calls[0].request, validate.SerializeAsString()) << method;
    EXPECT_EQ(calls[1].method,
              std::string("/tarvex.user.v1.User/") + (method == std::string("POST") ? "Create" : "Update") + "Chassis");
    // Create and Update requests are compared with the Validate request's bytes because all three
    // hold the same one field, the record.
    EXPECT_EQ(calls[1].request, validate.SerializeAsString()) << method;  // the same one field, the record
  }

  // Two validation errors are the answer, in order, and nothing is written.
  gw->user.clear();
  // Each error's status is set and all other members are left empty, so the body compares exactly.
  uv1::ValidateFacilityResponse verdict;
  verdict.add_errors()->set_status("422");
  verdict.add_errors()->set_status("409");
  gw->user.on("ValidateFacility", Reply::message(verdict));
  auto r = send("PUT", "/v1/facilities", R"({"facility":{"id":""}})");
  // The reply is 422, not either error's code alone passed through.
  EXPECT_EQ(r.status, 422);
  uv1::ErrorObjects doc;
  *doc.mutable_error_object() = verdict.errors();
  EXPECT_EQ(r.body, json_of(doc));
  // Only ValidateFacility was called: a failed validation stops the write.
  EXPECT_EQ(user_calls().size(), 1u);

  // A write that the service refuses after a clean validation is answered with its status.
  gw->user.clear();
  // ValidateChassisType has no handler set here, and the update is still reached, as the two calls
  // below show.
  gw->user.on("UpdateChassisType", Reply::error(grpc::StatusCode::FAILED_PRECONDITION, "in use"));
  // The array form of the envelope, with one element.
  r = send("PUT", "/v1/chassisTypes", R"([{"type":"Rack","capabilities":{}}])");
  // FAILED_PRECONDITION is answered as 412, with the service's message as the body.
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(r.body, "in use");
  auto calls = user_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The free-text type and the empty capabilities object both reach the update request.
  EXPECT_EQ(calls[1].parsed<uv1::UpdateChassisTypeRequest>().chassis_type().type(), "Rack");
  EXPECT_TRUE(calls[1].parsed<uv1::UpdateChassisTypeRequest>().chassis_type().has_capabilities());
}

// Checks that a record whose type has no name cannot be turned into JSON and that the error
// message quotes the number.
TEST_F(Chassis, RedfishTypesWithoutANameCannotBeWritten) {
  for (int type : {21, -1}) {
    uv1::Chassis bad;
    bad.set_id("c");
    // Casting the int stores a number the enum's list of names does not cover.
    bad.set_type(static_cast<uv1::RedfishChassis::Type>(type));
    // The JSON body asks for Zone; the helper returns the create calls so the request sent can be
    // checked.
    auto creates = expect_unwritable(*gw, "Chassis", "Chasses", "/v1/chasses", bad, R"({"chassis":{"type":"Zone"}})",
                                     "Json serialize error: Invalid variant " + std::to_string(type));
    ASSERT_EQ(creates.size(), 1u);
    // The create request carries the type from the body, not the record the test built.
    EXPECT_EQ(creates[0].parsed<uv1::CreateChassisRequest>().chassis().type(), uv1::RedfishChassis::Zone);
  }
}

// Checks that list replies keep the service's order and that an empty reply gives an empty array
// rather than no key.
TEST_F(Chassis, ListsKeepTheServiceOrder) {
  uv1::FindFacilitiesResponse facilities;
  // Ids are out of order on purpose, so sorting by the gateway would show.
  for (const char* id : {"f2", "f1", "f3"}) facilities.add_facilities()->set_id(id);
  gw->user.on("FindFacilities", Reply::message(facilities));
  auto r = gw->get("/v1/facilities", {kBearer});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, "{\"facilities\":[" + json_of(facilities.facilities(0)) + "," + json_of(facilities.facilities(1)) +
                        "," + json_of(facilities.facilities(2)) + "]}");
  // Empty bytes decode as a reply with no items.
  gw->user.on("FindChasses", Reply::bytes(""));
  EXPECT_EQ(gw->get("/v1/chasses", {kBearer}).body, R"({"chasses":[]})");
  gw->user.on("FindChassisTypes", Reply::bytes(""));
  EXPECT_EQ(gw->get("/v1/chassisTypes").body, R"({"chassisTypes":[]})");
}

// Checks the request body forms the gateway accepts and the exact deserializer error, with line
// and column, for each it refuses.
TEST_F(Chassis, EnvelopesReadBothFormsAndRefuseWithPositions) {
  // Both forms, with members around the key, reach the service as the same record.
  const std::string record = R"({"name":"n","type":"Rack","tagIds":["t"]})";
  // The three accepted forms: the record under its key, a one-element array with a trailing
  // newline, and an object with other members around the key and trailing space.
  for (const std::string& body : {R"({"chassis":)" + record + "}", "[" + record + "]\n",
                                  R"({"x": [1, {"y": null}], "chassis": )" + record + R"(, "z": true} )"}) {
    gw->user.clear();
    gw->user.always("CreateChassis", Reply::bytes(kEmptyRecordReply));
    EXPECT_EQ(send("POST", "/v1/chasses", body).status, 200) << body;
    auto calls = user_calls();
    // Validate and Create are both called for each form.
    ASSERT_EQ(calls.size(), 2u) << body;
    const auto sent = calls[0].parsed<uv1::ValidateChassisRequest>().chassis();
    EXPECT_EQ(sent.name(), "n");
    EXPECT_EQ(sent.type(), uv1::RedfishChassis::Rack);
    EXPECT_EQ(sent.tag_ids_size(), 1);
  }

  struct Case {
    std::string method, target, body, text;
  };
  // Each text follows the fixed prefix checked below; columns count from 1 on the line, and an
  // empty body reports column 0.
  const std::vector<Case> cases = {
      {"POST", "/v1/chasses", "{}", "missing field `chassis` at line 1 column 2"},
      {"PUT", "/v1/chasses", "", "EOF while parsing a value at line 1 column 0"},
      {"POST", "/v1/chasses", R"({"chassis": {}, "chassis": {}})", "duplicate field `chassis` at line 1 column 25"},
      {"POST", "/v1/chasses", R"({"chassis": null})",
       "invalid type: null, expected struct tarvex.user.v1.Chassis at line 1 column 16"},
      {"POST", "/v1/chasses", "[{},{}]", "trailing characters at line 1 column 5"},
      {"PUT", "/v1/chasses", "[{}, ]", "trailing comma at line 1 column 6"},
      {"POST", "/v1/chasses", R"({"chassis":{}} x)", "trailing characters at line 1 column 16"},
      {"POST", "/v1/chasses", R"({"chassis":{"type":"rack"}})",
       "unknown variant `rack`, expected one of `Blade`, `Card`, `Cartridge`, `Component`, `Drawer`, `Enclosure`, "
       "`Expansion`, `IPBasedDrive`, `Module`, `Other`, `Pod`, `Rack`, `RackGroup`, `RackMount`, `Row`, `Shelf`, "
       "`Sidecar`, `Sled`, `StandAlone`, `StorageEnclosure`, `Zone` at line 1 column 25"},
      {"POST", "/v1/facilities", "null", "invalid type: null, expected struct JsonFacility at line 1 column 4"},
      {"PUT", "/v1/facilities", R"({"Facility":{}})", "missing field `facility` at line 1 column 15"},
      {"POST", "/v1/facilities", "true",
       "invalid type: boolean `true`, expected struct JsonFacility at line 1 column 4"},
      {"POST", "/v1/chassisTypes", "[]",
       "invalid length 0, expected struct JsonChassisType with 1 element at line 1 column 2"},
      {"PUT", "/v1/chassisTypes", R"({"chassis_type":{}})", "missing field `chassisType` at line 1 column 19"},
      {"POST", "/v1/chassisTypes", "\n\"x\"",
       "invalid type: string \"x\", expected struct JsonChassisType at line 2 column 3"},
      {"POST", "/v1/chassisTypes", R"({"chassisType":{"capabilities":5}})",
       "invalid type: integer `5`, expected struct tarvex.user.v1.ChassisCapabilities at line 1 column 32"},
      {"POST", "/v1/chasses", R"({"chassis":{"depthMm":)" + std::string(126, '[') + std::string(126, ']') + "}}",
       "recursion limit exceeded at line 1 column 148"},
  };
  // Marked here so the log check below covers only the refused requests.
  size_t mark = log_mark();
  gw->user.clear();
  for (const Case& c : cases) {
    // No authorization header: the body is judged first.
    auto r = send(c.method, c.target, c.body, {});
    const std::string what = c.method + " " + c.target + " " + c.body.substr(0, 40);
    // Every refused body is 400 with a plain-text content type, whatever the resource.
    EXPECT_EQ(r.status, 400) << what;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << what;
    EXPECT_EQ(r.body, "Json deserialize error: " + c.text) << what;
  }
  // No refused request reached the service.
  EXPECT_TRUE(user_calls().empty());
  // No post() or put() trace line appeared, so parsing fails before the handler is entered.
  for (auto& l : log_since(mark)) {
    EXPECT_EQ(l.find("post()"), std::string::npos) << l;
    EXPECT_EQ(l.find("put()"), std::string::npos) << l;
  }
}

// Checks that a method or path with no route gets 404 with an empty body and never reaches the
// service.
TEST_F(Chassis, RoutesThatDoNotExist) {
  for (auto [m, t] : std::vector<std::pair<std::string, std::string>>{{"PATCH", "/v1/facilities"},
                                                                      {"DELETE", "/v1/facilities"},
                                                                      {"DELETE", "/v1/chassisTypes"},
                                                                      {"PUT", "/v1/chasses/c1"},
                                                                      {"POST", "/v1/chassisTypes/t1"},
                                                                      {"GET", "/v1/chassisTypes/t1/metricsStream"},
                                                                      {"GET", "/v1/chasses/"}}) {
    // Credentials and a JSON body are sent so that only the missing route can explain the 404.
    auto r = gw->request(m, t, {kBearer, kJson}, "{}");
    EXPECT_EQ(r.status, 404) << m << " " << t;
    EXPECT_EQ(r.body, "");
  }
  EXPECT_TRUE(user_calls().empty());
}

}  // namespace
}  // namespace tarvex::testing
