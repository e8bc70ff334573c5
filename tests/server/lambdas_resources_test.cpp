// Lambdas, lambda trigger types and data sources through the binary.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "protocol/wire.hpp"
#include "support/gateway.hpp"
#include "support/resource_checks.hpp"
#include "tarvex/user/v1/common_rpc.pb.h"
#include "tarvex/user/v1/lambdas_rpc.pb.h"

namespace tarvex::testing {
namespace {

namespace uv1 = tarvex::user::v1;
using Opt = std::optional<std::string>;

class Lambdas : public GatewaySuite {};

// Each route is tried with every authorization in the last list. A request with no header is
// refused with 401, and a scheme that is neither Bearer nor Basic is refused with 500. Bearer and
// Basic headers go through.
TEST_F(Lambdas, EveryRouteForwardsTheCallersCredentials) {
  // Find, Create and Update routes answer 500 "Missing record in response." on an empty reply, so
  // here they get a reply that holds a record. Delete and Validate keep the unscripted empty
  // reply, which they accept.
  for (const char* x : {"Lambda", "LambdaTriggerType", "DataSource"})
    for (const std::string verb : {"Find", "Create", "Update"}) gw->user.always(verb + x, Reply::bytes(kEmptyRecordReply));
  // Each row gives the method, target and body, then the user-service methods the route calls, in
  // order. A write calls its Validate method before Create or Update.
  expect_credentials(
      *gw,
      {
          {"DELETE", "/v1/lambdas/l1", "", {"DeleteLambda"}},
          {"GET", "/v1/lambdas", "", {"FindLambdas"}},
          {"GET", "/v1/lambdas/l1", "", {"FindLambda"}},
          {"POST", "/v1/lambdas", R"({"lambda":{"name":"x"}})", {"ValidateLambda", "CreateLambda"}},
          {"PUT", "/v1/lambdas", R"({"lambda":{"id":"l1"}})", {"ValidateLambda", "UpdateLambda"}},
          {"DELETE", "/v1/lambdaTriggerTypes/t1", "", {"DeleteLambdaTriggerType"}},
          {"GET", "/v1/lambdaTriggerTypes", "", {"FindLambdaTriggerTypes"}},
          {"GET", "/v1/lambdaTriggerTypes/t1", "", {"FindLambdaTriggerType"}},
          {"POST", "/v1/lambdaTriggerTypes", R"({"lambda_trigger_type":{}})", {"ValidateLambdaTriggerType", "CreateLambdaTriggerType"}},
          {"PUT", "/v1/lambdaTriggerTypes", R"({"lambda_trigger_type":{}})", {"ValidateLambdaTriggerType", "UpdateLambdaTriggerType"}},
          {"DELETE", "/v1/dataSources/d1", "", {"DeleteDataSource"}},
          {"GET", "/v1/dataSources", "", {"FindDataSources"}},
          {"GET", "/v1/dataSources/d1", "", {"FindDataSource"}},
          {"POST", "/v1/dataSources", R"({"dataSource":{}})", {"ValidateDataSource", "CreateDataSource"}},
          {"PUT", "/v1/dataSources", R"({"dataSource":{}})", {"ValidateDataSource", "UpdateDataSource"}},
      },
      {{std::nullopt, 401, "Authorization is required"},
       {"Bearer a.b"},
       {"Basic dTpw"},
       {"Token x", 500, "A bearer token or basic token is required"}});
  // The replies scripted above are for this test alone: back to the unscripted empty reply.
  for (const char* x : {"Lambda", "LambdaTriggerType", "DataSource"})
    for (const std::string verb : {"Find", "Create", "Update"}) gw->user.always(verb + x, Reply::bytes(""));
}

// Each list route turns filter[...] query keys into the request's filter message. The service must
// receive exactly the bytes built by the lambdas below, so both the presence and the value of
// every field count.
TEST_F(Lambdas, FiltersReachTheServiceAsExactBytes) {
  // Sets only the fields that are given a value. An empty string still marks a field as present,
  // while {} leaves it out.
  auto lambdas = [](Opt name, Opt trigger, Opt team, Opt user, Opt service) {
    uv1::FindLambdasRequest r;
    auto* f = r.mutable_filter();
    if (name) f->set_name(*name);
    if (trigger) f->set_trigger_type(*trigger);
    if (team) f->set_owner_team(*team);
    if (user) f->set_owner_user(*user);
    if (service) f->set_service(*service);
    return r.SerializeAsString();
  };
  using OptBool = std::optional<bool>;
  // Trigger-type filters take two booleans and the owners. A name key is not among them and is
  // dropped, as a row below shows.
  auto types = [](OptBool control_plane, OptBool devices, Opt team, Opt user) {
    uv1::FindLambdaTriggerTypesRequest r;
    auto* f = r.mutable_filter();
    if (control_plane) f->set_runs_at_control_plane(*control_plane);
    if (devices) f->set_runs_at_devices(*devices);
    if (team) f->set_owner_team(*team);
    if (user) f->set_owner_user(*user);
    return r.SerializeAsString();
  };
  auto sources = [](Opt name, Opt team, Opt user) {
    uv1::FindDataSourcesRequest r;
    auto* f = r.mutable_filter();
    if (name) f->set_name(*name);
    if (team) f->set_owner_team(*team);
    if (user) f->set_owner_user(*user);
    return r.SerializeAsString();
  };
  // Built with an explicit length because the literal holds a NUL byte, where the one-argument
  // constructor would stop. It is the request with a filter that is present but empty.
  const std::string kEmptyFilter("\x0a\x00", 2);
  // The rows pin down how the query is parsed. For repeated keys the first wins (a, not b). A key
  // with no '=' counts as an empty value. The brackets may be percent-encoded, and '+' stays a
  // plus. The escapes %ZZ and %FF pass through undecoded. Keys are case-sensitive, and keys a
  // resource lacks are ignored. For booleans, tru%65 decodes to "true" and is true, while true%20
  // decodes to "true " and is false.
  expect_list_requests(*gw, {
      // The filter is always sent, empty when nothing matched.
      {"/v1/lambdas", kEmptyFilter},
      {"/v1/lambdas?filter[name]=a&filter[name]=b", lambdas("a", {}, {}, {}, {})},
      {"/v1/lambdas?filter[name]", lambdas("", {}, {}, {}, {})},
      {"/v1/lambdas?filter[name]=", lambdas("", {}, {}, {}, {})},
      {"/v1/lambdas?filter%5BownerTeam%5D=t1", lambdas({}, {}, "t1", {}, {})},
      {"/v1/lambdas?filter[service]=a+b", lambdas({}, {}, {}, {}, "a+b")},
      {"/v1/lambdas?filter[triggerType]=%ZZ", lambdas({}, "%ZZ", {}, {}, {})},
      {"/v1/lambdas?filter[name]=%FF", lambdas("%FF", {}, {}, {}, {})},
      {"/v1/lambdas?filter[Name]=x&filter[id]=1&filter[runsAtDevices]=true", kEmptyFilter},
      {"/v1/lambdas?filter[ownerUser]=u&filter[triggerType]=cron&filter[service]=s",
       lambdas({}, "cron", {}, "u", "s")},
      {"/v1/lambdaTriggerTypes", kEmptyFilter},
      {"/v1/lambdaTriggerTypes?filter[runsAtDevices]=true", types({}, true, {}, {})},
      {"/v1/lambdaTriggerTypes?filter[runsAtControlPlane]=true", types(true, {}, {}, {})},
      // Anything but exactly "true" is false, and still sent.
      {"/v1/lambdaTriggerTypes?filter[runsAtControlPlane]=false", types(false, {}, {}, {})},
      {"/v1/lambdaTriggerTypes?filter[runsAtControlPlane]=TRUE", types(false, {}, {}, {})},
      {"/v1/lambdaTriggerTypes?filter[runsAtControlPlane]=1", types(false, {}, {}, {})},
      {"/v1/lambdaTriggerTypes?filter[runsAtControlPlane]=yes", types(false, {}, {}, {})},
      {"/v1/lambdaTriggerTypes?filter[runsAtControlPlane]=", types(false, {}, {}, {})},
      {"/v1/lambdaTriggerTypes?filter[runsAtControlPlane]", types(false, {}, {}, {})},
      {"/v1/lambdaTriggerTypes?filter[runsAtDevices]=true%20", types({}, false, {}, {})},
      {"/v1/lambdaTriggerTypes?filter[runsAtDevices]=tru%65", types({}, true, {}, {})},
      {"/v1/lambdaTriggerTypes?filter[runsAtDevices]=true&filter[runsAtDevices]=false", types({}, true, {}, {})},
      {"/v1/lambdaTriggerTypes?filter%5BrunsAtDevices%5D=true", types({}, true, {}, {})},
      {"/v1/lambdaTriggerTypes?filter[ownerTeam]=", types({}, {}, "", {})},
      {"/v1/lambdaTriggerTypes?filter[ownerTeam]=t1&filter[ownerUser]=u1", types({}, {}, "t1", "u1")},
      {"/v1/lambdaTriggerTypes?filter[name]=x&filter[RunsAtDevices]=true", kEmptyFilter},
      {"/v1/dataSources", kEmptyFilter},
      {"/v1/dataSources?filter[ownerTeam]=t1&filter[foo]=x", sources({}, "t1", {})},
      {"/v1/dataSources?filter[name]=", sources("", {}, {})},
      {"/v1/dataSources?filter[name]=a%26b&filter[name]=c", sources("a&b", {}, {})},
      {"/v1/dataSources?filter[ownerUser]=u&filter[runsAtDevices]=true", sources({}, {}, "u")},
  }, {kBearer});
  // The exact bytes of two trigger type filters, as the service sees them.
  EXPECT_EQ(types({}, false, {}, {}), std::string("\x0a\x02\x10\x00", 4));
  // Compare with the line above: an explicit false makes the filter four bytes rather than
  // kEmptyFilter's two. So the service can tell a sent false from an absent field.
  EXPECT_EQ(types(true, {}, {}, "u"), std::string("\x0a\x05\x08\x01\x22\x01\x75", 7));
}

// The body's record is forwarded as parsed, keeping the client's id and dropping the unknown
// top-level "extra" key. The answer echoes the service's stored record, not the body.
TEST_F(Lambdas, WriteFlowSendsTheBodysRecordToValidateThenCreateOrUpdate) {
  uv1::Lambda stored;
  stored.set_id("from-service");
  stored.set_name("stored");
  stored.set_trigger_type_id("tt");
  uv1::CreateLambdaResponse created;
  *created.mutable_lambda() = stored;
  // An empty verdict carries no errors, which lets the write go on to CreateLambda.
  gw->user.on("ValidateLambda", Reply::bytes(""));
  gw->user.on("CreateLambda", Reply::message(created));
  const std::string body = R"({"lambda":{"id":"client-id","name":"x","runAt":{"allDevices":true}},"extra":[1]})";
  auto r = send("POST", "/v1/lambdas", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, "{\"lambda\":" + json_of(stored) + "}");
  auto calls = user_calls();
  // There are exactly two calls, with validate first, because the write is made only after
  // validation returns.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "/tarvex.user.v1.User/ValidateLambda");
  EXPECT_EQ(calls[1].method, "/tarvex.user.v1.User/CreateLambda");
  uv1::Lambda sent;
  sent.set_id("client-id");
  sent.set_name("x");
  sent.mutable_run_at()->set_all_devices(true);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(calls[0].parsed<uv1::ValidateLambdaRequest>().lambda(), sent));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(calls[1].parsed<uv1::CreateLambdaRequest>().lambda(), sent));
  // Kept to show below that PUT's validate request is byte-for-byte the same as POST's.
  const std::string post_validation = calls[0].request;

