// Applications, templates and tags through the binary.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "protocol/wire.hpp"
#include "support/gateway.hpp"
#include "support/resource_checks.hpp"
#include "tarvex/user/v1/common_rpc.pb.h"
#include "tarvex/user/v1/content_rpc.pb.h"

namespace tarvex::testing {
namespace {

namespace pb = google::protobuf;
namespace uv1 = tarvex::user::v1;
using Opt = std::optional<std::string>;
// A list request whose filter is present and empty.
const std::string kEmptyFilter("\x0a\x00", 2);

// Field 1 holding `m`: the Validate, Create and Update requests, and the single replies.
std::string at_field_1(const pb::Message& m) { return wire::len_field(1, m.SerializeAsString()); }

// Records with every field set, and their JSON.
uv1::Tag full_tag() {
  uv1::Tag t;
  t.set_id("t1");
  t.set_name("blue");
  // The empty description is set on purpose: kFullTagJson still carries "description":"", while
  // the minimal tag t0 below has no "description" key at all. So the writer decides on presence,
  // not on the value.
  t.set_description("");
  t.set_html_color("#0000ff");
  // With 5000000 ns the expected "createdAt" ends in ".005": the fraction is written with 3, 6 or
  // 9 digits, whichever is the fewest that hold it. So 120000 ns below gives ".000120" and
  // 123456789 ns gives all nine digits.
  wire::set_ts(t.mutable_created_at(), 1700000000, 5000000);
  t.set_created_by_user_id("u1");
  wire::set_ts(t.mutable_deleted_at(), 1700000001, 123456789);
  t.set_deleted_by_user_id("u2");
  wire::set_ts(t.mutable_updated_at(), 1700000001, 120000);
  t.set_updated_by_user_id("u3");
  return t;
}
// camelCase keys in the proto's field order, and each timestamp in RFC 3339 form with an explicit
// "+00:00" offset. The tests compare this text byte for byte, so key order and spacing matter.
const char* const kFullTagJson =
    R"({"id":"t1","name":"blue","description":"","htmlColor":"#0000ff","createdAt":"2023-11-14T22:13:20.005+00:00",)"
    R"("createdByUserId":"u1","deletedAt":"2023-11-14T22:13:21.123456789+00:00","deletedByUserId":"u2",)"
    R"("updatedAt":"2023-11-14T22:13:21.000120+00:00","updatedByUserId":"u3"})";

uv1::Template full_template() {
  uv1::Template t;
  t.set_id("p1");
  t.set_name("web");
  // An empty but present service id is written as "serviceId":"", whereas the minimal template p0
  // has no service id and gets no "serviceId" key.
  t.set_service_id("");
  t.set_contents("line 1\nline \"2\"");
  // Zero nanos: the expected "createdAt" has no fraction at all, and one nanosecond in "deletedAt"
  // takes all nine digits.
  wire::set_ts(t.mutable_created_at(), 1704067200, 0);
  t.set_created_by_user_id("u1");
  wire::set_ts(t.mutable_deleted_at(), 1704067200, 1);
  t.set_deleted_by_user_id("u2");
  // updated_at is earlier than created_at; the writer is expected to pass it through without
  // complaint.
  wire::set_ts(t.mutable_updated_at(), 1600000000, 0);
  t.set_updated_by_user_id("");
  return t;
}
const char* const kFullTemplateJson =
    R"({"id":"p1","name":"web","serviceId":"","contents":"line 1\nline \"2\"","createdAt":"2024-01-01T00:00:00+00:00",)"
    R"("createdByUserId":"u1","deletedAt":"2024-01-01T00:00:00.000000001+00:00","deletedByUserId":"u2",)"
    R"("updatedAt":"2020-09-13T12:26:40+00:00","updatedByUserId":""})";

uv1::Application full_application() {
  uv1::Application a;
  a.set_id("a1");
  a.set_name("app");
  a.set_run_at_device_id("d1");
  // Seconds and nanos both zero still count as a set timestamp, so "createdAt" appears as the
  // epoch rather than being dropped.
  wire::set_ts(a.mutable_created_at(), 0, 0);
  a.set_created_by_user_id("");
  // 500000000 ns comes out as ".500": three digits are enough for it.
  wire::set_ts(a.mutable_deleted_at(), 1600000000, 500000000);
  a.set_deleted_by_user_id("u2");
  wire::set_ts(a.mutable_updated_at(), 1704067200, 0);
  a.set_updated_by_user_id("u3");
  return a;
}
const char* const kFullApplicationJson =
    R"({"id":"a1","name":"app","runAtDeviceId":"d1","createdAt":"1970-01-01T00:00:00+00:00","createdByUserId":"",)"
    R"("deletedAt":"2020-09-13T12:26:40.500+00:00","deletedByUserId":"u2","updatedAt":"2024-01-01T00:00:00+00:00",)"
    R"("updatedByUserId":"u3"})";

// What differs between the three modules in these tests.
struct Module {
  // The URL prefix of the module; the item routes append "/<id>" to it.
  std::string path;          // "/v1/tags"
  std::string name, plural;  // "Tag", "Tags"
  // The JSON envelope keys: the single-record key wraps request and reply bodies, and the list key
  // wraps Find-many replies.
  std::string single, list;  // envelope keys
  // Compared with the final part of the handler's TRACE target, as in
  // "tarvex_rest_server_new::v1::tags".
  std::string log;           // log target's last part
};
// WriteFlow indexes this by position (0 applications, 1 templates, 2 tags), so the order must not
// change.
const std::vector<Module> kModules = {
    {"/v1/applications", "Application", "Applications", "application", "applications", "applications"},
    {"/v1/templates", "Template", "Templates", "template", "templates", "templates"},
    {"/v1/tags", "Tag", "Tags", "tag", "tags", "tags"},
};

class Content : public GatewaySuite {};

TEST_F(Content, CredentialMatrix) {
  std::vector<CredentialRoute> routes;
  for (const Module& m : kModules) {
    // Standing replies with an empty record, so that every route given accepted credentials can
    // run its whole chain of calls.
    for (const char* rpc : {"Find", "Create", "Update"}) gw->user.always(rpc + m.name, Reply::bytes(kEmptyRecordReply));
    // The smallest body each reader accepts, so a credential refusal can't be confused with a body
    // refusal.
    const std::string body = "{\"" + m.single + "\":{}}";
    // Each route lists the service methods it is expected to call in order; POST and PUT validate
    // before they write.
    routes.insert(routes.end(), {
                                    {"DELETE", m.path + "/x1", "", {"Delete" + m.name}},
                                    {"GET", m.path, "", {"Find" + m.plural}},
                                    {"GET", m.path + "/x1", "", {"Find" + m.name}},
                                    {"POST", m.path, body, {"Validate" + m.name, "Create" + m.name}},
                                    {"PUT", m.path, body, {"Validate" + m.name, "Update" + m.name}},
                                });
  }
  // The table pins the scheme check: no header gives 401, while a scheme written in other case or
  // an unknown scheme gives 500 with the same text. The match on "Bearer" and "Basic" is therefore
  // case-sensitive.
  expect_credentials(*gw, routes,
                     {
                         {std::nullopt, 401, "Authorization is required"},
                         {"Bearer a.b"},
                         {"Basic dTpw"},
                         {"bearer a.b", 500, "A bearer token or basic token is required"},
                         {"Token x", 500, "A bearer token or basic token is required"},
                     });
}

TEST_F(Content, FiltersReachTheServiceAsExactBytes) {
  // An absent argument leaves that filter field unset, while "" sets it empty. The two serialize
  // differently, which is what several cases below check.
  auto templates = [](Opt created_by, Opt name, Opt service) {
    uv1::FindTemplatesRequest r;
    auto* f = r.mutable_filter();
    if (created_by) f->set_created_by(*created_by);
    if (name) f->set_name(*name);
    if (service) f->set_service(*service);
    return r.SerializeAsString();
  };
  // Each id, including empty ones, becomes its own repeated entry, in order.
  auto tags = [](std::vector<std::string> ids) {
    uv1::FindTagsRequest r;
    auto* f = r.mutable_filter();
    for (auto& id : ids) f->add_ids(id);
    return r.SerializeAsString();
  };
  // Per these cases: keys are percent-decoded and matched case-sensitively, and a value is split
  // only at its first '='. '+' stays a literal plus, and a malformed or invalid escape is kept as
  // written. The first of repeated keys wins ("u-7" over "u-8", "x" over "y"). A key with no '='
  // gives an empty value, and ids split on commas after decoding, so "%2C" splits too and empty
  // pieces are kept.
  const std::vector<ListRequestCase> cases = {
      // Applications read no query: the request is empty, without even an empty filter.
      {"/v1/applications", ""},
      {"/v1/applications?filter[name]=x", ""},
      {"/v1/applications?createdBy=u&filter[ids]=a,b", ""},
      {"/v1/templates", kEmptyFilter},
      {"/v1/templates?", kEmptyFilter},
      {"/v1/templates?createdBy=u-7&filter[name]=web&filter[service]=s-9", templates("u-7", "web", "s-9")},
      {"/v1/templates?filter[createdBy]=u-7", kEmptyFilter},
      {"/v1/templates?createdBy=u-7&createdBy=u-8", templates("u-7", {}, {})},
      {"/v1/templates?filter[name]", templates({}, "", {})},
      {"/v1/templates?filter[name]=", templates({}, "", {})},
      {"/v1/templates?filter%5Bname%5D=web%20app", templates({}, "web app", {})},
      {"/v1/templates?created%42y=u", templates("u", {}, {})},
      {"/v1/templates?filter[name]=web+app", templates({}, "web+app", {})},
      {"/v1/templates?filter[name]=%FF", templates({}, "%FF", {})},
      {"/v1/templates?filter[name]=100%&filter[service]=%zz%4", templates({}, "100%", "%zz%4")},
      {"/v1/templates?filter[name]=web=app", templates({}, "web=app", {})},
      {"/v1/templates?=x&createdBy=u-7", templates("u-7", {}, {})},
      {"/v1/templates?==createdBy=u-7", templates("u-7", {}, {})},
      {"/v1/templates??createdBy=u-7", templates("u-7", {}, {})},
      {"/v1/templates?&&filter[service]=&&", templates({}, {}, "")},
      {"/v1/templates?CreatedBy=a&createdby=b&filter[Name]=c", kEmptyFilter},
      {"/v1/templates?filter[name]=a%26b%3Dc", templates({}, "a&b=c", {})},
      {"/v1/tags", kEmptyFilter},
      {"/v1/tags?filter[ids]=a,,b", tags({"a", "", "b"})},
      {"/v1/tags?filter[ids]=a,,b,", tags({"a", "", "b", ""})},
      {"/v1/tags?filter[ids]", tags({""})},
      {"/v1/tags?filter[ids]=", tags({""})},
      {"/v1/tags?filter[ids]=,", tags({"", ""})},
      {"/v1/tags?filter[ids]=a%2Cb", tags({"a", "b"})},
      {"/v1/tags?filter[ids]=x&filter[ids]=y", tags({"x"})},
      {"/v1/tags?filter[ids]=a+b,%20c", tags({"a+b", " c"})},
      {"/v1/tags?filter[ids]=%FF,a", tags({"%FF", "a"})},
      {"/v1/tags?filter%5Bids%5D=q", tags({"q"})},
      {"/v1/tags?filter[id]=x&Filter[ids]=y&ids=z", kEmptyFilter},
      {"/v1/tags?=filter[ids]=q", tags({"q"})},
  };
  // Each list call's request must equal the expected serialized bytes exactly, not just parse to
  // an equal message.
  expect_list_requests(*gw, cases, {kBearer});

  // Only get_many reads a query; ids reach the service decoded.
  gw->user.clear();
  // Only the single Find needs a record to answer; the two deletes are checked purely by the
  // request they send.
  gw->user.always("FindTemplate", Reply::bytes(kEmptyRecordReply));
  // The query on a single-item route is ignored, and the id "web%20app" reaches the service
  // decoded as "web app".
  gw->get("/v1/templates/web%20app?createdBy=u", {kBearer});
  // "%2F" decodes to '/' inside the id rather than adding a path segment, giving "a/b c".
  gw->request("DELETE", "/v1/tags/a%2Fb%20c?filter[ids]=x", {kBearer});
  gw->request("DELETE", "/v1/applications/%E2%82%AC%FF", {kBearer});
  auto calls = user_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].parsed<uv1::FindTemplateRequest>().id(), "web app");
  EXPECT_EQ(calls[1].parsed<uv1::DeleteTagRequest>().id(), "a/b c");
  // A valid multi-byte escape stays as its three bytes, while the lone "%FF" becomes the UTF-8
  // replacement character EF BF BD.
  EXPECT_EQ(calls[2].parsed<uv1::DeleteApplicationRequest>().id(), "\xE2\x82\xAC\xEF\xBF\xBD");
}

