// Devices, device types, endpoints, HATs and HAT types through the binary.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "json/helpers.hpp"
#include "support/resource_checks.hpp"
#include "tarvex/user/v1/common.pb.h"
#include "tarvex/user/v1/device_types_rpc.pb.h"
#include "tarvex/user/v1/devices_rpc.pb.h"
#include "tarvex/user/v1/endpoints_rpc.pb.h"
#include "tarvex/user/v1/hats_rpc.pb.h"

namespace tarvex::testing {
namespace {

namespace pb = google::protobuf;
namespace uv1 = tarvex::user::v1;

// Looks up a generated message type by name inside the tarvex.user.v1 package and returns a new,
// empty instance of it, so the tests can build any request, reply or record from a string such as
// "Device" or "FindDevicesRequest". A name that is not found is reported as a test failure
// carrying that name.
std::unique_ptr<pb::Message> make(const std::string& message) {
  const auto* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName("tarvex.user.v1." + message);
  EXPECT_TRUE(d) << message;
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Field 1 of a request or reply: its filter or its record.
pb::Message* first(pb::Message& m) { return m.GetReflection()->MutableMessage(&m, m.GetDescriptor()->FindFieldByNumber(1)); }

// Compares field values through the reflection-based MessageDifferencer instead of serialized
// bytes, so a failing case can be printed with ShortDebugString rather than as raw bytes.
bool equal(const pb::Message& a, const pb::Message& b) { return pb::util::MessageDifferencer::Equals(a, b); }

// Adds the two request helpers shared by every test below; gw, user_calls, log_mark and log_since
// come from GatewaySuite.
class Hardware : public GatewaySuite {
 protected:
  // A request with a JSON body only when it has one.
  static HttpResponse send(const std::string& method, const std::string& target, const std::string& body = "",
                           Headers h = {kBearer}) {
    // The JSON content type is added only when there is a body. h is taken by value, so the
    // default {kBearer} is never changed; passing {} sends no headers at all, which some tests use
    // to leave out authorization.
    if (!body.empty()) h.push_back(kJson);
    return gw->request(method, target, h, body);
  }
  // The one call a GET made, checked for its method.
  static RecordedCall only_call(const std::string& rpc, const std::string& what) {
    // Holds the calls the mock user service has recorded since its last clear, so each test clears
    // before a request whose calls it inspects.
    auto calls = user_calls();
    EXPECT_EQ(calls.size(), 1u) << what;
    // Returning early keeps calls[0] from being read on an empty list; the caller then receives a
    // default RecordedCall.
    if (calls.empty()) return {};
    // Recorded methods are full gRPC paths, so callers pass only the short name, for example
    // "FindDevices".
    EXPECT_EQ(calls[0].method, "/tarvex.user.v1.User/" + rpc) << what;
    return calls[0];
  }
};

// A table of query strings, each paired with the DeviceFilter it must become. Together the cases
// show these rules. A key without '=' gives an empty string. List keys split on commas, and a
// percent-encoded comma splits too; empty pieces and duplicates are kept. Only the first
// occurrence of a key counts, for list keys as well. '+' and '=' inside a value stay literal.
// Escapes that do not decode to valid UTF-8 stay as written. Brackets may be percent-encoded in
// either case. Unknown keys and other spellings are ignored, and stray '&' or a second '?' are
// skipped.
TEST_F(Hardware, DeviceFilterFromTheQueryString) {
  using F = uv1::DeviceFilter;
  struct Case {
    std::string query;  // after /v1/devices
    // Fills the expected filter; a lambda that sets nothing means an empty filter.
    std::function<void(F&)> want;
  };
  const std::vector<Case> cases = {
      {"", [](F&) {}},
      {"?", [](F&) {}},
      {"?filter[name]=", [](F& f) { f.set_name(""); }},
      {"?filter[name]", [](F& f) { f.set_name(""); }},
      {"?filter[ids]=", [](F& f) { f.add_ids(""); }},
      {"?filter[ids]", [](F& f) { f.add_ids(""); }},
      {"?filter[ids]=a,,b", [](F& f) { for (auto* s : {"a", "", "b"}) f.add_ids(s); }},
      {"?filter[ids]=a,", [](F& f) { for (auto* s : {"a", ""}) f.add_ids(s); }},
      {"?filter[ids]=,a,a", [](F& f) { for (auto* s : {"", "a", "a"}) f.add_ids(s); }},
      {"?filter[tags]=x%2Cy", [](F& f) { for (auto* s : {"x", "y"}) f.add_tags(s); }},
      {"?filter[tags]=x,%20y", [](F& f) { for (auto* s : {"x", " y"}) f.add_tags(s); }},
      {"?filter[macAddrs]=a,b&filter[macAddrs]=c", [](F& f) { for (auto* s : {"a", "b"}) f.add_mac_addrs(s); }},
      {"?filter[name]=a+b", [](F& f) { f.set_name("a+b"); }},
      {"?filter[name]=a=b", [](F& f) { f.set_name("a=b"); }},
      {"?filter[name]=a&filter[name]=b", [](F& f) { f.set_name("a"); }},
      {"?filter[name]&filter[name]=b", [](F& f) { f.set_name(""); }},
      {"?filter[name]=%FF", [](F& f) { f.set_name("%FF"); }},
      {"?filter[name]=%e2%82%ac%zz", [](F& f) { f.set_name("\xe2\x82\xac%zz"); }},
      {"?filter%5BserialNumber%5D=S1", [](F& f) { f.set_serial_number("S1"); }},
      {"?filter%5bserialNumber%5d=S1", [](F& f) { f.set_serial_number("S1"); }},
      {"?filter[serialnumber]=S1&filter[serial_number]=S2&serialNumber=S3", [](F&) {}},
      {"?filter[foo]=1&page=2&sort=name", [](F&) {}},
      {"?filter[extraFilter]=x&filter[extra_filter]=y", [](F&) {}},
      {"?&&filter[id]=x&&", [](F& f) { f.set_id("x"); }},
      {"??filter[id]=q", [](F& f) { f.set_id("q"); }},
      {"?filter[ownerTeam]=t&filter[ownerUser]=u&filter[deviceType]=&filter[macAddr]=m&filter[chassis]=c",
       [](F& f) {
         // deviceType= is expected as an empty string, just as a bare key is, while the other keys
         // in the same query are each set independently.
         f.set_owner_team("t");
         f.set_owner_user("u");
         f.set_device_type("");
         f.set_mac_addr("m");
         f.set_chassis("c");
       }},
  };
  for (const Case& c : cases) {
    // Clearing first lets only_call see the single FindDevices call made by this query.
    gw->user.clear();
    auto r = send("GET", "/v1/devices" + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    uv1::FindDevicesRequest want;
    // mutable_filter is called for every case, so even an empty query expects a request that
    // carries a filter.
    c.want(*want.mutable_filter());
    auto got = only_call("FindDevices", c.query).parsed<uv1::FindDevicesRequest>();
    EXPECT_TRUE(equal(got, want)) << c.query << "\n got: " << got.ShortDebugString();
    // No query asks for a field mask, including the case with page and sort.
    EXPECT_FALSE(got.has_field_mask());
  }
}

// Each key sets its own field, by its kind; keys of other modules and other spellings set nothing.
TEST_F(Hardware, EveryFilterKeyFillsItsField) {
  struct Key {
    // field is the protobuf field name in snake_case, while key is the query form in camelCase.
    std::string path, rpc, key, field;  // field empty: the key sets nothing
  };
  // Entries with an empty field check keys that must be ignored: a key that belongs to another
  // resource, a different capitalisation (filter[Device]), a key without the filter[] wrapper
  // (device), or a name the filter does not have.
  const std::vector<Key> keys = {
      {"/v1/devices", "FindDevices", "filter[assetTag]", "asset_tag"},
      {"/v1/devices", "FindDevices", "filter[chassis]", "chassis"},
      {"/v1/devices", "FindDevices", "filter[createdBy]", "created_by"},
      {"/v1/devices", "FindDevices", "filter[id]", "id"},
      {"/v1/devices", "FindDevices", "filter[macAddr]", "mac_addr"},
      {"/v1/devices", "FindDevices", "filter[name]", "name"},
      {"/v1/devices", "FindDevices", "filter[ownerTeam]", "owner_team"},
      {"/v1/devices", "FindDevices", "filter[ownerUser]", "owner_user"},
      {"/v1/devices", "FindDevices", "filter[serialNumber]", "serial_number"},
      {"/v1/devices", "FindDevices", "filter[deviceType]", "device_type"},
      {"/v1/devices", "FindDevices", "filter[ids]", "ids"},
      {"/v1/devices", "FindDevices", "filter[tags]", "tags"},
      {"/v1/devices", "FindDevices", "filter[macAddrs]", "mac_addrs"},
      {"/v1/devices", "FindDevices", "filter[device]", ""},
      {"/v1/deviceTypes", "FindDeviceTypes", "filter[ids]", "ids"},
      {"/v1/deviceTypes", "FindDeviceTypes", "filter[id]", ""},
      {"/v1/deviceTypes", "FindDeviceTypes", "filter[name]", ""},
      {"/v1/endpoints", "FindEndpoints", "filter[name]", "name"},
      {"/v1/endpoints", "FindEndpoints", "filter[ownerServiceInstance]", "owner_service_instance"},
      {"/v1/endpoints", "FindEndpoints", "filter[serviceInstance]", "service_instance"},
      {"/v1/endpoints", "FindEndpoints", "filter[device]", "device"},
      {"/v1/endpoints", "FindEndpoints", "filter[Device]", ""},
      {"/v1/endpoints", "FindEndpoints", "device", ""},
      {"/v1/endpoints", "FindEndpoints", "filter[deviceId]", ""},
      {"/v1/hatTypes", "FindHatTypes", "filter[ids]", ""},
      {"/v1/hats", "FindHats", "filter[deviceId]", ""},
      {"/v1/hats", "FindHats", "filter[ids]", ""},
  };
  for (const Key& k : keys) {
    gw->user.clear();
    const std::string what = k.path + " " + k.key;
    // A comma only cuts the value of a list key.
    EXPECT_EQ(send("GET", k.path + "?" + k.key + "=v%2Cw").status, 200) << what;
    auto want = make(k.rpc + "Request");
    // When the request type declares no fields, the expected message stays empty, so the recorded
    // request must be empty bytes.
    if (want->GetDescriptor()->field_count() > 0) {
      // MutableMessage marks field 1 as present, so the expected bytes include the filter even
      // when the key sets no field inside it.
      pb::Message* filter = first(*want);
      if (!k.field.empty()) {
        const auto* f = filter->GetDescriptor()->FindFieldByName(k.field);
        // A field name that the filter lacks ends the test here, before its descriptor is used.
        ASSERT_TRUE(f) << what;
        if (f->is_repeated()) {
          filter->GetReflection()->AddString(filter, f, "v");
          filter->GetReflection()->AddString(filter, f, "w");
        } else {
          filter->GetReflection()->SetString(filter, f, "v,w");
        }
      }
    }
    // The bytes too: the filter is always sent, field masks never, and the HAT list is empty.
    EXPECT_EQ(only_call(k.rpc, what).request, want->SerializeAsString()) << what;
  }
}

TEST_F(Hardware, CredentialsPerRoute) {
  // Every POST and PUT route expects two calls, Validate<X> followed by Create<X> or Update<X>;
  // the other routes expect one call each.
  const std::vector<CredentialRoute> routes = {
      {"DELETE", "/v1/devices/d1", "", {"DeleteDevice"}},
      {"GET", "/v1/devices", "", {"FindDevices"}},
      {"GET", "/v1/devices/d1", "", {"FindDevice"}},
      {"POST", "/v1/devices", R"({"device":{}})", {"ValidateDevice", "CreateDevice"}},
      {"PUT", "/v1/devices", R"({"device":{}})", {"ValidateDevice", "UpdateDevice"}},
      {"DELETE", "/v1/deviceTypes/t1", "", {"DeleteDeviceType"}},
      {"GET", "/v1/deviceTypes", "", {"FindDeviceTypes"}, true},
      {"GET", "/v1/deviceTypes/t1", "", {"FindDeviceType"}, true},
      {"POST", "/v1/deviceTypes", R"({"deviceType":{}})", {"ValidateDeviceType", "CreateDeviceType"}},
      {"PUT", "/v1/deviceTypes", R"({"deviceType":{}})", {"ValidateDeviceType", "UpdateDeviceType"}},
      {"GET", "/v1/endpoints", "", {"FindEndpoints"}},
      {"GET", "/v1/endpoints/e1", "", {"FindEndpoint"}},
      {"DELETE", "/v1/hats/h1", "", {"DeleteHat"}},
      {"GET", "/v1/hats", "", {"FindHats"}},
      {"GET", "/v1/hats/h1", "", {"FindHat"}},
      {"POST", "/v1/hats", R"({"hat":{}})", {"ValidateHat", "CreateHat"}},
      {"PUT", "/v1/hats", R"({"hat":{}})", {"ValidateHat", "UpdateHat"}},
      {"DELETE", "/v1/hatTypes/t1", "", {"DeleteHatType"}},
      {"GET", "/v1/hatTypes", "", {"FindHatTypes"}, true},
      {"GET", "/v1/hatTypes/t1", "", {"FindHatType"}, true},
      {"POST", "/v1/hatTypes", R"({"hatType":{}})", {"ValidateHatType", "CreateHatType"}},
      {"PUT", "/v1/hatTypes", R"({"hatType":{}})", {"ValidateHatType", "UpdateHatType"}},
  };
  // Gives every Find, Create and Update RPC of the five record kinds the same kEmptyRecordReply
  // bytes; Delete and Validate calls get no reply registered here.
  for (const char* x : {"Device", "DeviceType", "Endpoint", "Hat", "HatType"})
    for (const char* verb : {"Find", "Create", "Update"}) gw->user.always(verb + std::string(x), Reply::bytes(kEmptyRecordReply));
  // Four Authorization variants: none is expected to give 401 with "Authorization is required",
  // and the Token scheme is expected to give 500.
  expect_credentials(*gw, routes, {{std::nullopt, 401, "Authorization is required"}, {"Bearer a.b"}, {"Basic dTpw"}, {"Token x", 500}});
}

// The four writable records: what the body holds reaches both calls unchanged, POST and PUT
// validate alike, and the answer is the stored record alone.
struct Writable {
  // x is the message name used both for make() and to form the RPC names Validate<x>, Create<x>
  // and Update<x>.
  std::string path, key, x;  // "/v1/devices", "device", "Device"
  // Each lambda casts to its concrete type, so the message passed in must have been created with
  // make(x).
  std::function<void(pb::Message&)> fill;  // the record as sent
};

// The four record kinds that accept POST and PUT. Endpoints are left out; their write routes are
// expected to answer 404 in the last test.
std::vector<Writable> writables() {
  return {
      {"/v1/devices", "device", "Device",
       [](pb::Message& m) { m.CopyFrom(json::testing::full_device()); }},
      {"/v1/deviceTypes", "deviceType", "DeviceType",
       [](pb::Message& m) {
         auto& t = dynamic_cast<uv1::DeviceType&>(m);
         t.set_id("dt1");
         // The empty manufacturer, the zero-filled timestamps and the empty submessages make sure
         // values that are set but empty reach both RPCs exactly as sent.
         t.set_manufacturer("");
         t.set_part_number("PN");
         t.mutable_created_at()->set_seconds(5);
       }},
      {"/v1/hats", "hat", "Hat",
       [](pb::Message& m) {
         auto& h = dynamic_cast<uv1::Hat&>(m);
         h.set_device_id("d1");
         h.set_hat_type_id("");
         h.mutable_deleted_at();
       }},
      {"/v1/hatTypes", "hatType", "HatType",
       [](pb::Message& m) {
         auto& t = dynamic_cast<uv1::HatType&>(m);
         t.set_id("ht1");
         t.set_url("https://example.com/hat");
         t.mutable_capabilities();
       }},
  };
}

// The reply of Create<X>/Update<X>: the stored record and, where the reply has one, the
// changed part that the answer leaves out.
std::string write_reply(const std::string& rpc, const pb::Message& stored) {
  // Builds Create<X>Response or Update<X>Response by name and places the stored record in field 1.
  auto reply = make(rpc + "Response");
  first(*reply)->CopyFrom(stored);
  const auto* d = reply->GetDescriptor();
  const auto* r = reply->GetReflection();
  // Sets the id "changed-part" so that any leak of the changed part into the answer would show up
  // in the exact body comparison.
  auto mark = [](pb::Message* m) { m->GetReflection()->SetString(m, m->GetDescriptor()->FindFieldByName("id"), "changed-part"); };
  // FindFieldByName returns null for reply types that lack the field, so only replies that have
  // changed_chasses (one element is added) or changed_device get a marked part.
  if (const auto* f = d->FindFieldByName("changed_chasses")) mark(r->AddMessage(reply.get(), f));
  if (const auto* f = d->FindFieldByName("changed_device")) mark(r->MutableMessage(reply.get(), f));
  return reply->SerializeAsString();
}

TEST_F(Hardware, WriteFlow) {
  for (const Writable& w : writables()) {
    // sent is the record in the body, while stored differs from it and carries only the id
    // "from-service". This shows that the answer comes from the service reply and not from the
    // body.
    auto sent = make(w.x);
    w.fill(*sent);
    auto stored = make(w.x);
    stored->GetReflection()->SetString(stored.get(), stored->GetDescriptor()->FindFieldByName("id"), "from-service");
    // The extra "other" key, holding an array, a nested object and a null, comes before the record
    // key. The expected requests hold only the record, so such keys must be ignored. For devices
    // the body reads {"other":[1,{"x":null}],"device":{...}}.
    const std::string body = R"({"other":[1,{"x":null}],")" + w.key + "\":" + json_of(*sent) + "}";
    // Keeps the parsed Validate request of POST at index 0 and of PUT at index 1, for the
    // comparison after the loop.
    std::unique_ptr<pb::Message> validated[2];
    // put == 0 runs POST with Create<X>; put == 1 runs PUT with Update<X>.
    for (int put = 0; put < 2; ++put) {
      const std::string rpc = (put ? "Update" : "Create") + w.x;
      const std::string what = (put ? "PUT " : "POST ") + w.path;
      gw->user.clear();
      gw->user.on(rpc, Reply::bytes(write_reply(rpc, *stored)));
      // PUT sends the one-element array form.
      auto r = send(put ? "PUT" : "POST", w.path, put ? "[" + json_of(*sent) + "]" : body);
      EXPECT_EQ(r.status, 200) << what << ": " << r.body;
      EXPECT_EQ(r.header("content-type"), "application/json") << what;
      // The answer is exactly {"<key>": stored}, with nothing of the marked changed part.
      EXPECT_EQ(r.body, "{\"" + w.key + "\":" + json_of(*stored) + "}") << what;
      auto calls = user_calls();
      // ASSERT rather than EXPECT, because calls[0] and calls[1] are indexed below.
      ASSERT_EQ(calls.size(), 2u) << what;
      EXPECT_EQ(calls[0].method, "/tarvex.user.v1.User/Validate" + w.x) << what;
      EXPECT_EQ(calls[1].method, "/tarvex.user.v1.User/" + rpc) << what;
      // Whole requests: nothing beside the record (a device's `is_update` stays false on PUT too).
      auto want_validate = make("Validate" + w.x + "Request");
      first(*want_validate)->CopyFrom(*sent);
      validated[put] = make("Validate" + w.x + "Request");
      ASSERT_TRUE(validated[put]->ParseFromString(calls[0].request));
      EXPECT_TRUE(equal(*validated[put], *want_validate)) << what << "\n" << validated[put]->ShortDebugString();
      auto want_write = make(rpc + "Request");
      first(*want_write)->CopyFrom(*sent);
      auto written = make(rpc + "Request");
      ASSERT_TRUE(written->ParseFromString(calls[1].request));
      EXPECT_TRUE(equal(*written, *want_write)) << what;
    }
    // POST and PUT must produce the same Validate request from the same record.
    EXPECT_TRUE(equal(*validated[0], *validated[1])) << w.path;

    // Validation errors are the answer to PUT as to POST; nothing is written.
    uv1::ValidateDeviceResponse verdict;  // every Validate<X>Response has this one field
    // Reply::message sends the encoding of this one message as the reply to every Validate<X>,
    // whatever the record kind.
    verdict.add_errors()->set_status("422");
    verdict.mutable_errors(0)->set_title("bad");
    uv1::ErrorObjects doc;
    *doc.mutable_error_object() = verdict.errors();
    for (const char* method : {"POST", "PUT"}) {
      gw->user.clear();
      gw->user.on("Validate" + w.x, Reply::message(verdict));
      // PUT is sent the object form here, so PUT accepts both the object and the one-element
      // array.
      auto r = send(method, w.path, body);
      EXPECT_EQ(r.status, 422) << method << " " << w.path;
      EXPECT_EQ(r.body, json_of(doc)) << method << " " << w.path;
      // Only the Validate call is recorded, which shows that no Create or Update follows a failed
      // validation.
      EXPECT_EQ(user_calls().size(), 1u) << method << " " << w.path;
    }
  }
}

TEST_F(Hardware, RefusedBodiesMakeNoCallAndNoEntryLine) {
  // Remembers the current end of the log, so the check at the end reads only lines written by this
  // test.
  size_t mark = log_mark();
  for (const Writable& w : writables()) {
    const std::string k = "\"" + w.key + "\"";
    // The column is the length of the input consumed when the parser stops. For a device with a
    // null record, {"device":null is 1 + 8 + 1 + 4 = 14 characters, giving "column 14".
    auto column = [](const std::string& prefix) { return " at line 1 column " + std::to_string(prefix.size()); };
    struct Case {
      std::string body, text;
    };
    // Covers an empty object, an empty array, a null record, a duplicated key, a non-object value,
    // a two-element array and input cut off before its closing brace.
    const std::vector<Case> cases = {
        {"{}", "missing field `" + w.key + "`" + column("{}")},
        {"[]", "invalid length 0, expected struct Json" + w.x + " with 1 element" + column("[]")},
        {"{" + k + ":null}", "invalid type: null, expected struct tarvex.user.v1." + w.x + column("{" + k + ":null")},
        {"{" + k + ":{}," + k + ":{}}", "duplicate field `" + w.key + "`" + column("{" + k + ":{}," + k)},
        {"true", "invalid type: boolean `true`, expected struct Json" + w.x + column("true")},
        {"[{},{}]", "trailing characters" + column("[{},{")},
        {"{" + k + ":{}", "EOF while parsing an object" + column("{" + k + ":{}")},
    };
    for (const Case& c : cases) {
      for (const char* method : {"POST", "PUT"}) {
        // No authorization header: the body is judged first.
        auto r = send(method, w.path, c.body, {});
        EXPECT_EQ(r.status, 400) << method << " " << w.path << " " << c.body;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, "Json deserialize error: " + c.text) << method << " " << w.path;
      }
    }
  }
  // None of the 56 requests (4 kinds × 7 bodies × 2 methods) reaches the user service.
  EXPECT_TRUE(user_calls().empty());
  // No post() or put() entry line appears, so a refused body stops the request before that line is
  // written, unlike the missing authorization in the last test.
  for (auto& l : log_since(mark)) EXPECT_TRUE(l.find("post()") == std::string::npos && l.find("put()") == std::string::npos) << l;
}

TEST_F(Hardware, EnvelopesKeepTheReplyOrder) {
  // Builds a Find<X>s reply holding two records in field 1, with ids "b" then "a". Because they
  // are in reverse order, a sorted answer would fail the check.
  auto two = [](const std::string& rpc) {
    auto reply = make(rpc + "Response");
    const auto* list = reply->GetDescriptor()->FindFieldByNumber(1);
    for (const char* id : {"b", "a"}) {
      pb::Message* m = reply->GetReflection()->AddMessage(reply.get(), list);
      m->GetReflection()->SetString(m, m->GetDescriptor()->FindFieldByName("id"), id);
    }
    return reply;
  };
  struct Case {
    std::string path, rpc, key;
  };
  for (const Case& c : std::vector<Case>{{"/v1/devices", "FindDevices", "devices"},
                                         {"/v1/deviceTypes", "FindDeviceTypes", "deviceTypes"},
                                         {"/v1/endpoints", "FindEndpoints", "endpoints"},
                                         {"/v1/hats", "FindHats", "hats"},
                                         {"/v1/hatTypes", "FindHatTypes", "hatTypes"}}) {
    auto reply = two(c.rpc);
    const auto* list = reply->GetDescriptor()->FindFieldByNumber(1);
    const auto* r = reply->GetReflection();
    gw->user.on(c.rpc, Reply::message(*reply));
    auto got = send("GET", c.path);
    EXPECT_EQ(got.status, 200) << c.path;
    // The expected list keeps b before a, the order the service returned them in.
    EXPECT_EQ(got.body, "{\"" + c.key + "\":[" + json_of(r->GetRepeatedMessage(*reply, list, 0)) + "," +
                            json_of(r->GetRepeatedMessage(*reply, list, 1)) + "]}");
    // Empty bytes decode to a reply with no records, and the answer must still contain the key
    // with an empty array.
    gw->user.on(c.rpc, Reply::bytes(""));
    EXPECT_EQ(send("GET", c.path).body, "{\"" + c.key + "\":[]}") << c.path;
  }
  // A record with no optional field set: its plain keys alone.
  struct One {
    std::string target, rpc, body;
  };
  // With an empty record, only plain fields appear, as empty strings or an empty list, and
  // optional fields are left out. The device's expected body is built from a default Device
  // instead of a literal.
  for (const One& c : std::vector<One>{
           {"/v1/deviceTypes/x", "FindDeviceType", R"({"deviceType":{"id":"","createdByUserId":""}})"},
           {"/v1/endpoints/x", "FindEndpoint", R"({"endpoint":{"id":"","name":"","createdByAccountId":"","supportedProtocolSchemes":[]}})"},
           {"/v1/hats/x", "FindHat", R"({"hat":{"id":"","deviceId":"","createdByUserId":""}})"},
           {"/v1/hatTypes/x", "FindHatType", R"({"hatType":{"id":"","createdByUserId":""}})"},
           {"/v1/devices/x", "FindDevice", "{\"device\":" + json_of(uv1::Device()) + "}"}}) {
    gw->user.on(c.rpc, Reply::bytes(kEmptyRecordReply));
    auto r = send("GET", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(Hardware, ADeviceReadAsksForRelatedRecordsAndAnswersTheDeviceAlone) {
  uv1::FindDeviceResponse reply;
  *reply.mutable_device() = json::testing::full_device();
  auto* related = reply.mutable_related();
  related->add_chasses()->set_id("c1");
  related->add_hats()->set_id("h1");
  related->add_device_types()->set_id("dt1");
  gw->user.on("FindDevice", Reply::message(reply));
  auto r = send("GET", "/v1/devices/abc");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"device\":" + json_of(reply.device()) + "}");
  // The request bytes are written out by hand, so the exact encoding is checked. The read's 7
  // bytes are the delete's 5 with two more added.
  EXPECT_EQ(only_call("FindDevice", "read").request, std::string("\x0a\x03" "abc" "\x10\x01", 7));
  // Only the read carries the flag.
  gw->user.clear();
  send("DELETE", "/v1/devices/abc");
  EXPECT_EQ(only_call("DeleteDevice", "delete").request, std::string("\x0a\x03" "abc", 5));
}

TEST_F(Hardware, EnumerationNumbersWithoutANameCannotBeWritten) {
  struct Bad {
    std::string name;
    std::function<void(uv1::Device&)> spoil;
    int number;
  };
  const std::vector<Bad> bads = {
      {"indicator led 3", [](uv1::Device& d) { d.set_indicator_led(static_cast<uv1::RedfishComputerSystem::IndicatorLed>(3)); }, 3},
      {"indicator led -1", [](uv1::Device& d) { d.set_indicator_led(static_cast<uv1::RedfishComputerSystem::IndicatorLed>(-1)); }, -1},
      {"second interface of type 2",
       [](uv1::Device& d) {
         // The first interface has a named type, so the failure must come from the second; every
         // element of the list is checked, not just the first.
         d.add_redfish_ethernet_interfaces()->set_ethernet_interface_type(uv1::RedfishEthernetInterface::Virtual);
         d.add_redfish_ethernet_interfaces()->set_ethernet_interface_type(static_cast<uv1::RedfishEthernetInterface::Type>(2));
       },
       2},
  };
  for (const Bad& b : bads) {
    uv1::Device bad = json::testing::full_device();
    // Clearing first means the only interfaces are the ones spoil adds.
    bad.clear_redfish_ethernet_interfaces();
    b.spoil(bad);
    const std::string text = "Json serialize error: Invalid variant " + std::to_string(b.number);
    EXPECT_EQ(expect_unwritable(*gw, "Device", "Devices", "/v1/devices", bad, R"({"device":{}})", text).size(), 1u)
        << b.name;
    // An update is answered the same, its changed chasses aside.
    uv1::UpdateDeviceResponse updated;
    *updated.mutable_device() = bad;
    // The changed chasses in the update reply do not change the outcome, which is the same 500 and
    // serialize error text.
    updated.add_changed_chasses()->set_id("c1");
    gw->user.on("UpdateDevice", Reply::message(updated));
    auto r = send("PUT", "/v1/devices", R"({"device":{}})");
    EXPECT_EQ(r.status, 500) << b.name;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << b.name;
    EXPECT_EQ(r.body, text) << b.name;
  }
}

// Parts of a reply that the answer drops are decoded all the same: one that does not decode
// fails the request, a delete included.
TEST_F(Hardware, DroppedPartsMustDecode) {
  const std::string not_utf8_name("\xa2\x01\x01\xff", 4);  // Device.name (20) = 0xFF
  struct Case {
    std::string method, target, body, rpc, reply, text;
  };
  // Each error text names the failing field first and its containing messages outward, for example
  // Chassis.id inside Related.chasses inside FindDeviceResponse.related.
  const std::vector<Case> cases = {
      {"GET", "/v1/devices/d1", "", "FindDevice", std::string("\x0a\x00\x12\x05\x0a\x03\x0a\x01\xff", 9),
       "Chassis.id: Related.chasses: FindDeviceResponse.related: invalid string value: data is not UTF-8 encoded"},
      {"PUT", "/v1/devices", R"({"device":{}})", "UpdateDevice", std::string("\x0a\x00\x12\x02\x08\x01", 6),
       "Chassis.id: UpdateDeviceResponse.changed_chasses: invalid wire type: Varint (expected LengthDelimited)"},
      {"POST", "/v1/hats", R"({"hat":{}})", "CreateHat", std::string("\x0a\x00\x12\x05\x0a\x01", 6),
       "CreateHatResponse.changed_device: buffer underflow"},
      {"PUT", "/v1/hats", R"({"hat":{}})", "UpdateHat", std::string("\x0a\x00\x12\x04", 4) + not_utf8_name,
       "Device.name: UpdateHatResponse.changed_device: invalid string value: data is not UTF-8 encoded"},
      {"DELETE", "/v1/hats/h1", "", "DeleteHat", std::string("\x0a\x04", 2) + not_utf8_name,
       "Device.name: DeleteHatResponse.changed_device: invalid string value: data is not UTF-8 encoded"},
  };
  // Each reply holds a record the answer could use, plus a broken part the answer drops; the
  // broken part alone must fail the request with 500.
  for (const Case& c : cases) {
    gw->user.clear();
    gw->user.on(c.rpc, Reply::bytes(c.reply));
    auto r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 500) << c.rpc;
    EXPECT_EQ(r.body, "failed to decode Protobuf message: " + c.text) << c.rpc;
  }
  // Well formed, they change nothing: a delete still answers 204 with nothing.
  uv1::DeleteHatResponse deleted;
  // A well-formed changed device in a delete reply still gives 204 with an empty body and no
  // content type.
  deleted.mutable_changed_device()->set_name("d");
  gw->user.on("DeleteHat", Reply::message(deleted));
  auto r = send("DELETE", "/v1/hats/h1");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.has("content-type"));
}

TEST_F(Hardware, RepliesWithoutTheirRecordAndFailedCalls) {
  struct Case {
    std::string method, target, body, rpc, reply;
  };
  // Each reply lacks the record in field 1: some are empty bytes, and others hold only another
  // part, as the trailing notes say.
  const std::vector<Case> cases = {
      {"GET", "/v1/devices/d1", "", "FindDevice", std::string("\x12\x00", 2)},  // related alone
      {"GET", "/v1/deviceTypes/t1", "", "FindDeviceType", ""},
      {"GET", "/v1/endpoints/e1", "", "FindEndpoint", ""},
      {"GET", "/v1/hats/h1", "", "FindHat", ""},
      {"GET", "/v1/hatTypes/t1", "", "FindHatType", ""},
      {"POST", "/v1/devices", R"({"device":{}})", "CreateDevice", ""},
      {"PUT", "/v1/devices", R"({"device":{}})", "UpdateDevice", std::string("\x12\x00", 2)},
      {"POST", "/v1/deviceTypes", R"({"deviceType":{}})", "CreateDeviceType", ""},
      {"PUT", "/v1/hats", R"({"hat":{}})", "UpdateHat", std::string("\x12\x00", 2)},  // changed device alone
      {"POST", "/v1/hatTypes", R"({"hatType":{}})", "CreateHatType", ""},
  };
  for (const Case& c : cases) {
    gw->user.on(c.rpc, Reply::bytes(c.reply));
    auto r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 500) << c.rpc;
    EXPECT_EQ(r.body, "Missing record in response.") << c.rpc;
  }
  // A NOT_FOUND status from the service becomes 404, with the status message as the plain body.
  gw->user.on("FindDeviceType", Reply::error(grpc::StatusCode::NOT_FOUND, "no device type t1"));
  gw->user.on("DeleteHatType", Reply::error(grpc::StatusCode::NOT_FOUND, "no HAT type t1"));
  gw->user.on("FindEndpoints", Reply::none());
  // The three requests are sent while the vector is being built, after all three replies are
  // registered; the loop only checks their answers.
  for (auto [r, status, text] : std::vector<std::tuple<HttpResponse, int, std::string>>{
           {send("GET", "/v1/deviceTypes/t1"), 404, "no device type t1"},
           {send("DELETE", "/v1/hatTypes/t1"), 404, "no HAT type t1"},
           {send("GET", "/v1/endpoints"), 500, "Missing response message."}}) {
    EXPECT_EQ(r.status, status) << text;
    EXPECT_EQ(r.body, text);
    EXPECT_FALSE(r.has("content-type")) << text;
  }
}

TEST_F(Hardware, EntryLinesAndRoutesThatDoNotExist) {
  size_t mark = log_mark();
  // The id is percent-decoded before logging, so "a%20b" is expected to appear as get_single(a b).
  send("GET", "/v1/devices/a%20b");
  // Sent with no headers, so it is refused, but the entry line delete(t1) is still expected.
  send("DELETE", "/v1/deviceTypes/t1", "", {});  // refused, but the line is written first
  send("GET", "/v1/endpoints");
  // Unlike a refused body, a missing authorization still leaves the put() entry line in the log.
  send("PUT", "/v1/hats", R"({"hat":{}})", {});
  send("GET", "/v1/hatTypes");
  // Waits up to five seconds for the last request's line before reading the log, so that the
  // earlier lines can be looked for.
  EXPECT_TRUE(gw->process->wait_for("TRACE tarvex_rest_server_new::v1::hat_types] get_many()", std::chrono::seconds(5)));
  auto lines = log_since(mark);
  for (const char* want : {"TRACE tarvex_rest_server_new::v1::devices] get_single(a b)",
                           "TRACE tarvex_rest_server_new::v1::device_types] delete(t1)",
                           "TRACE tarvex_rest_server_new::v1::endpoints] get_many()",
                           "TRACE tarvex_rest_server_new::v1::hats] put()",
                           "TRACE tarvex_rest_server_new::v1::hat_types] get_many()"}) {
    bool found = false;
    // ends_with lets anything come before the matched text on a log line.
    for (auto& l : lines) found = found || l.ends_with(want);
    EXPECT_TRUE(found) << want;
  }

  gw->user.clear();
  // Method and path pairs that have no route, including any write to endpoints, a PUT with an id,
  // a DELETE without one, and a path with an extra segment.
  for (auto [m, t] : std::vector<std::pair<std::string, std::string>>{{"POST", "/v1/endpoints"},
                                                                      {"PUT", "/v1/endpoints"},
                                                                      {"DELETE", "/v1/endpoints/e1"},
                                                                      {"DELETE", "/v1/endpoints"},
                                                                      {"PUT", "/v1/devices/d1"},
                                                                      {"DELETE", "/v1/hats"},
                                                                      {"POST", "/v1/hatTypes/t1"},
                                                                      {"GET", "/v1/deviceTypes/t1/x"}}) {
    // A body and the default bearer header are sent, so the 404 cannot come from a missing body or
    // missing authorization.
    auto r = send(m, t, "{}");
    EXPECT_EQ(r.status, 404) << m << " " << t;
    EXPECT_EQ(r.body, "") << m << " " << t;
  }
  // None of these requests reaches the user service.
  EXPECT_TRUE(user_calls().empty());
}

}  // namespace
}  // namespace tarvex::testing