  // PUT validates with the very same request, then updates.
  gw->user.clear();
  // PUT reuses the same body, and only the second call differs.
  uv1::UpdateLambdaResponse updated;
  *updated.mutable_lambda() = stored;
  gw->user.on("UpdateLambda", Reply::message(updated));
  r = send("PUT", "/v1/lambdas", body);
  EXPECT_EQ(r.status, 200);
  calls = user_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request, post_validation);
  EXPECT_EQ(calls[1].method, "/tarvex.user.v1.User/UpdateLambda");

  // The one-element array form, on the snake_case envelope; an empty id goes out unchanged.
  gw->user.clear();
  // Trigger types also accept a one-element array holding the record in place of the envelope.
  // They also take snake_case field names such as runs_at_devices.
  uv1::UpdateLambdaTriggerTypeResponse type_reply;
  type_reply.mutable_lambda_trigger_type()->set_id("tt");
  gw->user.on("UpdateLambdaTriggerType", Reply::message(type_reply));
  r = send("PUT", "/v1/lambdaTriggerTypes", R"([{"id":"","name":"x","runs_at_devices":true}])");
  EXPECT_EQ(r.status, 200);
  // The answer's envelope key here is the snake_case lambda_trigger_type, unlike dataSource for
  // data sources.
  EXPECT_EQ(r.body, "{\"lambda_trigger_type\":" + json_of(type_reply.lambda_trigger_type()) + "}");
  calls = user_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The validate and update calls must carry identical records, the empty id included.
  auto type = calls[1].parsed<uv1::UpdateLambdaTriggerTypeRequest>().lambda_trigger_type();
  EXPECT_EQ(type.name(), "x");
  EXPECT_TRUE(type.runs_at_devices());
  EXPECT_EQ(calls[0].parsed<uv1::ValidateLambdaTriggerTypeRequest>().lambda_trigger_type().SerializeAsString(),
            type.SerializeAsString());
}

