// The service catalog through the binary: services, service instances, plans and the
// post-provision link.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "support/gateway.hpp"
#include "support/resource_checks.hpp"
#include "tarvex/user/v1/catalog_rpc.pb.h"
#include "tarvex/user/v1/files_rpc.pb.h"

namespace tarvex::testing {
namespace {

namespace uv1 = tarvex::user::v1;
using google::protobuf::util::MessageDifferencer;

// Groups the catalog tests on GatewaySuite's running gateway `gw` and its helpers, such as
// user_calls, kBearer and kJson.
class Catalog : public GatewaySuite {};

TEST_F(Catalog, CredentialMatrix) {
  struct Route {
    std::string method, target, body, rpc, then;  // then: the storing call of a write
    bool plain;                                   // calls without credentials
  };
  // Only the GET-by-id lookups of services and plans and the post-provision link are plain: they
  // answer without credentials and forward none. Every other route refuses or forwards as its
  // credential decides.
  const std::vector<Route> routes = {
      {"GET", "/v1/services", "", "FindServices", "", false},
      {"GET", "/v1/services/s1", "", "FindService", "", true},
      {"DELETE", "/v1/services/s1", "", "DeleteService", "", false},
      {"POST", "/v1/services", R"({"service":{}})", "ValidateService", "CreateService", false},
      {"PUT", "/v1/services", R"({"service":{}})", "ValidateService", "UpdateService", false},
      {"GET", "/v1/serviceInstances", "", "FindServiceInstances", "", false},
      {"GET", "/v1/serviceInstances/i1", "", "FindServiceInstance", "", false},
      {"DELETE", "/v1/serviceInstances/i1", "", "DeleteServiceInstance", "", false},
      {"POST", "/v1/serviceInstances", R"({"service_instance":{}})", "ValidateServiceInstance", "CreateServiceInstance", false},
      {"PUT", "/v1/serviceInstances", R"({"service_instance":{}})", "ValidateServiceInstance", "UpdateServiceInstance", false},
      {"GET", "/v1/plans", "", "FindPlans", "", false},
      {"GET", "/v1/plans/p1", "", "FindPlan", "", true},
      {"DELETE", "/v1/plans/p1", "", "DeletePlan", "", false},
      {"POST", "/v1/plans", R"({"plan":{}})", "ValidatePlan", "CreatePlan", false},
      {"PUT", "/v1/plans", R"({"plan":{}})", "ValidatePlan", "UpdatePlan", false},
      {"GET", "/v1/actionPostProvisionServiceInstances/c1", "", "AfterStripeCheckout", "", true},
  };
  struct Cred {
    std::optional<std::string> header;
    int status_if_refused;  // 0: passes authorize
  };
  // Field 1 holding a record with the id "x": the record, list or changed device of any reply here.
  const std::string record("\x0a\x03\x0a\x01x", 5);
  // Without a header a route refuses with 401, and with a header of an unknown scheme with 500, in
  // both cases before any call. Bearer and Basic both pass, and reach the User service unchanged.
  for (auto cred : std::vector<Cred>{{std::nullopt, 401}, {"Bearer tok.en", 0}, {"Basic dTpw", 0}, {"Token x", 500}}) {
    for (auto& r : routes) {
      gw->user.clear();
      // Validate RPCs answer an empty message, so there are no findings and a write goes on to its
      // storing call. Every other RPC answers the record.
      gw->user.on(r.rpc, Reply::bytes(r.rpc.starts_with("Validate") ? "" : record));
      if (!r.then.empty()) gw->user.on(r.then, Reply::bytes(record));
      Headers h;
      if (!r.body.empty()) h.push_back(kJson);
      if (cred.header) h.emplace_back("authorization", *cred.header);
      auto resp = gw->request(r.method, r.target, h, r.body);
      std::string what = r.method + " " + r.target + " with " + cred.header.value_or("(none)");
      auto calls = user_calls();
      // Plain routes skip this branch, so even a missing or unknown credential reaches their RPC.
      if (cred.status_if_refused && !r.plain) {
        EXPECT_EQ(resp.status, cred.status_if_refused) << what;
        EXPECT_TRUE(calls.empty()) << what;
        continue;
      }
      // DELETE answers 204 and every other route 200; a write makes exactly two calls, validate
      // then store.
      EXPECT_EQ(resp.status, r.method == "DELETE" ? 204 : 200) << what << ": " << resp.body;
      ASSERT_EQ(calls.size(), r.then.empty() ? 1u : 2u) << what;
      EXPECT_EQ(calls[0].method, "/tarvex.user.v1.User/" + r.rpc) << what;
      if (!r.then.empty()) {
        EXPECT_EQ(calls[1].method, "/tarvex.user.v1.User/" + r.then) << what;
      }
      // Plain routes must send no authorization header at all, even when the client gave one; the
      // rest send the client's header as given.
      for (auto& c : calls) EXPECT_EQ(c.header("authorization"), r.plain ? std::nullopt : cred.header) << what;
    }
  }
}

TEST_F(Catalog, FiltersReachTheServiceAsExactBytes) {
  // The expected requests are built the same way the gateway must build them: the filter always
  // present, each optional field set only when given.
  auto services = [](std::optional<std::string> tag) {
    uv1::FindServicesRequest r;
    auto* f = r.mutable_filter();
    if (tag) f->set_tag(*tag);
    return r.SerializeAsString();
  };
  auto plans = [](std::optional<std::string> service, std::optional<bool> visible) {
    uv1::FindPlansRequest r;
    auto* f = r.mutable_filter();
    if (service) f->set_service(*service);
    if (visible) f->set_visible(*visible);
    return r.SerializeAsString();
  };
  struct Case {
    std::string target, bytes;
  };
  const std::string empty_filter("\x0a\x00", 2);
  // These cases pin the query parsing. The first of repeated keys wins, a key without '=' sets an
  // empty value, and key names are case-sensitive, with unknown keys dropped. Percent escapes are
  // decoded in keys and values, but '+' stays a plus and an undecodable escape such as %FF is kept
  // as written. For visible, only the exact text true gives true; any other value, or none, gives
  // false.
  const std::vector<Case> cases = {
      {"/v1/services", empty_filter},
      {"/v1/services?filter[tag]=", services("")},
      {"/v1/services?filter[tag]", services("")},
      {"/v1/services?filter[tag]=a&filter[tag]=b", services("a")},
      {"/v1/services?filter%5Btag%5D=x%20y+z,w", services("x y+z,w")},
      {"/v1/services?filter[tag]=%FF", services("%FF")},
      {"/v1/services?filter[Tag]=x&filter[name]=y", empty_filter},
      {"/v1/services?filter[tag]=t", std::string("\x0a\x03\x0a\x01t", 5)},
      {"/v1/plans", empty_filter},
      {"/v1/plans?filter[service]=s&filter[visible]=true", std::string("\x0a\x05\x0a\x01s\x10\x01", 7)},
      {"/v1/plans?filter[service]=s&filter[visible]=false", std::string("\x0a\x05\x0a\x01s\x10\x00", 7)},
      {"/v1/plans?filter%5Bvisible%5D=true", plans({}, true)},
      {"/v1/plans?filter[visible]=TRUE", plans({}, false)},
      {"/v1/plans?filter[visible]=1", plans({}, false)},
      {"/v1/plans?filter[visible]=", plans({}, false)},
      {"/v1/plans?filter[visible]", plans({}, false)},
      {"/v1/plans?filter[service]=a&filter[service]=b", plans("a", {})},
      {"/v1/plans?filter[service]=a+b", plans("a+b", {})},
      {"/v1/plans?filter[service]=a%20b", plans("a b", {})},
      {"/v1/plans?filter[service]", plans("", {})},
      {"/v1/plans?filter[Service]=x&filter[tag]=y", empty_filter},
      // Service instances are listed without any filter, whatever the query says.
      {"/v1/serviceInstances", ""},
      {"/v1/serviceInstances?filter[id]=x&filter[service]=s", ""},
  };
  for (auto& c : cases) {
    gw->user.clear();
    // Bearer credentials on every query, so each one makes exactly one User call, whose raw
    // request bytes are compared.
    auto r = gw->get(c.target, {kBearer});
    EXPECT_EQ(r.status, 200) << c.target;
    auto calls = user_calls();
    ASSERT_EQ(calls.size(), 1u) << c.target;
    EXPECT_EQ(calls[0].request, c.bytes) << c.target;
  }
}

// A list keeps the reply's order, "i2" before "i1", under a snake_case envelope key, while each
// record inside is printed as json_of prints it.
TEST_F(Catalog, EnvelopeKeys) {
  uv1::FindServiceInstancesResponse instances;
  instances.add_service_instances()->set_id("i2");
  instances.add_service_instances()->set_id("i1");
  gw->user.on("FindServiceInstances", Reply::message(instances));
  EXPECT_EQ(gw->get("/v1/serviceInstances", {kBearer}).body, "{\"service_instances\":[" +
                                                                   json_of(instances.service_instances(0)) + "," +
                                                                   json_of(instances.service_instances(1)) + "]}");
  uv1::FindServiceInstanceResponse one;
  one.mutable_service_instance()->set_id("i1");
  gw->user.on("FindServiceInstance", Reply::message(one));
  EXPECT_EQ(gw->get("/v1/serviceInstances/i1", {kBearer}).body,
            "{\"service_instance\":" + json_of(one.service_instance()) + "}");
  // A plan with only its metadata set still prints every field, with default values and camelCase
  // names; it is fetched without credentials because the route is plain.
  uv1::FindPlanResponse plan;
  plan.mutable_plan()->set_metadata_json(R"({"tier":"gold"})");
  gw->user.on("FindPlan", Reply::message(plan));
  // Plan metadata is text: it stays an escaped string, never a nested object.
  EXPECT_EQ(gw->get("/v1/plans/p1").body,
            R"({"plan":{"id":"","displayName":"","free":false,"metadataJson":"{\"tier\":\"gold\"}","name":"","serviceId":"","visible":false,"createdByUserId":""}})");
  // An empty reply still gives the envelope key, with an empty list.
  EXPECT_EQ(gw->get("/v1/plans", {kBearer}).body, R"({"plans":[]})");
  EXPECT_EQ(gw->get("/v1/services", {kBearer}).body, R"({"services":[]})");
  EXPECT_EQ(gw->get("/v1/serviceInstances", {kBearer}).body, R"({"service_instances":[]})");
}

// Bodies that fail to parse are refused with 400 before authorization, so these requests need no
// credentials and make no call. The texts name the envelope type or the inner message type.
TEST_F(Catalog, RefusedBodiesNameTheEnvelope) {
  struct Case {
    std::string target, body, text;
  };
  // Envelope keys are exact, so serviceInstance is no name for service_instance. A duplicate key
  // and trailing characters are refused, and metadataJson must be a string.
  const std::vector<Case> cases = {
      {"/v1/serviceInstances", "[]", "invalid length 0, expected struct JsonServiceInstance with 1 element"},
      {"/v1/serviceInstances", R"({"serviceInstance":{}})", "missing field `service_instance`"},
      {"/v1/serviceInstances", R"({"service_instance":{},"service_instance":{}})", "duplicate field `service_instance`"},
      {"/v1/services", "5", "invalid type: integer `5`, expected struct JsonService"},
      {"/v1/services", R"({"service":null})", "invalid type: null, expected struct tarvex.user.v1.Service"},
      {"/v1/plans", R"([{},{}])", "trailing characters"},
      {"/v1/plans", R"({"plan":{"metadataJson":{}}})", "invalid type: map, expected a string"},
  };
  for (auto& c : cases) {
    auto r = gw->request("POST", c.target, {kJson}, c.body);  // no credentials: the body is refused first
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_TRUE(r.body.starts_with("Json deserialize error: " + c.text)) << r.body;
  }
  EXPECT_TRUE(user_calls().empty());
}

// POST checks a service instance as a new record and may stop there; PUT checks it as a change
// and ignores the header.
TEST_F(Catalog, ValidateOnlyAndIsUpdate) {
  // The unknown key "x" beside the envelope is ignored and does not refuse the body; the metadata
  // map reaches the calls as posted.
  const std::string body = R"({"service_instance":{"id":"mine","planId":"p1","metadata":{"k":"v"}},"x":[true]})";
  uv1::ServiceInstance posted;
  posted.set_id("mine");
  posted.set_plan_id("p1");
  (*posted.mutable_metadata())["k"] = "v";
  // What a POST's validation must receive: the instance exactly as posted and nothing more.
  uv1::ValidateServiceInstanceRequest as_new;
  *as_new.mutable_service_instance() = posted;
  uv1::CreateServiceInstanceResponse created;
  created.mutable_service_instance()->set_id("stored");
  created.mutable_service_instance()->set_owner_user_id("u1");
  created.add_changed_devices()->set_id("device-changed");
  // The create reply also lists changed devices, but the answer holds only the stored instance.
  const std::string answer = "{\"service_instance\":" + json_of(created.service_instance()) + "}";

  struct Case {
    std::string what;
    Headers extra;
    bool creates;
  };
  // Only the exact lower-case value true, in the first such header, makes a POST validate only.
  // The header name matches in any case, and a later header is never read.
  const std::vector<Case> cases = {
      {"absent", {}, true},
      {"true", {{"x-tarvex-validate-only", "true"}}, false},
      {"name in any case", {{"X-Tarvex-Validate-Only", "true"}}, false},
      {"first of two", {{"x-tarvex-validate-only", "true"}, {"x-tarvex-validate-only", "false"}}, false},
      {"TRUE", {{"x-tarvex-validate-only", "TRUE"}}, true},
      {"True", {{"x-tarvex-validate-only", "True"}}, true},
      {"empty", {{"x-tarvex-validate-only", ""}}, true},
      {"1", {{"x-tarvex-validate-only", "1"}}, true},
      {"yes", {{"x-tarvex-validate-only", "yes"}}, true},
      {"truer", {{"x-tarvex-validate-only", "truer"}}, true},
      {"only the first counts", {{"x-tarvex-validate-only", "false"}, {"x-tarvex-validate-only", "true"}}, true},
  };
  for (auto& c : cases) {
    gw->user.clear();
    gw->user.on("CreateServiceInstance", Reply::message(created));
    Headers h{kBearer, kJson};
    h.insert(h.end(), c.extra.begin(), c.extra.end());
    auto r = gw->request("POST", "/v1/serviceInstances", h, body);
    auto calls = user_calls();
    ASSERT_FALSE(calls.empty()) << c.what;
    // Validation always comes first, with the caller's credentials and the same bytes, whatever
    // the header says.
    EXPECT_EQ(calls[0].method, "/tarvex.user.v1.User/ValidateServiceInstance") << c.what;
    EXPECT_EQ(calls[0].request, as_new.SerializeAsString()) << c.what << ": is_update stays off the wire";
    EXPECT_EQ(calls[0].header("authorization"), "Bearer t") << c.what;
    // Validate-only answers 204 with no body and no content type, and makes no create call.
    if (!c.creates) {
      EXPECT_EQ(r.status, 204) << c.what;
      EXPECT_EQ(r.body, "") << c.what;
      EXPECT_FALSE(r.has("content-type")) << c.what;
      EXPECT_EQ(calls.size(), 1u) << c.what;
      continue;
    }
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.body, answer) << c.what;
    ASSERT_EQ(calls.size(), 2u) << c.what;
    EXPECT_EQ(calls[1].method, "/tarvex.user.v1.User/CreateServiceInstance") << c.what;
    // The create receives the instance exactly as posted, not the validation's answer.
    EXPECT_TRUE(MessageDifferencer::Equals(calls[1].parsed<uv1::CreateServiceInstanceRequest>().service_instance(), posted))
        << c.what;
  }