TEST_F(Content, RecordsAreWrittenInTheirOwnForm) {
  uv1::FindTagsResponse tags;
  *tags.add_tags() = full_tag();
  // "createdByUserId" is written even when unset, as "", whereas unset optional fields such as
  // "description" are left out.
  tags.add_tags()->set_id("t0");  // the minimal tag: "id", "name" and "createdByUserId" only
  tags.mutable_tags(1)->set_name("n");
  uv1::FindTemplatesResponse templates;
  *templates.add_templates() = full_template();
  templates.add_templates()->set_id("p0");  // no service: no "serviceId"
  uv1::FindApplicationsResponse applications;
  *applications.add_applications() = full_application();
  // A wholly empty application still yields "id", "name" and "createdByUserId", each as an empty
  // string.
  applications.add_applications();

  struct Case {
    std::string rpc, target;
    std::string reply, body;
  };
  // An empty reply parses as a list with no records, so it yields an empty JSON array rather than
  // an error.
  const std::vector<Case> cases = {
      {"FindTags", "/v1/tags", tags.SerializeAsString(),
       std::string(R"({"tags":[)") + kFullTagJson + R"(,{"id":"t0","name":"n","createdByUserId":""}]})"},
      {"FindTag", "/v1/tags/t1", at_field_1(full_tag()), std::string(R"({"tag":)") + kFullTagJson + "}"},
      {"FindTags", "/v1/tags", "", R"({"tags":[]})"},
      {"FindTemplates", "/v1/templates", templates.SerializeAsString(),
       std::string(R"({"templates":[)") + kFullTemplateJson +
           R"(,{"id":"p0","name":"","contents":"","createdByUserId":""}]})"},
      {"FindTemplate", "/v1/templates/p1", at_field_1(full_template()),
       std::string(R"({"template":)") + kFullTemplateJson + "}"},
      {"FindTemplates", "/v1/templates", "", R"({"templates":[]})"},
      {"FindApplications", "/v1/applications", applications.SerializeAsString(),
       std::string(R"({"applications":[)") + kFullApplicationJson + R"(,{"id":"","name":"","createdByUserId":""}]})"},
      {"FindApplication", "/v1/applications/a1", at_field_1(full_application()),
       std::string(R"({"application":)") + kFullApplicationJson + "}"},
      {"FindApplications", "/v1/applications", "", R"({"applications":[]})"},
  };
  for (const Case& c : cases) {
    gw->user.on(c.rpc, Reply::bytes(c.reply));
    auto r = gw->get(c.target, {kBearer});
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }

  // A record that cannot be written spoils the whole answer, list or single.
  struct Bad {
    // The cases: nanos of -1 fails the integer conversion, and 2^50 seconds lies outside the
    // datetime writer's range.
    int64_t seconds;
    int32_t nanos;
    std::string text;
  };
  for (const Bad& b : std::vector<Bad>{{0, -1, "out of range integral type conversion attempted"},
                                       {int64_t{1} << 50, 0, "invalid or out-of-range datetime"}}) {
    // The bad tag is second in the list, so a good record before it does not save the answer; the
    // whole list becomes a 500.
    uv1::Tag bad = full_tag();
    wire::set_ts(bad.mutable_updated_at(), b.seconds, b.nanos);
    uv1::FindTagsResponse list;
    *list.add_tags() = full_tag();
    *list.add_tags() = bad;
    uv1::Application bad_app;
    wire::set_ts(bad_app.mutable_deleted_at(), b.seconds, b.nanos);
    uv1::Template bad_template;
    wire::set_ts(bad_template.mutable_created_at(), b.seconds, b.nanos);
    gw->user.on("FindTags", Reply::message(list));
    gw->user.on("FindApplication", Reply::bytes(at_field_1(bad_app)));
    // An empty Validate reply carries no errors, so the POST goes on to CreateTemplate and fails
    // only when its reply is written.
    gw->user.on("ValidateTemplate", Reply::bytes(""));
    gw->user.on("CreateTemplate", Reply::bytes(at_field_1(bad_template)));
    // Covers the three writers: a list, a single read and the answer to a write.
    for (auto r : {gw->get("/v1/tags", {kBearer}), gw->get("/v1/applications/a", {kBearer}),
                   send("POST", "/v1/templates", R"({"template":{}})")}) {
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, "Json serialize error: " + b.text);
    }
  }

  // A reply without its record is never a 200.
  for (const Module& m : kModules) {
    gw->user.on("Find" + m.name, Reply::bytes(""));
    gw->user.on("Validate" + m.name, Reply::bytes(""));
    // An empty reply or one holding only an unknown field both leave field 1 unset, which every
    // single-record route turns into this 500.
    gw->user.on("Update" + m.name, Reply::bytes(std::string("\x12\x00", 2)));  // only an unknown field
    for (auto r : {gw->get(m.path + "/x", {kBearer}), send("PUT", m.path, "{\"" + m.single + "\":{}}")}) {
      EXPECT_EQ(r.status, 500) << m.path;
      EXPECT_EQ(r.body, "Missing record in response.") << m.path;
    }
  }
}