// A schedule's member goes out at the place of its oneof's lowest number, so before the tag
// ids (4) whichever member it is; libprotobuf's number order would put all_devices (5) after.
TEST_F(Lambdas, AScheduleReachesTheServiceWithItsMemberBeforeItsTagIds) {
  // Each case pairs a runAt object with the hex the service must see for it.
  struct Case {
    std::string run_at;  // the body's runAt
    std::string wire;    // the lambda's field 20, in hex
  };
  // The cases cover each member of the oneof and a member set to false or an empty string, which
  // is still sent. They also put the member before or after tagIds in the body, and try tagIds
  // alone, a member alone and an empty object.
  const std::vector<Case> cases = {
      {R"({"allDevices":true,"tagIds":["t"]})", "A2 01 05 28 01 22 01 74"},
      {R"({"tagIds":["a","b"],"allDevices":false})", "A2 01 08 28 00 22 01 61 22 01 62"},
      {R"({"tagIds":["t"],"controlPlane":false})", "A2 01 05 08 00 22 01 74"},
      {R"({"tagIds":["t"],"deviceId":""})", "A2 01 05 12 00 22 01 74"},
      {R"({"devicesWithTagIds":true,"tagIds":["a","b"]})", "A2 01 08 18 01 22 01 61 22 01 62"},
      {R"({"tagIds":["t"]})", "A2 01 03 22 01 74"},
      {R"({"allDevices":true})", "A2 01 02 28 01"},
      {R"({})", "A2 01 00"},
  };
  // The body lists serviceId, runAt, ownerTeamId and name in that order, yet the bytes must follow
  // field-number order. So the order of the JSON keys never reaches the wire.
  for (auto& k : cases) {
    // The fields around the schedule keep their places: name (2), owner (8), service (21).
    const std::string body =
        R"({"lambda":{"serviceId":"s","runAt":)" + k.run_at + R"(,"ownerTeamId":"o","name":"x"}})";
    const std::string lambda = "12 01 78  42 01 6F  " + k.wire + "  AA 01 01 73";
    // The expected request is the lambda as field 1 of the request message. Both the validate call
    // and the write call must carry these same bytes.
    const std::string request = wire::to_hex(wire::len_field(1, wire::from_hex(lambda)));
    // POST and PUT must encode the record the same way; only the second method called differs.
    for (const char* method : {"POST", "PUT"}) {
      gw->user.clear();
      send(method, "/v1/lambdas", body);
      auto calls = user_calls();
      ASSERT_EQ(calls.size(), 2u) << method << " " << k.run_at;
      EXPECT_EQ(calls[1].method, std::string("/tarvex.user.v1.User/") + (method == std::string("POST") ? "Create" : "Update") + "Lambda");
      for (auto& call : calls) EXPECT_EQ(wire::to_hex(call.request), request) << call.method << " " << k.run_at;
    }
  }
}