  // Findings win over the header: the error document, and still no create.
  gw->user.clear();
  // A verdict with an error overrides validate-only. The status comes from the error's status
  // text, and each error prints all its fields, empty ones included.
  uv1::ValidateServiceInstanceResponse verdict;
  verdict.add_errors()->set_status("422");
  gw->user.on("ValidateServiceInstance", Reply::message(verdict));
  auto r = gw->request("POST", "/v1/serviceInstances", {kBearer, kJson, {"x-tarvex-validate-only", "true"}}, body);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, R"({"errorObject":[{"id":"","title":"","detail":"","status":"422","code":"","meta":{}}]})");
  EXPECT_EQ(user_calls().size(), 1u);

  // PUT: validated as a change, then updated, header or not.
  for (const Headers& extra : {Headers{}, Headers{{"x-tarvex-validate-only", "true"}}}) {
    gw->user.clear();
    uv1::UpdateServiceInstanceResponse updated;
    *updated.mutable_service_instance() = created.service_instance();
    updated.add_changed_devices()->set_id("device-changed");
    gw->user.on("UpdateServiceInstance", Reply::message(updated));
    Headers h{kBearer, kJson};
    h.insert(h.end(), extra.begin(), extra.end());
    r = gw->request("PUT", "/v1/serviceInstances", h, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, answer);
    auto calls = user_calls();
    ASSERT_EQ(calls.size(), 2u);
    // PUT's validation sends POST's bytes with two bytes appended, bytes that no POST validation
    // above ever carries.
    EXPECT_EQ(calls[0].request, as_new.SerializeAsString() + std::string("\x10\x01", 2));
    EXPECT_EQ(calls[1].method, "/tarvex.user.v1.User/UpdateServiceInstance");
    EXPECT_TRUE(MessageDifferencer::Equals(calls[1].parsed<uv1::UpdateServiceInstanceRequest>().service_instance(), posted));
  }

  // Services and plans: the header means nothing there, and their checks carry no flag.
  gw->user.clear();
  // With validate-only set, a plan POST still creates, and its validation request is compared as
  // raw bytes.
  uv1::CreatePlanResponse plan;
  plan.mutable_plan()->set_id("p9");
  gw->user.on("CreatePlan", Reply::message(plan));
  r = gw->request("POST", "/v1/plans", {kBearer, kJson, {"x-tarvex-validate-only", "true"}}, R"({"plan":{"name":"n"}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"plan\":" + json_of(plan.plan()) + "}");
  auto calls = user_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request, std::string("\x0a\x03\x32\x01n", 5));
}