TEST_F(Content, WriteFlow) {
  struct Case {
    // Case holds references, so the records declared above must outlive the cases vector.
    const Module& m;
    std::string body;              // as the client sends it
    const pb::Message& sent;       // the record both calls carry
    const pb::Message& returned;   // the service's record
    std::string answer;
  };
  uv1::Tag sent_tag;
  sent_tag.set_id("t1");  // a POST that carries an id passes it on
  sent_tag.set_name("n");
  wire::set_ts(sent_tag.mutable_created_at(), 1704067200, 0);
  // No id is set here: a PUT body without one is forwarded without one.
  uv1::Template sent_template;  // a PUT without an id is passed on as it is
  sent_template.set_contents("x");
  sent_template.set_service_id("s1");
  uv1::Application sent_app;
  sent_app.set_name("app");
  // An explicit empty value, matching the body's "updatedByUserId":"", so the forwarded record
  // must carry the field as set.
  sent_app.set_updated_by_user_id("");
  const uv1::Tag tag = full_tag();
  const uv1::Template tmpl = full_template();
  const uv1::Application app = full_application();
  // The tag body mixes an unknown top-level key with snake_case names, and its +01:00 offset is
  // folded into UTC seconds 1704067200. The template body uses the one-element array form, with a
  // null "deletedAt" that is simply left unset. The application body has an unknown field that is
  // ignored.
  const std::vector<Case> cases = {
      {kModules[2], R"({"other":[1,{"tag":2}],"tag":{"id":"t1","name":"n","created_at":"2024-01-01T01:00:00+01:00"}})",
       sent_tag, tag, std::string(R"({"tag":)") + kFullTagJson + "}"},
      {kModules[1], R"([{"contents":"x","service_id":"s1","deletedAt":null}])", sent_template, tmpl,
       std::string(R"({"template":)") + kFullTemplateJson + "}"},
      {kModules[0], R"({"application":{"name":"app","updatedByUserId":"","unknown":null}})", sent_app, app,
       std::string(R"({"application":)") + kFullApplicationJson + "}"},
  };
  for (const Case& c : cases) {
    // The same body goes to both POST and PUT: the two share the reader and differ only in the
    // write method called after Validate.
    for (const std::string method : {"POST", "PUT"}) {
      const std::string write = (method == "POST" ? "Create" : "Update") + c.m.name;
      const std::string what = method + " " + c.m.path;
      gw->user.clear();
      gw->user.on("Validate" + c.m.name, Reply::bytes(""));
      gw->user.on(write, Reply::bytes(at_field_1(c.returned)));
      auto r = send(method, c.m.path, c.body);
      EXPECT_EQ(r.status, 200) << what << ": " << r.body;
      EXPECT_EQ(r.header("content-type"), "application/json") << what;
      EXPECT_EQ(r.body, c.answer) << what;
      auto calls = user_calls();
      ASSERT_EQ(calls.size(), 2u) << what;
      EXPECT_EQ(calls[0].method, "/tarvex.user.v1.User/Validate" + c.m.name) << what;
      EXPECT_EQ(calls[1].method, "/tarvex.user.v1.User/" + write) << what;
      // Validate and the write receive identical bytes, so the record is read once and is not
      // altered between the two calls.
      EXPECT_EQ(calls[0].request, at_field_1(c.sent)) << what;
      EXPECT_EQ(calls[1].request, at_field_1(c.sent)) << what;
      EXPECT_EQ(calls[1].header("authorization"), "Bearer t") << what;
    }
  }

  // Validation errors are the answer, with the first object's status, and nothing is written.
  uv1::ValidateTagResponse verdict;
  // The first error object's "422" becomes the HTTP status; the second object's "400" only appears
  // in the body.
  verdict.add_errors()->set_status("422");
  verdict.mutable_errors(0)->set_title("name is required");
  verdict.add_errors()->set_status("400");
  uv1::ErrorObjects doc;
  *doc.mutable_error_object() = verdict.errors();
  for (const Module& m : kModules) {
    gw->user.clear();
    // One ValidateTagResponse serves all three modules because each Validate reply keeps its
    // errors at field 1.
    gw->user.on("Validate" + m.name, Reply::message(verdict));  // errors sit at field 1 in every reply
    auto r = send("POST", m.path, "{\"" + m.single + "\":{}}");
    EXPECT_EQ(r.status, 422) << m.path;
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Unset string fields are written as "" and meta as an empty object in every error object.
    EXPECT_EQ(r.body,
              R"({"errorObject":[{"id":"","title":"name is required","detail":"","status":"422","code":"","meta":{}},)"
              R"({"id":"","title":"","detail":"","status":"400","code":"","meta":{}}]})")
        << m.path;
    // Only Validate was called: a verdict with errors stops the request before Create.
    EXPECT_EQ(user_calls().size(), 1u) << m.path;
  }

  // A failed call ends the request with its status.
  struct Failure {
    std::string method, failing;  // "Validate", "Create" or "Update"
    grpc::StatusCode code;
    int http;
    size_t calls;
  };
  for (const Module& m : kModules) {
    // Status mapping under test: NOT_FOUND to 404, INVALID_ARGUMENT to 400, UNAUTHENTICATED to
    // 401, PERMISSION_DENIED to 403. The last column counts calls: 1 if Validate fails, 2 if the
    // write fails.
    for (const Failure& f : std::vector<Failure>{{"POST", "Validate", grpc::StatusCode::NOT_FOUND, 404, 1},
                                                 {"PUT", "Validate", grpc::StatusCode::INVALID_ARGUMENT, 400, 1},
                                                 {"POST", "Create", grpc::StatusCode::UNAUTHENTICATED, 401, 2},
                                                 {"PUT", "Update", grpc::StatusCode::PERMISSION_DENIED, 403, 2}}) {
      gw->user.clear();
      // When the failure is in the write, Validate is given an empty reply so that the request
      // gets past it.
      gw->user.on("Validate" + m.name, f.failing == "Validate" ? Reply::error(f.code, "no: " + m.name) : Reply::bytes(""));
      if (f.failing != "Validate") gw->user.on(f.failing + m.name, Reply::error(f.code, "no: " + m.name));
      auto r = send(f.method, m.path, "[{}]");
      EXPECT_EQ(r.status, f.http) << f.method << " " << m.path;
      EXPECT_EQ(r.body, "no: " + m.name);
      // A failed call answers with the status message as its body and no content-type header.
      EXPECT_FALSE(r.has("content-type"));
      EXPECT_EQ(user_calls().size(), f.calls) << f.method << " " << m.path;
    }
  }
}