// Two error objects, with statuses "422" and "400", give a 422 answer whose body is all of the
// errors as an ErrorObjects document. Only the validate call is made.
TEST_F(Lambdas, ValidationErrorsOrAFailedValidateStopTheWrite) {
  uv1::ValidateDataSourceResponse verdict;
  verdict.add_errors()->set_status("422");
  verdict.add_errors()->set_status("400");
  gw->user.on("ValidateDataSource", Reply::message(verdict));
  auto r = send("POST", "/v1/dataSources", R"({"dataSource":{"name":""}})");
  EXPECT_EQ(r.status, 422);
  uv1::ErrorObjects doc;
  *doc.mutable_error_object() = verdict.errors();
  EXPECT_EQ(r.body, json_of(doc));
  EXPECT_EQ(user_calls().size(), 1u);

  gw->user.clear();
  // A failed validate maps by gRPC code, here UNAVAILABLE to 503. Its message becomes the plain
  // body with no content type, and the write is not attempted.
  gw->user.on("ValidateLambda", Reply::error(grpc::StatusCode::UNAVAILABLE, "try later"));
  r = send("POST", "/v1/lambdas", R"({"lambda":{"name":"x"}})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "try later");
  EXPECT_FALSE(r.has("content-type"));
  EXPECT_EQ(user_calls().size(), 1u);
}

// Each route has its own envelope key: lambda, lambda_trigger_type in snake_case and dataSource in
// camelCase. The other spelling is therefore reported as a missing field.
TEST_F(Lambdas, RefusedBodiesNameTheirEnvelope) {
  struct Case {
    std::string target, body, text;
  };
  // Columns are 1-based and point at the last character read. For example, column 2 of "{}" is its
  // closing brace, and column 21 of the duplicate case is the second key's closing quote.
  const std::vector<Case> cases = {
      {"/v1/lambdas", "{}", "missing field `lambda` at line 1 column 2"},
      {"/v1/lambdas", R"({"lambda":{},"lambda":{}})", "duplicate field `lambda` at line 1 column 21"},
      {"/v1/lambdas", "[]", "invalid length 0, expected struct JsonLambda with 1 element at line 1 column 2"},
      {"/v1/lambdaTriggerTypes", R"({"lambdaTriggerType":{}})", "missing field `lambda_trigger_type` at line 1 column 24"},
      {"/v1/lambdaTriggerTypes", "true", "invalid type: boolean `true`, expected struct JsonLambdaTriggerType at line 1 column 4"},
      {"/v1/dataSources", R"({"data_source":{}})", "missing field `dataSource` at line 1 column 18"},
      {"/v1/dataSources", "[]", "invalid length 0, expected struct JsonDataSource with 1 element at line 1 column 2"},
      {"/v1/dataSources", R"({"dataSource":{"type":"DST_Other"}})",
       "unknown variant `DST_Other`, expected `DST_Unknown` or `DST_Prometheus` at line 1 column 33"},
  };
  for (const Case& c : cases) {
    for (const char* method : {"POST", "PUT"}) {
      auto r = send(method, c.target, c.body, {});  // no authorization: the body is refused first
      EXPECT_EQ(r.status, 400) << c.body;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, "Json deserialize error: " + c.text) << method << " " << c.target;
    }
  }
  // None of the sixteen refused requests reached the service.
  EXPECT_TRUE(user_calls().empty());
}

