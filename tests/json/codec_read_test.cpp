// The reader: key spellings, repeated keys, null, oneofs and every value kind, with the
// refusal texts and the places where reading stops.

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "helpers.hpp"
#include "json/codec.hpp"
#include "tarvex/user/v1/access.pb.h"
#include "tarvex/user/v1/accounts.pb.h"
#include "tarvex/user/v1/catalog.pb.h"
#include "tarvex/user/v1/chassis.pb.h"
#include "tarvex/user/v1/content.pb.h"
#include "tarvex/user/v1/devices.pb.h"
#include "tarvex/user/v1/facilities.pb.h"
#include "tarvex/user/v1/hats.pb.h"
#include "tarvex/user/v1/lambdas.pb.h"
#include "tarvex/user/v1/teams.pb.h"

namespace tarvex::json {
namespace {

namespace v1 = tarvex::user::v1;
using google::protobuf::Message;
using testing::read_error;
using testing::to_json;

std::string at_end(const std::string& text, const std::string& json) {
  return text + " at line 1 column " + std::to_string(json.size());
}

// A document read as a record, then written again; or the refusal.
struct Case {
  // A factory rather than a shared instance, so each call to outcome reads into a new, empty
  // record of the case's type.
  std::function<std::unique_ptr<Message>()> make;
  std::string json;
  std::string expected;  // the record as written again, or the refusal
};

// Fits any generated message type to the factory signature, so a case can be written as
// make<v1::Tag>.
template <class M>
std::unique_ptr<Message> make() {
  return std::make_unique<M>();
}

// Turns one case into a single string: either the refusal text, or the record written back as
// JSON. Both kinds fit in one expected column because a written record always starts with '{' and
// a refusal never does.
std::string outcome(const Case& c) {
  auto m = c.make();
  const std::string error = read_error(c.json, *m);
  if (!error.empty()) {
    // A serialized size of zero means no field with presence was set and no plain field holds a
    // non-default value. A read that fails partway must not leave the fields it already took.
    EXPECT_EQ(m->ByteSizeLong(), 0u) << "a refused read leaves nothing behind: " << c.json;
    return error;
  }
  return to_json(*m);
}

// EXPECT rather than ASSERT, so one failing case does not hide the ones after it. The input JSON
// is printed with each mismatch.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome(c), c.expected) << c.json;
}

// camelCase and snake_case spellings are both accepted, even mixed in one object. The written form
// always uses camelCase in the record's own field order, not the order of the input. A Z offset
// comes back as +00:00, a null optional such as created_at is simply not written, and plain fields
// such as id, name and createdByUserId appear even when the input lacks them.
TEST(ReadRecords, KeySpellings) {
  run({
      {make<v1::Tag>, R"({"htmlColor":"#fff","created_by_user_id":"u","createdAt":"1970-01-01T00:00:00Z"})",
       R"({"id":"","name":"","htmlColor":"#fff","createdAt":"1970-01-01T00:00:00+00:00","createdByUserId":"u"})"},
      {make<v1::Tag>, R"({"name":"n","html_color":"#00ff00","created_at":null})",
       R"({"id":"","name":"n","htmlColor":"#00ff00","createdByUserId":""})"},
      // case matters; unknown keys are skipped whatever their value
      {make<v1::Tag>, R"({"Name":"x","ID":"y","HtmlColor":"z","extra":{"a":[1,{"b":null}]}})",
       R"({"id":"","name":"","createdByUserId":""})"},
      // keys are compared after unescaping
      {make<v1::Tag>, R"({"n\u0061me":"n"})", R"({"id":"","name":"n","createdByUserId":""})"},
      {make<v1::SshKey>, R"({"public_key":"ssh-ed25519 AAAA"})",
       R"({"id":"","name":"","publicKey":"ssh-ed25519 AAAA","createdByUserId":""})"},
      {make<v1::LinkedAccount>, R"({"identity":{"user_name":"octo"}})",
       R"({"id":"","identity":{"emailVerified":false,"userName":"octo"},"identityProvider":"","createdByUserId":""})"},
      // keys a record does not have are skipped
      {make<v1::Role>, R"({"deletedByUserId":"u"})", R"({"id":"","name":"","displayName":"","createdByUserId":""})"},
      {make<v1::Invite>, R"({"updatedAt":"x","updatedByUserId":"u"})", R"({"id":"","type":"IT_Unknown","createdByUserId":""})"},
      {make<v1::RedfishEthernetInterface::DHCPv6>, R"({"useGateway":true,"use_dns_servers":true})", R"({"useDnsServers":true})"},
      {make<v1::RedfishEthernetInterface>, R"({"vlanID":1,"dhcpv4":{}})",
       R"({"ipv4Addresses":[],"ipv4StaticAddresses":[],"ipv6Addresses":[],"ipv6AddressPolicyTable":[],"ipv6StaticAddresses":[],"ipv6StaticDefaultGateways":[],"nameServers":[],"staticNameServers":[]})"},
  });
}

// Both spellings of a field count as one key, and the refusal always names the camelCase form. In
// the first case the column is 32, which is the closing quote of "html_color". A null first value
// counts as not seen, so a later real value is accepted. A real value followed by null is still
// refused. Unknown keys inside a sub-record, such as "a" in capabilities, may repeat without a
// refusal, because they are skipped.
TEST(ReadRecords, RepeatedKeys) {
  run({
      {make<v1::Tag>, R"({"htmlColor":"#fff","html_color":"#000"})",
       "duplicate field `htmlColor` at line 1 column 32"},
      // placed after the key and the blanks behind it
      {make<v1::Tag>, R"({"id":"a" , "id" :"b"})", "duplicate field `id` at line 1 column 17"},
      {make<v1::Tag>, R"({"description":null,"description":"x"})",
       R"({"id":"","name":"","description":"x","createdByUserId":""})"},
      {make<v1::Template>, R"({"deletedByUserId":"u","deleted_by_user_id":null})",
       "duplicate field `deletedByUserId` at line 1 column 43"},
      {make<v1::Template>, R"({"deleted_by_user_id":null,"deletedByUserId":"u"})",
       R"({"id":"","name":"","contents":"","createdByUserId":"","deletedByUserId":"u"})"},
      {make<v1::SshKey>, R"({"publicKey":"a","public_key":"b"})", "duplicate field `publicKey` at line 1 column 29"},
      {make<v1::FileGroup>, R"({"fileInfoIds":["a"],"file_info_ids":["b"]})",
       "duplicate field `fileInfoIds` at line 1 column 36"},
      {make<v1::Hat>, R"({"device_id":"d1","deviceId":"d2"})", "duplicate field `deviceId` at line 1 column 28"},
      {make<v1::RedfishEthernetInterface>, R"({"ipv4Addresses":[],"ipv4_addresses":[]})",
       "duplicate field `ipv4Addresses` at line 1 column 36"},
      {make<v1::RedfishEthernetInterface::VLAN>, R"({"tagged":null,"tagged":true})", R"({"tagged":true})"},
      {make<v1::RedfishEthernetInterface::VLAN>, R"({"tagged":true,"tagged":null})",
       "duplicate field `tagged` at line 1 column 23"},
      {make<v1::IPv6GatewayStaticAddress>, R"({"prefixLength":64,"prefix_length":64})",
       "duplicate field `prefixLength` at line 1 column 34"},
      {make<v1::HatType>, R"({"capabilities":null,"capabilities":{}})",
       R"({"id":"","capabilities":{},"createdByUserId":""})"},
      // repetition is judged per object: a map's member names may repeat
      {make<v1::DataSource>, R"({"properties":{"k":"a","k":"b"}})",
       R"({"id":"","type":"DST_Unknown","name":"","url":"","properties":{"k":"b"},"createdByUserId":""})"},
      {make<v1::HatType>, R"({"capabilities":{"a":1,"a":2}})", R"({"id":"","capabilities":{},"createdByUserId":""})"},
  });
}

// Every member of one oneof shares one slot. Any second non-null member is refused as a duplicate,
// and the refusal names the second member, even when the first was false, as with
// devicesWithTagIds. A null member leaves the slot free. A member set to its default value, such
// as an empty owner_user_id, still fills the slot and is written. Team's ownerTeamId leaves no
// trace in the written record.
TEST(ReadRecords, OneofMembersShareOneSlot) {
  run({
      {make<v1::Chassis>, R"({"ownerTeamId":"t","owner_user_id":"u"})",
       "duplicate field `ownerUserId` at line 1 column 34"},
      {make<v1::Facility>, R"({"ownerUserId":"u","ownerTeamId":"t"})",
       "duplicate field `ownerTeamId` at line 1 column 32"},
      {make<v1::Facility>, R"({"ownerTeamId":null,"ownerUserId":"u"})",
       R"({"id":"","chassisIds":[],"childFacilityIds":[],"name":"","createdByUserId":"","ownerUserId":"u"})"},
      {make<v1::Team>, R"({"ownerUserId":null,"owner_user_id":"u"})",
       R"({"id":"","chassisIds":[],"deviceIds":[],"facilityIds":[],"memberUserIds":[],"name":"","createdByUserId":"","lambdaIds":[],"lambdaTriggerIds":[],"ownerUserId":"u"})"},
      {make<v1::Team>, R"({"ownerUserId":"a","ownerUserId":"b"})", "duplicate field `ownerUserId` at line 1 column 32"},
      {make<v1::Team>, R"({"ownerTeamId":"t"})",
       R"({"id":"","chassisIds":[],"deviceIds":[],"facilityIds":[],"memberUserIds":[],"name":"","createdByUserId":"","lambdaIds":[],"lambdaTriggerIds":[]})"},
      {make<v1::LambdaRunAt>, R"({"controlPlane":true,"allDevices":true})", "duplicate field `allDevices` at line 1 column 33"},
      {make<v1::LambdaRunAt>, R"({"devicesWithTagIds":false,"device_id":"d"})", "duplicate field `deviceId` at line 1 column 38"},
      {make<v1::LambdaRunAt>, R"({"controlPlane":null,"deviceId":"d1"})", R"({"tagIds":[],"deviceId":"d1"})"},
      {make<v1::LambdaRunAt>, R"({"control_plane":false})", R"({"tagIds":[],"controlPlane":false})"},
      {make<v1::LambdaRunAt>, R"({"tag_ids":["a"],"tagIds":["b"]})", "duplicate field `tagIds` at line 1 column 25"},
      {make<v1::ServiceInstance>, R"({"owner_user_id":""})",
       R"({"id":"","serviceId":"","planId":"","deviceIds":[],"sshKeyIds":[],"metadata":{},"privateMetadata":{},"createdByUserId":"","endpointIds":[],"ownerUserId":""})"},
  });
}

// Which kinds accept null depends on the field. Plain strings, booleans, repeated fields, maps and
// list elements refuse null. Optional scalars and sub-records take null as absent. The refusal
// text names the kind found; for scalars it also quotes the value. It then names the kind
// expected, and a sub-record is named by its full message name. The column of a non-object
// top-level value is its last character; for example, null ends at column 4.
TEST(ReadRecords, NullAndWrongKinds) {
  run({
      {make<v1::Tag>, R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {make<v1::Tag>, R"({})", R"({"id":"","name":"","createdByUserId":""})"},
      {make<v1::Application>, R"({"runAtDeviceId":7})", "invalid type: integer `7`, expected a string at line 1 column 18"},
      {make<v1::Application>, R"({"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {make<v1::Application>, R"({"name":{"a":1}})", "invalid type: map, expected a string at line 1 column 8"},
      {make<v1::Service>, R"({"visible":null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {make<v1::Service>, R"({"visible":"true"})", R"(invalid type: string "true", expected a boolean at line 1 column 17)"},
      {make<v1::Service>, R"({"planUpdateable":null,"visible":true})",
       R"({"id":"","name":"","displayName":"","metadata":{},"compatibleImageIds":[],"tags":[],"visible":true,"createdByUserId":"","planIds":[]})"},
      {make<v1::Service>, R"({"metadata":{"k":1}})", "invalid type: integer `1`, expected a string at line 1 column 18"},
      {make<v1::Service>, R"({"tags":"a"})", R"(invalid type: string "a", expected a sequence at line 1 column 11)"},
      {make<v1::Service>, R"({"tags":["a",null]})", "invalid type: null, expected a string at line 1 column 17"},
      {make<v1::LinkedAccount>, R"({"identity":[]})",
       "invalid type: sequence, expected struct tarvex.user.v1.LinkedAccount.Identity at line 1 column 14"},
      {make<v1::LinkedAccount>, R"({"identity":{"emailVerified":null}})",
       "invalid type: null, expected a boolean at line 1 column 33"},
      {make<v1::LinkedAccount>, R"({"identity":null})", R"({"id":"","identityProvider":"","createdByUserId":""})"},
      {make<v1::RedfishEthernetInterface>, R"({"ipv4Addresses":null})",
       "invalid type: null, expected a sequence at line 1 column 21"},
      {make<v1::RedfishEthernetInterface>, R"({"ipv4Addresses":[null]})",
       "invalid type: null, expected struct tarvex.user.v1.IPv4Address at line 1 column 22"},
      {make<v1::RedfishEthernetInterface>, R"({"vlan":null})",
       R"({"ipv4Addresses":[],"ipv4StaticAddresses":[],"ipv6Addresses":[],"ipv6AddressPolicyTable":[],"ipv6StaticAddresses":[],"ipv6StaticDefaultGateways":[],"nameServers":[],"staticNameServers":[]})"},
      {make<v1::RedfishEthernetInterface>, R"({"vlan":{}})",
       R"({"ipv4Addresses":[],"ipv4StaticAddresses":[],"ipv6Addresses":[],"ipv6AddressPolicyTable":[],"ipv6StaticAddresses":[],"ipv6StaticDefaultGateways":[],"nameServers":[],"staticNameServers":[],"vlan":{}})"},
      {make<v1::IPv6StaticAddress>, R"({})", R"({"address":"","prefixLength":0})"},
      {make<v1::IPv6StaticAddress>, R"({"address":null})", "invalid type: null, expected a string at line 1 column 15"},
      {make<v1::IPv6GatewayStaticAddress>, R"({"prefixLength":null})", R"({"address":""})"},
      {make<v1::IPv6AddressPolicy>, R"({"label":"7"})", R"({"label":"7"})"},
      {make<v1::IPv6AddressPolicy>, R"({"label":7})", "invalid type: integer `7`, expected a string at line 1 column 10"},
      {make<v1::Lambda>, R"({"runAt":[1]})",
       "invalid type: sequence, expected struct tarvex.user.v1.LambdaRunAt at line 1 column 10"},
      {make<v1::Lambda>, R"({"luarocksModules":[5]})",
       "invalid type: integer `5`, expected struct tarvex.user.v1.LuaRocksModule at line 1 column 21"},
      {make<v1::LuaRocksModule>, R"({"fileInfoIdsByModule":null})",
       "invalid type: null, expected a map at line 1 column 27"},
      {make<v1::Plan>, R"({"metadataJson":{"a":1}})", "invalid type: map, expected a string at line 1 column 16"},
      {make<v1::HatType>, R"({"capabilities":[]})",
       "invalid type: sequence, expected struct tarvex.user.v1.HatCapabilities at line 1 column 18"},
      {make<v1::HatType>, R"({"capabilities":"x"})",
       R"(invalid type: string "x", expected struct tarvex.user.v1.HatCapabilities at line 1 column 19)"},
      {make<v1::Device>, R"({"oemJson":{"a":1}})", "invalid type: map, expected a string at line 1 column 11"},
      {make<v1::Device>, R"({"macAddrByInterface":null})", "invalid type: null, expected a map at line 1 column 26"},
      {make<v1::Device>, R"({"reservedAt":null,"reserved_at":"2024-01-01T00:00:00Z","indicatorLed":null})",
       R"({"id":"","compatiblePlanIds":[],"redfishEthernetInterfaces":[],"macAddrByInterface":{},"macAddrs":[],"name":"","createdByUserId":"","reservedAt":"2024-01-01T00:00:00+00:00","ancestorChassisIds":[],"ancestorFacilityIds":[],"ipv4AddrByInterface":{},"ipv6AddrByInterface":{},"tagIds":[],"serviceInstanceIds":[],"endpointIds":[]})"},
      // a record is an object, nothing else
      {make<v1::Tag>, R"([])", "invalid type: sequence, expected struct tarvex.user.v1.Tag at line 1 column 2"},
      {make<v1::Tag>, R"(null)", "invalid type: null, expected struct tarvex.user.v1.Tag at line 1 column 4"},
      {make<v1::Tag>, R"("t")", R"(invalid type: string "t", expected struct tarvex.user.v1.Tag at line 1 column 3)"},
  });
}

// 40 members spread over 20 names: k0 to k19 are first given 0 to 19, then given 20 to 39. Each
// name should therefore end with 20 plus its index, for example k3 with 23.
TEST(ReadRecords, MapsKeepTheLaterValueOfARepeatedName) {
  std::string json = R"({"properties":{)";
  for (int i = 0; i < 40; ++i) json += "\"k" + std::to_string(i % 20) + "\":\"" + std::to_string(i) + "\",";
  // Overwrites the trailing comma of the last member to close the inner object; the next statement
  // closes the outer one.
  json.back() = '}';
  json += '}';
  v1::DataSource d;
  ASSERT_EQ(read_error(json, d), "");
  // Exactly 20 entries shows that the repeated names replaced the old entries rather than adding
  // to them.
  ASSERT_EQ(d.properties_size(), 20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(d.properties().at("k" + std::to_string(i)), std::to_string(20 + i));
  // the repeated view that the writer walks agrees with the map
  const std::string out = to_json(d);
  // The first value given to k3 must not come back in the written text, which checks that the
  // writer does not walk a stale list of entries.
  EXPECT_EQ(out.find("\"k3\":\"3\""), std::string::npos);
  EXPECT_NE(out.find("\"k3\":\"23\""), std::string::npos);
}

// 32- and 64-bit integers: numbers in range, or strings of digits.
TEST(ReadValues, Integers) {
  // deviceCapacity is an optional unsigned 32-bit field, so 4294967295 is the largest accepted
  // value and 4294967296 is refused.
  const std::string head = R"({"deviceCapacity":)";
  struct Int {
    std::string value;
    std::string expected;  // the number read, or the refusal placed after the object
  };
  // Refusals of the number form all use the same untagged-enum text, whether the value is
  // negative, -0, fractional, in exponent form, boolean, a list or an object. String forms are
  // parsed as digits: a leading + and leading zeros are accepted, while a minus sign, blanks, a
  // decimal point or an empty string are refused. In "99999999999x" the digits overflow before the
  // x is reached, so the overflow text is the one reported.
  const Int cases[] = {
      {"42", "42"},
      {"\"42\"", "42"},
      {"\"+42\"", "42"},
      {"\"0042\"", "42"},
      {"0", "0"},
      {"4294967295", "4294967295"},
      {"\"4294967295\"", "4294967295"},
      {"null", "absent"},
      {"4294967296", "data did not match any variant of untagged enum Content"},
      {"-1", "data did not match any variant of untagged enum Content"},
      {"-0", "data did not match any variant of untagged enum Content"},
      {"1.0", "data did not match any variant of untagged enum Content"},
      {"1e2", "data did not match any variant of untagged enum Content"},
      {"true", "data did not match any variant of untagged enum Content"},
      {"[1]", "data did not match any variant of untagged enum Content"},
      {R"({"a":1})", "data did not match any variant of untagged enum Content"},
      {"\"4294967296\"", "number too large to fit in target type"},
      {"\"99999999999x\"", "number too large to fit in target type"},
      {"\"-1\"", "invalid digit found in string"},
      {"\"+\"", "invalid digit found in string"},
      {"\" 1\"", "invalid digit found in string"},
      {"\"1.5\"", "invalid digit found in string"},
      {"\"\"", "cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    const std::string json = head + c.value + "}";
    v1::ChassisCapabilities caps;
    const std::string error = read_error(json, caps);
    // "absent" is a marker rather than a result: null must succeed and leave the optional field
    // unset.
    if (c.expected == "absent") {
      EXPECT_EQ(error, "");
      EXPECT_FALSE(caps.has_device_capacity());
    } else if (std::isdigit(static_cast<unsigned char>(c.expected[0]))) {
      EXPECT_EQ(error, "") << json;
      EXPECT_EQ(std::to_string(caps.device_capacity()), c.expected) << json;
    } else {
      EXPECT_EQ(error, at_end(c.expected, json)) << json;
    }
  }
  // Not the last member: the refusal is placed after the value and the blanks behind it.
  v1::ChassisCapabilities caps;
  EXPECT_EQ(read_error(R"({"deviceCapacity":"x" , "hasNodeIdentLed":true})", caps),
            "invalid digit found in string at line 1 column 22");
  // Plain 32-bit fields refuse null.
  v1::IPv6StaticAddress address;
  // prefixLength here is a plain field without presence, so null is refused with the same text as
  // an out-of-range number, rather than being read as absent.
  const std::string json = R"({"prefixLength":null})";
  EXPECT_EQ(read_error(json, address), at_end("data did not match any variant of untagged enum Content", json));

  v1::RedfishEthernetInterface i;
  // speedMbps holds a full unsigned 64-bit value, and its largest value is accepted both as a
  // number and as a string. The writer emits it as a string, for example "speedMbps":"1000".
  for (const std::string v : {"18446744073709551615", "\"18446744073709551615\""}) {
    ASSERT_EQ(read_error(R"({"speedMbps":)" + v + "}", i), "") << v;
    EXPECT_EQ(i.speed_mbps(), 18446744073709551615ULL);
  }
  // One above the 64-bit maximum is refused in both forms; only the fact of the refusal is
  // checked.
  for (const std::string v : {"18446744073709551616", "\"18446744073709551616\""}) {
    EXPECT_NE(read_error(R"({"speed_mbps":)" + v + "}", i), "") << v;
  }
  // mtuSize is 32-bit even on the same record that holds the 64-bit speedMbps, so 2^32 is refused.
  const std::string mtu = R"({"mtuSize":4294967296})";
  EXPECT_EQ(read_error(mtu, i), at_end("data did not match any variant of untagged enum Content", mtu));
}

// Floats: any number, or a string holding one; rounded to 32 bits.
TEST(ReadValues, Floats) {
  // Both values are used as expected results. A string such as "NaN" or "inf" must yield these
  // float values.
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Float {
    std::string value;
    float expected;
    std::string error;
  };
  // Values are rounded to float. 16777217 is 2^24+1, which float cannot hold, so it becomes
  // 16777216. 1e39 is above the float maximum and becomes infinity, with its sign kept. "1e-50"
  // underflows to 0. Strings take a looser grammar: "+1", "1." and ".5" are accepted. Blanks, a
  // lone ".", a bare exponent and "nan(1)" are refused.
  const Float cases[] = {
      {"2.5", 2.5f, ""},
      {"\"2.5\"", 2.5f, ""},
      {"1", 1.0f, ""},
      {"-7", -7.0f, ""},
      {"0.1", 0.1f, ""},
      {"16777217", 16777216.0f, ""},
      {"1e39", inf, ""},
      {"-1e39", -inf, ""},
      {"\"1e39\"", inf, ""},
      {"\"NaN\"", nan, ""},
      {"\"-Infinity\"", -inf, ""},
      {"\"inf\"", inf, ""},
      {"\"+1\"", 1.0f, ""},
      {"\"1.\"", 1.0f, ""},
      {"\".5\"", 0.5f, ""},
      {"\"1E-2\"", 0.01f, ""},
      {"\"1e-50\"", 0.0f, ""},
      {"\"\"", 0, "cannot parse float from empty string"},
      {"\".\"", 0, "invalid float literal"},
      {"\"1e\"", 0, "invalid float literal"},
      {"\"abc\"", 0, "invalid float literal"},
      {"\"nan(1)\"", 0, "invalid float literal"},
      {"\" 1\"", 0, "invalid float literal"},
      {"true", 0, "data did not match any variant of untagged enum Content"},
      {"[]", 0, "data did not match any variant of untagged enum Content"},
  };
  for (const auto& c : cases) {
    const std::string json = R"({"depthMm":)" + c.value + "}";
    v1::Chassis chassis;
    const std::string error = read_error(json, chassis);
    // A non-empty error column marks a refusal case. The expected float is then unused.
    if (!c.error.empty()) {
      EXPECT_EQ(error, at_end(c.error, json));
      continue;
    }
    ASSERT_EQ(error, "") << json;
    ASSERT_TRUE(chassis.has_depth_mm());
    // NaN never compares equal, even to itself, so a NaN case is checked by its class rather than
    // by EXPECT_EQ.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(chassis.depth_mm())) << json;
    } else {
      EXPECT_EQ(chassis.depth_mm(), c.expected) << json;
    }
  }
  v1::Chassis chassis;
  // depthMm is optional, so null leaves it unset instead of storing 0.
  ASSERT_EQ(read_error(R"({"depthMm":null})", chassis), "");
  EXPECT_FALSE(chassis.has_depth_mm());
}

// Bytes: base64 in either alphabet, padding optional, no stray bits.
TEST(ReadValues, Bytes) {
  // Chassis's oemJson is a bytes field, read from base64 text.
  struct Bytes {
    std::string text;
    std::string expected;  // decoded bytes, or the refusal
    bool refused = false;
  };
  // "+/8=" and "-_8=" decode to the same two bytes, so both alphabets are accepted. In "a-b+" the
  // later '+' is refused after a '-', so one string cannot mix the two alphabets. "QR==" is
  // refused because 'R' carries bits beyond the single decoded byte. One character alone, "Q",
  // leaves a 6-bit remainder. A blank is an invalid byte, and '=' is accepted only as trailing
  // padding.
  const Bytes cases[] = {
      {"", ""},
      {"QQ", "A"},
      {"QQ==", "A"},
      {"QQ=", "A"},
      {"QUJD", "ABC"},
      {"QUJDRA", "ABCD"},
      {"+/8=", "\xfb\xff"},
      {"-_8=", "\xfb\xff"},
      {"-_8", "\xfb\xff"},
      {"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"QR==", "Invalid last symbol 82, offset 1.", true},
      {"QUJDRB==", "Invalid last symbol 66, offset 5.", true},
      {"Q", "Encoded text cannot have a 6-bit remainder.", true},
      {"QUJDR", "Encoded text cannot have a 6-bit remainder.", true},
      {"QUJD!", "Invalid byte 33, offset 4.", true},
      {"Q===", "Invalid byte 61, offset 1.", true},
      {"QQ=A", "Invalid byte 61, offset 2.", true},
      {"QQ==QQ==", "Invalid byte 61, offset 2.", true},
      {"QQ!!", "Invalid byte 33, offset 2.", true},
      {"QUJDQUJDQ!==", "Invalid byte 33, offset 9.", true},
      {"QU==QUJDQUJD", "Invalid byte 61, offset 2.", true},
      {"a-b+", "Invalid byte 43, offset 3.", true},
      {"QUJD QUJD", "Encoded text cannot have a 6-bit remainder.", true},
      {"QUJD QUJ", "Invalid byte 32, offset 4.", true},
  };
  for (const auto& c : cases) {
    const std::string json = R"({"oemJson":")" + c.text + "\"}";
    v1::Chassis chassis;
    const std::string error = read_error(json, chassis);
    if (c.refused) {
      // placed right after the string
      EXPECT_EQ(error, c.expected + " at line 1 column " + std::to_string(json.size() - 1)) << c.text;
    } else {
      ASSERT_EQ(error, "") << c.text;
      EXPECT_EQ(chassis.oem_json(), c.expected) << c.text;
    }
  }
  v1::Chassis chassis;
  // A number is refused outright rather than turned into bytes.
  EXPECT_EQ(read_error(R"({"oemJson":12})", chassis),
            "invalid type: integer `12`, expected a base64 string at line 1 column 13");
}

// Enumerations: the name, or the number, nothing else.
TEST(ReadValues, Enumerations) {
  // The text the reader lists after a refused integer or wrong kind. It is built once so every
  // Invite refusal below can end with it.
  const std::string invite_list = R"(["IT_Unknown", "IT_JoinATeam"])";
  // An enum accepts the exact name, or an integer that is a declared number: 1 is read as
  // IT_JoinATeam, while 2, -1 and 2^32 are refused. Names are case-sensitive, and a numeric string
  // such as "1" is an unknown variant rather than a number. Refusals of unknown names join two
  // names with "or" and list more with commas.
  run({
      {make<v1::Invite>, R"({"type":"IT_JoinATeam"})", R"({"id":"","type":"IT_JoinATeam","createdByUserId":""})"},
      {make<v1::Invite>, R"({"type":1})", R"({"id":"","type":"IT_JoinATeam","createdByUserId":""})"},
      {make<v1::Invite>, R"({"type":2})", "invalid value: integer `2`, expected one of: " + invite_list + " at line 1 column 9"},
      {make<v1::Invite>, R"({"type":-1})", "invalid value: integer `-1`, expected one of: " + invite_list + " at line 1 column 10"},
      {make<v1::Invite>, R"({"type":4294967296})",
       "invalid value: integer `4294967296`, expected one of: " + invite_list + " at line 1 column 18"},
      {make<v1::Invite>, R"({"type":null})", "invalid type: null, expected one of: " + invite_list + " at line 1 column 12"},
      {make<v1::Invite>, R"({"type":true})",
       "invalid type: boolean `true`, expected one of: " + invite_list + " at line 1 column 12"},
      {make<v1::Invite>, R"({"type":1.0})",
       "invalid type: floating point `1.0`, expected one of: " + invite_list + " at line 1 column 11"},
      {make<v1::Invite>, R"({"type":[0]})", "invalid type: sequence, expected one of: " + invite_list + " at line 1 column 9"},
      {make<v1::Invite>, R"({"type":{}})", "invalid type: map, expected one of: " + invite_list + " at line 1 column 10"},
      {make<v1::Invite>, R"({"type":"1"})",
       "unknown variant `1`, expected `IT_Unknown` or `IT_JoinATeam` at line 1 column 11"},
      {make<v1::Invite>, R"({"type":"it_unknown"})",
       "unknown variant `it_unknown`, expected `IT_Unknown` or `IT_JoinATeam` at line 1 column 20"},
      {make<v1::DataSource>, R"({"type":"DST_Prometheus"})",
       R"({"id":"","type":"DST_Prometheus","name":"","url":"","properties":{},"createdByUserId":""})"},
      {make<v1::RedfishEthernetInterface>, R"({"ethernetInterfaceType":"x"})",
       "unknown variant `x`, expected `Physical` or `Virtual` at line 1 column 28"},
  });
  // Expected is a fragment searched for in the written record, not the whole record, so the many
  // other Chassis keys need not be repeated.
  struct Chassis {
    std::string json;
    std::string expected;  // the enumeration fields as written again, or the refusal
  };
  // Numbers map to declared values, for example 2 to Sealed and 20 to Zone. 4 is refused for
  // environmentalClass, whose four names fill its range. Null leaves the field unset, so that case
  // expects no enum key at all.
  const Chassis chassis_cases[] = {
      {R"({"thermalDirection":"Sealed"})", R"("thermalDirection":"Sealed")"},
      {R"({"thermal_direction":2})", R"("thermalDirection":"Sealed")"},
      {R"({"thermalDirection":null})", ""},
      {R"({"type":"Rack"})", R"("type":"Rack")"},
      {R"({"type":20})", R"("type":"Zone")"},
      {R"({"thermalDirection":"sealed"})",
       "unknown variant `sealed`, expected one of `BackToFront`, `FrontToBack`, `Sealed`, `TopExhausted` at line 1 column 28"},
      {R"({"environmentalClass":"1"})",
       "unknown variant `1`, expected one of `A1`, `A2`, `A3`, `A4` at line 1 column 25"},
      {R"({"environmentalClass":4})",
       R"(invalid value: integer `4`, expected one of: ["A1", "A2", "A3", "A4"] at line 1 column 23)"},
      {R"({"type":"rack"})",
       "unknown variant `rack`, expected one of `Blade`, `Card`, `Cartridge`, `Component`, `Drawer`, `Enclosure`, "
       "`Expansion`, `IPBasedDrive`, `Module`, `Other`, `Pod`, `Rack`, `RackGroup`, `RackMount`, `Row`, `Shelf`, "
       "`Sidecar`, `Sled`, `StandAlone`, `StorageEnclosure`, `Zone` at line 1 column 14"},
  };
  for (const auto& c : chassis_cases) {
    v1::Chassis chassis;
    const std::string error = read_error(c.json, chassis);
    if (!error.empty()) {
      EXPECT_EQ(error, c.expected);
      continue;
    }
    std::string json = to_json(chassis);
    // Each enum key not named in the expected fragment must be missing from the output. This
    // proves that null or unset enums are not written at their default.
    for (const std::string key : {"thermalDirection", "type", "environmentalClass"}) {
      if (c.expected.find("\"" + key + "\"") == std::string::npos) {
        EXPECT_EQ(json.find("\"" + key + "\""), std::string::npos) << c.json;
      }
    }
    if (!c.expected.empty()) {
      EXPECT_NE(json.find(c.expected), std::string::npos) << c.json << " -> " << json;
    }
  }
  // indicatorLed is optional on Device, so null is read as absent.
  v1::Device device;
  ASSERT_EQ(read_error(R"({"indicatorLed":null})", device), "");
  EXPECT_FALSE(device.has_indicator_led());
}

// Timestamps: RFC 3339 with any offset, stored in UTC.
TEST(ReadValues, Timestamps) {
  struct Ts {
    std::string text;
    std::string expected;  // as written again, or the refusal
  };
  // Any offset is moved to UTC. For example, 12:00:00.5+02:00 becomes 10:00:00.500. Fractions are
  // cut to nanoseconds and written with 3, 6 or 9 digits. A space or lowercase t and z are
  // accepted. Second 60 is kept as given. "0000-01-01T00:00:00+00:01" moves back one minute into
  // year -1, which is written with a leading minus. Refusals are grouped into four texts: input
  // ending early, input left over after a complete timestamp, a wrong character, and a field out
  // of range.
  const Ts cases[] = {
      {"2024-05-01T12:00:00.5+02:00", "2024-05-01T10:00:00.500+00:00"},
      {"2024-05-01 12:00:00Z", "2024-05-01T12:00:00+00:00"},
      {"2024-05-01t12:00:00z", "2024-05-01T12:00:00+00:00"},
      {"2024-05-01T12:00:00.123456789123Z", "2024-05-01T12:00:00.123456789+00:00"},
      {"2024-05-01T12:00:00.000001-00:30", "2024-05-01T12:30:00.000001+00:00"},
      {"2024-05-01T00:00:00\xe2\x88\x92" "01:00", "2024-05-01T01:00:00+00:00"},
      {"2024-02-29T23:59:60Z", "2024-02-29T23:59:60+00:00"},
      {"2024-02-29T23:59:60.25+23:59", "2024-02-29T00:00:60.250+00:00"},
      {"0000-01-01T00:00:00+00:01", "-0001-12-31T23:59:00+00:00"},
      {"2024-05-01T12:00:00", "premature end of input"},
      {"2024-05-01T12:00:00.", "premature end of input"},
      {"2024-05-01T12:00:00+01", "premature end of input"},
      {"2024-05-01T12:00:00+01:0", "premature end of input"},
      {"2024-05", "premature end of input"},
      {"", "premature end of input"},
      {"2024-05-01T12:00:00Zx", "trailing input"},
      {"2024-05-01T12:00:00+01:00:00", "trailing input"},
      {"2024-05-01X12:00:00Z", "input contains invalid characters"},
      {"24-05-01T12:00:00Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00.Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00+0100", "input contains invalid characters"},
      {"2024/05/01T12:00:00Z", "input contains invalid characters"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-00-01T00:00:00Z", "input is out of range"},
      {"2024-02-30T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:60:00Z", "input is out of range"},
      {"2024-05-01T12:00:61Z", "input is out of range"},
      {"2024-05-01T12:00:00+24:00", "input is out of range"},
      {"2024-05-01T12:00:00+01:60", "input is out of range"},
  };
  for (const auto& c : cases) {
    const std::string json = R"({"createdAt":")" + c.text + "\"}";
    v1::Tag tag;
    const std::string error = read_error(json, tag);
    // Years can be negative after the shift to UTC, so a leading '-' also marks a successful
    // expected value, not only a digit.
    if ((c.expected[0] >= '0' && c.expected[0] <= '9') || c.expected[0] == '-') {
      ASSERT_EQ(error, "") << c.text;
      EXPECT_EQ(to_json(tag), R"({"id":"","name":"","createdAt":")" + c.expected + R"(","createdByUserId":""})")
          << c.text;
    } else {
      // As with bytes, the refusal is placed at the closing quote of the string.
      EXPECT_EQ(error, c.expected + " at line 1 column " + std::to_string(json.size() - 1)) << c.text;
    }
  }
  v1::Tag tag;
  EXPECT_EQ(read_error(R"({"createdAt":5})", tag), "invalid type: integer `5`, expected a date string at line 1 column 14");
  EXPECT_EQ(read_error(R"({"createdAt":["x"]})", tag), "invalid type: sequence, expected a date string at line 1 column 13");
}

// Writing, reading and writing again must give an equal message and the same text. This covers
// every field that full_device fills in.
TEST(ReadRecords, FullDeviceRoundTrip) {
  const v1::Device original = testing::full_device();
  const std::string json = to_json(original);
  v1::Device back;
  ASSERT_EQ(read_error(json, back), "");
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(original, back));
  EXPECT_EQ(to_json(back), json);

  // The same record with snake_case keys and white space between the tokens.
  std::string relaxed;
  // Walks the written text token by token. Each string is copied whole, and it is recased only
  // when a ':' follows it, which makes it a key. Outside strings, a space, newline and tab are
  // added after each ',', ':', '[' and '{'.
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '"') {
      std::size_t end = i + 1;
      while (json[end] != '"') end += json[end] == '\\' ? 2 : 1;
      std::string text = json.substr(i, end + 1 - i);
      if (end + 1 < json.size() && json[end + 1] == ':') {
        std::string snake;
        for (const char ch : text) {
          // Each capital becomes '_' plus its lowercase, for example redfishEthernetInterfaces
          // becomes redfish_ethernet_interfaces. Keys without capitals stay as they are.
          if (ch >= 'A' && ch <= 'Z') {
            snake += '_';
            snake += static_cast<char>(ch - 'A' + 'a');
          } else {
            snake += ch;
          }
        }
        text = snake;
      }
      relaxed += text;
      i = end;
      continue;
    }
    relaxed += json[i];
    if (json[i] == ',' || json[i] == ':' || json[i] == '[' || json[i] == '{') relaxed += " \n\t";
  }
  // Checks that both the recasing and the added blanks really took place, so the relaxed read is
  // not simply the first read again.
  ASSERT_NE(relaxed.find("\"redfish_ethernet_interfaces\": \n\t[ \n\t{"), std::string::npos) << relaxed;
  v1::Device again;
  // A leading blank and a trailing CRLF around the whole document must also be accepted.
  ASSERT_EQ(read_error(" " + relaxed + "\r\n", again), "");
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(original, again));
}

// A read replaces the record's old contents rather than merging into them. The earlier id goes
// back to "" and the optional description is cleared, even though neither key is in the input.
TEST(ReadRecords, ReadsIntoAFreshRecord) {
  v1::Tag tag;
  tag.set_id("old");
  tag.set_description("old");
  ASSERT_EQ(read_error(R"({"name":"n"})", tag), "");
  EXPECT_EQ(tag.id(), "");
  EXPECT_FALSE(tag.has_description());
  EXPECT_EQ(tag.name(), "n");
}

}  // namespace
}  // namespace tarvex::json