TEST_F(Content, BodyReaders) {
  uv1::Tag tag;
  tag.set_name("n");
  tag.set_html_color("#00ff00");
  uv1::Tag described;
  described.set_description("x");
  uv1::Template deleted_by;
  deleted_by.set_deleted_by_user_id("u");
  uv1::Application app;
  wire::set_ts(app.mutable_created_at(), 1704067200, 0);
  app.set_run_at_device_id("d");
  const uv1::Tag empty_tag;
  struct Read {
    std::string target, body;
    const pb::Message& record;
  };
  // What each record reader takes, null first and a value after it included.
  const std::vector<Read> reads = {
      {"/v1/tags", R"({"tag":{"name":"n","html_color":"#00ff00","created_at":null}})", tag},
      {"/v1/tags", R"({"tag":{"description":null,"description":"x"}})", described},
      {"/v1/tags", R"({"tag":{"ID":"x","Name":"y","extra":{"a":[1,{"b":null}]}},"tag2":1})", empty_tag},
      {"/v1/tags", R"({"Tag":{"name":"no"},"tag":{}})", empty_tag},
      {"/v1/templates", R"({"template":{"deleted_by_user_id":null,"deletedByUserId":"u"}})", deleted_by},
      {"/v1/templates", " [ {\"deletedByUserId\" : \"u\"} ] \r\n\t", deleted_by},
      {"/v1/applications",
       R"({"application":{"createdAt":"2024-01-01T01:00:00+01:00","run_at_device_id":null,"runAtDeviceId":"d","updatedAt":null,"updated_at":null}})",
       app},
  };
  for (const Read& c : reads) {
    gw->user.clear();
    // Validate is made to fail with "stop", so each request ends after one call, and that call's
    // bytes show exactly what the reader built.
    gw->user.on(c.target == "/v1/tags" ? "ValidateTag" : c.target == "/v1/templates" ? "ValidateTemplate" : "ValidateApplication",
                Reply::error(grpc::StatusCode::INVALID_ARGUMENT, "stop"));
    auto r = send("POST", c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, "stop") << c.body;
    auto calls = user_calls();
    ASSERT_EQ(calls.size(), 1u) << c.body;
    EXPECT_EQ(calls[0].request, at_field_1(c.record)) << c.body;
  }

  struct Refusal {
    std::string target, body, text;
  };
  // Once a field holds a value, naming it again under either spelling is a duplicate, even with
  // null. Null is refused outright for fields such as id, name, contents and createdByUserId. Each
  // column points just past the offending token.
  const std::vector<Refusal> refusals = {
      // Envelopes.
      {"/v1/applications", "{}", "missing field `application` at line 1 column 2"},
      {"/v1/applications", "[]", "invalid length 0, expected struct JsonApplication with 1 element at line 1 column 2"},
      {"/v1/applications", R"({"application":{},"application":{}})", "duplicate field `application` at line 1 column 31"},
      {"/v1/templates", "null", "invalid type: null, expected struct JsonTemplate at line 1 column 4"},
      {"/v1/templates", R"([{},{}])", "trailing characters at line 1 column 5"},
      {"/v1/templates", R"([{},])", "trailing comma at line 1 column 5"},
      {"/v1/tags", R"({"Tag":{}})", "missing field `tag` at line 1 column 10"},
      {"/v1/tags", R"("tag")", "invalid type: string \"tag\", expected struct JsonTag at line 1 column 5"},
      {"/v1/tags", R"({"tag":{}} {"tag":{}})", "trailing characters at line 1 column 12"},
      {"/v1/tags", "", "EOF while parsing a value at line 1 column 0"},
      // Records.
      {"/v1/tags", R"({"tag":[]})", "invalid type: sequence, expected struct tarvex.user.v1.Tag at line 1 column 9"},
      {"/v1/tags", R"({"tag":null})", "invalid type: null, expected struct tarvex.user.v1.Tag at line 1 column 11"},
      {"/v1/tags", R"({"tag":{"htmlColor":"a","html_color":null}})", "duplicate field `htmlColor` at line 1 column 36"},
      {"/v1/tags", R"({"tag":{"createdAt":"2024-01-01T00:00:00Z","created_at":"2024-01-01T00:00:00Z"}})",
       "duplicate field `createdAt` at line 1 column 55"},
      {"/v1/tags", R"({"tag":{"id":null}})", "invalid type: null, expected a string at line 1 column 17"},
      {"/v1/templates", R"({"template":{"deletedByUserId":"u","deleted_by_user_id":null}})",
       "duplicate field `deletedByUserId` at line 1 column 55"},
      {"/v1/templates", R"({"template":{"serviceId":"s","service_id":"t"}})", "duplicate field `serviceId` at line 1 column 41"},
      {"/v1/templates", R"({"template":{"contents":null}})", "invalid type: null, expected a string at line 1 column 28"},
      {"/v1/templates", R"({"template":{"createdByUserId":null}})", "invalid type: null, expected a string at line 1 column 35"},
      {"/v1/applications", R"({"application":{"runAtDeviceId":7}})",
       "invalid type: integer `7`, expected a string at line 1 column 33"},
      {"/v1/applications", R"({"application":{"name":null}})", "invalid type: null, expected a string at line 1 column 27"},
      {"/v1/applications", R"({"application":{"updatedAt":5}})",
       "invalid type: integer `5`, expected a date string at line 1 column 29"},
      {"/v1/applications", R"({"application":{"createdByUserId":"a","created_by_user_id":"b"}})",
       "duplicate field `createdByUserId` at line 1 column 58"},
  };
  gw->user.clear();
  size_t mark = log_mark();
  for (const Refusal& c : refusals) {
    for (const char* method : {"POST", "PUT"}) {
      // The body is judged before credentials, so an unauthenticated request with a bad body gets
      // a 400 rather than a 401.
      auto r = send(method, c.target, c.body, {});  // no credentials: the body is judged first
      EXPECT_EQ(r.status, 400) << c.body;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.body;
      EXPECT_EQ(r.body, "Json deserialize error: " + c.text) << method << " " << c.body;
    }
  }
  // A date the reader cannot take is refused with the date parser's text.
  auto r = send("POST", "/v1/tags", R"({"tag":{"updatedAt":"2024-05-01T12:00:00"}})", {});
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("Json deserialize error: premature end of input at line 1 column ")) << r.body;
  EXPECT_TRUE(user_calls().empty());
  // A body refused while reading never enters the handler, so no "post()" or "put()" entry line
  // may appear.
  for (auto& l : log_since(mark)) {
    EXPECT_TRUE(l.find("post()") == std::string::npos && l.find("put()") == std::string::npos) << l;
  }
}