// The list keeps the reply's order, b before a, with no sorting. Each record is written in
// json_of's form inside the route's envelope key.
TEST_F(Lambdas, AnswersUseTheEnvelopeKeysAndTheReplysOrder) {
  uv1::FindLambdaTriggerTypesResponse types;
  for (const char* id : {"b", "a"}) {
    auto* t = types.add_lambda_trigger_types();
    t->set_id(id);
    t->set_runs_at_devices(true);
    t->set_owner_team_id("team");
  }
  gw->user.on("FindLambdaTriggerTypes", Reply::message(types));
  auto r = gw->get("/v1/lambdaTriggerTypes", {kBearer});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, "{\"lambda_trigger_types\":[" + json_of(types.lambda_trigger_types(0)) + "," +
                        json_of(types.lambda_trigger_types(1)) + "]}");

  uv1::FindLambdaTriggerTypeResponse one_type;
  *one_type.mutable_lambda_trigger_type() = types.lambda_trigger_types(0);
  gw->user.on("FindLambdaTriggerType", Reply::message(one_type));
  r = gw->get("/v1/lambdaTriggerTypes/abc", {kBearer});
  EXPECT_EQ(r.body, "{\"lambda_trigger_type\":" + json_of(one_type.lambda_trigger_type()) + "}");
  // The id in the path reaches the service as given.
  EXPECT_EQ(user_calls().back().parsed<uv1::FindLambdaTriggerTypeRequest>().id(), "abc");

  uv1::FindLambdasResponse lambdas;
  lambdas.add_lambdas()->set_id("l1");
  lambdas.mutable_lambdas(0)->add_file_info_ids("f");
  gw->user.on("FindLambdas", Reply::message(lambdas));
  EXPECT_EQ(gw->get("/v1/lambdas", {kBearer}).body, "{\"lambdas\":[" + json_of(lambdas.lambdas(0)) + "]}");

  uv1::FindDataSourceResponse source;
  source.mutable_data_source()->set_id("d1");
  source.mutable_data_source()->set_type(uv1::DST_Prometheus);
  gw->user.on("FindDataSource", Reply::message(source));
  // The id is percent-decoded before it is sent, so d%2F1 reaches the service as d/1.
  r = gw->get("/v1/dataSources/d%2F1", {kBearer});
  // Default values are written out as well: empty strings, an empty properties map, and the type
  // under its variant name.
  EXPECT_EQ(r.body, R"({"dataSource":{"id":"d1","type":"DST_Prometheus","name":"","url":"","properties":{},"createdByUserId":""}})");
  EXPECT_EQ(user_calls().back().parsed<uv1::FindDataSourceRequest>().id(), "d/1");

  gw->user.clear();  // unscripted calls answer an empty reply
  // An empty list reply still yields the envelope with an empty array. A single record, by
  // contrast, must be present in the reply.
  EXPECT_EQ(gw->get("/v1/lambdaTriggerTypes", {kBearer}).body, R"({"lambda_trigger_types":[]})");
  EXPECT_EQ(gw->get("/v1/dataSources", {kBearer}).body, R"({"dataSources":[]})");
  EXPECT_EQ(gw->get("/v1/lambdas", {kBearer}).body, R"({"lambdas":[]})");
}