// The path id is percent-decoded before use, so "ck%201" becomes "ck 1". The answer echoes that id
// rather than the reply's own id, "other".
TEST_F(Catalog, PostProvisionLink) {
  uv1::AfterStripeCheckoutResponse reply;
  reply.set_id("other");
  reply.set_service_instance_id("si-1");
  reply.set_success_url("https://pay.example/ok?a=1&b=\"2\"");
  gw->user.on("AfterStripeCheckout", Reply::message(reply));
  auto r = gw->get("/v1/actionPostProvisionServiceInstances/ck%201", {kBearer});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The link comes back as JSON with the success URL escaped inside it, not as a redirect.
  EXPECT_FALSE(r.has("location"));
  EXPECT_EQ(r.body,
            R"({"actionPostProvisionServiceInstance":{"id":"ck 1","serviceInstanceId":"si-1","successUrl":"https://pay.example/ok?a=1&b=\"2\""}})");
  auto calls = user_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/tarvex.user.v1.User/AfterStripeCheckout");
  EXPECT_EQ(calls[0].parsed<uv1::AfterStripeCheckoutRequest>().id(), "ck 1");
  // The route forwards no credentials, even though the client gave Bearer ones.
  EXPECT_FALSE(calls[0].header("authorization"));

  // A reply without its fields still gives all three keys.
  gw->user.on("AfterStripeCheckout", Reply::bytes(""));
  EXPECT_EQ(gw->get("/v1/actionPostProvisionServiceInstances/c2").body,
            R"({"actionPostProvisionServiceInstance":{"id":"c2","serviceInstanceId":"","successUrl":""}})");

  struct Failure {
    Reply reply;
    int status;
    std::string body;
  };
  // gRPC NOT_FOUND and FAILED_PRECONDITION map to 404 and 412, with the message as body. A missing
  // reply message, or one that cannot be decoded, gives 500, and none of these answers has a
  // content type.
  std::vector<Failure> failures;
  failures.push_back({Reply::error(grpc::StatusCode::NOT_FOUND, "no checkout c3"), 404, "no checkout c3"});
  failures.push_back({Reply::error(grpc::StatusCode::FAILED_PRECONDITION, "not paid"), 412, "not paid"});
  failures.push_back({Reply::none(), 500, "Missing response message."});
  failures.push_back({Reply::bytes(std::string("\x10\x01", 2)), 500, "failed to decode Protobuf message"});
  for (auto& f : failures) {
    gw->user.on("AfterStripeCheckout", f.reply);
    r = gw->get("/v1/actionPostProvisionServiceInstances/c3");
    EXPECT_EQ(r.status, f.status) << f.body;
    EXPECT_TRUE(r.body.starts_with(f.body)) << r.body;
    EXPECT_FALSE(r.has("content-type")) << f.body;
  }

  // The handler logs the decoded id at trace level; wait_for allows up to five seconds for that
  // line to appear.
  gw->get("/v1/actionPostProvisionServiceInstances/a%20b");
  EXPECT_TRUE(gw->process->wait_for(
      "TRACE tarvex_rest_server_new::v1::action_post_provision_service_instances] get(a b)", std::chrono::seconds(5)));
}

// Methods and paths outside the routes give 404 with an empty body, even with credentials and a
// JSON body, and call nothing. This includes an empty id, a missing id and an extra path segment.
TEST_F(Catalog, RoutesThatDoNotExist) {
  for (auto [m, t] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/v1/plans/p1"},
           {"POST", "/v1/services/s1"},
           {"DELETE", "/v1/serviceInstances"},
           {"PATCH", "/v1/plans"},
           {"GET", "/v1/services/s1/x"},
           {"GET", "/v1/actionPostProvisionServiceInstances/"},
           {"GET", "/v1/actionPostProvisionServiceInstances"},
           {"GET", "/v1/actionPostProvisionServiceInstances/a/b"},
           {"POST", "/v1/actionPostProvisionServiceInstances/a"},
       }) {
    auto r = gw->request(m, t, {kBearer, kJson}, "{}");
    EXPECT_EQ(r.status, 404) << m << " " << t;
    EXPECT_EQ(r.body, "");
  }
  EXPECT_TRUE(user_calls().empty());
}

}  // namespace
}  // namespace tarvex::testing