TEST_F(Content, EntryLinesAndRoutesThatDoNotExist) {
  size_t mark = log_mark();
  for (const Module& m : kModules) {
    // No credentials are sent: the entry line is logged before the credential check fails, and no
    // call reaches the service.
    gw->request("GET", m.path + "?filter[ids]=a");
    gw->request("GET", m.path + "/a%2Fb%20c");
    gw->request("DELETE", m.path + "/x%0Ay");
    send("POST", m.path, "[{}]", {});
    send("PUT", m.path, "[{}]", {});
  }
  // The tags PUT is the last request sent, so once its line shows up the lines of all earlier
  // requests should already be in the log.
  EXPECT_TRUE(gw->process->wait_for("TRACE tarvex_rest_server_new::v1::tags] put()", std::chrono::seconds(5)));
  auto since = log_since(mark);
  for (const Module& m : kModules) {
    // Entry lines log the decoded id, and a decoded newline is escaped as "\n", so "x%0Ay" appears
    // as delete(x\ny).
    for (const char* text : {"get_many()", "get_single(a/b c)", "delete(x\\ny)", "post()", "put()"}) {
      const std::string want = "TRACE tarvex_rest_server_new::v1::" + m.log + "] " + text;
      size_t found = 0;
      // Exactly one match per module and text: each request logs its entry once, and the modules'
      // log targets never overlap.
      for (auto& l : since) found += l.ends_with(want);
      EXPECT_EQ(found, 1u) << want;
    }
  }
  EXPECT_TRUE(user_calls().empty());

  // A wrong method, a trailing slash or an extra path segment matches no route, and gets an empty
  // 404 without any service call.
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/v1/applications/x"},   {"PATCH", "/v1/applications"}, {"GET", "/v1/applications/"},
           {"DELETE", "/v1/tags"},          {"PATCH", "/v1/tags"},         {"GET", "/v1/tags/"},
           {"PATCH", "/v1/templates"},      {"POST", "/v1/templates/t-1"}, {"GET", "/v1/templates/t/1"},
           {"DELETE", "/v1/templates/"}}) {
    auto r = send(method, target, "{}");
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_EQ(r.body, "") << method << " " << target;
  }
  EXPECT_TRUE(user_calls().empty());
}

}  // namespace
}  // namespace tarvex::testing