// Types 2, 7 and -1 have no variant name in the JSON form, which lists only DST_Unknown and
// DST_Prometheus in the refused-bodies cases. So writing any answer that holds one fails.
TEST_F(Lambdas, ADataSourceTypeWithoutANameIsASerializeError) {
  auto source = [](int type) {
    uv1::DataSource d;
    d.set_id("d");
    d.set_type(static_cast<uv1::DataSourceType>(type));
    return d;
  };
  for (int type : {2, 7, -1}) {
    const std::string text = "Json serialize error: Invalid variant " + std::to_string(type);
    uv1::FindDataSourcesResponse list;
    *list.add_data_sources() = source(1);
    *list.add_data_sources() = source(type);
    // Record 1 is accepted and record 2 is not, so this checks that a failure partway through the
    // list leaves no partial output.
    gw->user.on("FindDataSources", Reply::message(list));
    auto r = gw->get("/v1/dataSources", {kBearer});
    EXPECT_EQ(r.status, 500) << type;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, text);  // no part of the list

    uv1::FindDataSourceResponse one;
    *one.mutable_data_source() = source(type);
    gw->user.on("FindDataSource", Reply::message(one));
    r = gw->get("/v1/dataSources/d", {kBearer});
    EXPECT_EQ(r.status, 500) << type;
    EXPECT_EQ(r.body, text);

    // The record was created all the same; only its answer cannot be written.
    gw->user.clear();
    uv1::CreateDataSourceResponse created;
    *created.mutable_data_source() = source(type);
    gw->user.on("CreateDataSource", Reply::message(created));
    // The request's type is valid, so validate and create both run. The two calls and the
    // forwarded DST_Prometheus show the failure comes only when the reply is written.
    r = send("POST", "/v1/dataSources", R"({"dataSource":{"type":"DST_Prometheus"}})");
    EXPECT_EQ(r.status, 500) << type;
    EXPECT_EQ(r.body, text);
    auto calls = user_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].parsed<uv1::CreateDataSourceRequest>().data_source().type(), uv1::DST_Prometheus);
  }
}

// gRPC NOT_FOUND maps to 404 with the status message as the body, for reads and deletes alike.
TEST_F(Lambdas, FailuresAndMissingRecords) {
  gw->user.on("FindDataSource", Reply::error(grpc::StatusCode::NOT_FOUND, "no data source x"));
  auto r = gw->get("/v1/dataSources/x", {kBearer});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no data source x");
  gw->user.on("DeleteLambdaTriggerType", Reply::error(grpc::StatusCode::NOT_FOUND, "no type"));
  EXPECT_EQ(gw->request("DELETE", "/v1/lambdaTriggerTypes/t", {kBearer}).status, 404);
  // A delete ignores what the reply contains: a non-empty reply still gives 204 with no body or
  // content type.
  gw->user.on("DeleteLambda", Reply::bytes(std::string("\x0a\x01x", 3)));
  r = gw->request("DELETE", "/v1/lambdas/l", {kBearer});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.has("content-type"));

  // An empty reply holds no record. Single reads and writes then answer 500 with this fixed text
  // rather than an empty object.
  gw->user.on("FindLambdaTriggerType", Reply::bytes(""));
  r = gw->get("/v1/lambdaTriggerTypes/t", {kBearer});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Missing record in response.");
  gw->user.on("CreateLambda", Reply::bytes(""));
  r = send("POST", "/v1/lambdas", R"({"lambda":{}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Missing record in response.");
}

// Each handler writes one TRACE line on entry. It does so even for these requests, which carry no
// Authorization header and never reach the service.
TEST_F(Lambdas, EntryLinesAndRoutesThatDoNotExist) {
  // Lines logged before this mark are left out of log_since, so output from earlier tests does not
  // count.
  const size_t mark = log_mark();
  gw->get("/v1/lambdaTriggerTypes");
  gw->get("/v1/lambdas/entry%20l1");
  gw->request("DELETE", "/v1/dataSources/entry-d1");
  // Lines reach our pipe reader a moment after the answer: wait for the last one.
  ASSERT_TRUE(gw->process->wait_for("TRACE tarvex_rest_server_new::v1::data_sources] delete(entry-d1)",
                                    std::chrono::seconds(5)));
  std::vector<std::string> entries;
  // Only the part of each line from "TRACE " on is compared, so whatever comes before it does not
  // matter. The id appears percent-decoded, with entry%20l1 logged as "entry l1".
  for (auto& l : log_since(mark))
    if (auto at = l.find("TRACE "); at != std::string::npos) entries.push_back(l.substr(at));
  EXPECT_EQ(entries, (std::vector<std::string>{"TRACE tarvex_rest_server_new::v1::lambda_trigger_types] get_many()",
                                               "TRACE tarvex_rest_server_new::v1::lambdas] get_single(entry l1)",
                                               "TRACE tarvex_rest_server_new::v1::data_sources] delete(entry-d1)"}));
  EXPECT_TRUE(user_calls().empty());

  // Method and path pairs that no route serves, including one with an extra path segment, answer
  // 404 with an empty body and make no service call.
  for (auto [m, t] : std::vector<std::pair<std::string, std::string>>{{"PUT", "/v1/lambdaTriggerTypes/abc"},
                                                                      {"PATCH", "/v1/dataSources"},
                                                                      {"DELETE", "/v1/lambdas"},
                                                                      {"POST", "/v1/dataSources/d1"},
                                                                      {"GET", "/v1/lambdas/a/b"}}) {
    auto r = send(m, t, "{}");
    EXPECT_EQ(r.status, 404) << m << " " << t;
    EXPECT_EQ(r.body, "");
  }
  EXPECT_TRUE(user_calls().empty());
}

}  // namespace
}  // namespace tarvex::testing
