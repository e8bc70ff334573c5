// The writer: key order, presence and value forms of the records, and its failures.

#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "helpers.hpp"
#include "json/codec.hpp"
#include "tarvex/user/v1/access.pb.h"
#include "tarvex/user/v1/accounts.pb.h"
#include "tarvex/user/v1/catalog.pb.h"
#include "tarvex/user/v1/chassis.pb.h"
#include "tarvex/user/v1/chassis_rpc.pb.h"
#include "tarvex/user/v1/common.pb.h"
#include "tarvex/user/v1/content.pb.h"
#include "tarvex/user/v1/device_types.pb.h"
#include "tarvex/user/v1/devices.pb.h"
#include "tarvex/user/v1/devices_rpc.pb.h"
#include "tarvex/user/v1/endpoints.pb.h"
#include "tarvex/user/v1/facilities.pb.h"
#include "tarvex/user/v1/facilities_rpc.pb.h"
#include "tarvex/user/v1/files.pb.h"
#include "tarvex/user/v1/hats.pb.h"
#include "tarvex/user/v1/lambdas.pb.h"
#include "tarvex/user/v1/teams.pb.h"

namespace tarvex::json {
namespace {

namespace v1 = tarvex::user::v1;
using testing::full_device;
using testing::set_ts;
using testing::to_json;

// One writer expectation. name labels a failure, write produces the text, and json is the exact
// text expected.
struct Golden {
  const char* name;
  std::function<std::string()> write;
  const char* json;
};

// Returns a deferred writer that default-constructs M, applies fill if one was given, and returns
// to_json of the result. With no argument it writes the record at its defaults. fill is captured
// by value, so the closure stays valid after the call returns.
template <class M>
std::function<std::string()> of(std::function<void(M&)> fill = nullptr) {
  return [fill] {
    M m;
    if (fill) fill(m);
    return to_json(m);
  };
}

// Records at their defaults carry exactly their plain fields, lists and maps.
TEST(WriteRecords, Defaults) {
  // Plain fields are written even at their default. Repeated fields appear as [] and maps as {}.
  // Optional fields, sub-records and oneof members are left out. Enums at default are written by
  // name, for example IT_Unknown. 64-bit counts such as deviceCount are written as "0", as
  // strings, while doubles such as deviceTempC are written as 0.0. Records with only optional
  // fields, such as vlan and hat capabilities, come out as {}.
  const Golden cases[] = {
      {"team", of<v1::Team>(),
       R"({"id":"","chassisIds":[],"deviceIds":[],"facilityIds":[],"memberUserIds":[],"name":"","createdByUserId":"","lambdaIds":[],"lambdaTriggerIds":[]})"},
      {"role", of<v1::Role>(), R"({"id":"","name":"","displayName":"","createdByUserId":""})"},
      {"api key", of<v1::ApiKey>(), R"({"id":"","privateKey":"","createdByUserId":""})"},
      {"ssh key", of<v1::SshKey>(), R"({"id":"","name":"","publicKey":"","createdByUserId":""})"},
      {"invite", of<v1::Invite>(), R"({"id":"","type":"IT_Unknown","createdByUserId":""})"},
      {"linked account", of<v1::LinkedAccount>(), R"({"id":"","identityProvider":"","createdByUserId":""})"},
      {"account", of<v1::Account>(),
       R"({"id":"","emailConfirmed":false,"linkedAccountIds":[],"roleIds":[],"serviceInstanceIds":[],"teamIds":[],"groupIds":[],"username":""})"},
      {"chassis", of<v1::Chassis>(),
       R"({"id":"","childChassisIds":[],"deviceIds":[],"name":"","createdByUserId":"","ancestorChassisIds":[],"ancestorFacilityIds":[],"tagIds":[]})"},
      {"chassis type", of<v1::ChassisType>(), R"({"id":"","createdByUserId":""})"},
      {"facility", of<v1::Facility>(),
       R"({"id":"","chassisIds":[],"childFacilityIds":[],"name":"","createdByUserId":""})"},
      {"device", of<v1::Device>(),
       R"({"id":"","compatiblePlanIds":[],"redfishEthernetInterfaces":[],"macAddrByInterface":{},"macAddrs":[],"name":"","createdByUserId":"","ancestorChassisIds":[],"ancestorFacilityIds":[],"ipv4AddrByInterface":{},"ipv6AddrByInterface":{},"tagIds":[],"serviceInstanceIds":[],"endpointIds":[]})"},
      {"device type", of<v1::DeviceType>(), R"({"id":"","createdByUserId":""})"},
      {"endpoint", of<v1::Endpoint>(),
       R"({"id":"","name":"","createdByAccountId":"","supportedProtocolSchemes":[]})"},
      {"interface", of<v1::RedfishEthernetInterface>(),
       R"({"ipv4Addresses":[],"ipv4StaticAddresses":[],"ipv6Addresses":[],"ipv6AddressPolicyTable":[],"ipv6StaticAddresses":[],"ipv6StaticDefaultGateways":[],"nameServers":[],"staticNameServers":[]})"},
      {"static address", of<v1::IPv6StaticAddress>(), R"({"address":"","prefixLength":0})"},
      {"static gateway", of<v1::IPv6GatewayStaticAddress>(), R"({"address":""})"},
      {"vlan", of<v1::RedfishEthernetInterface::VLAN>(), "{}"},
      {"hat", of<v1::Hat>(), R"({"id":"","deviceId":"","createdByUserId":""})"},
      {"hat capabilities", of<v1::HatCapabilities>(), "{}"},
      {"service", of<v1::Service>(),
       R"({"id":"","name":"","displayName":"","metadata":{},"compatibleImageIds":[],"tags":[],"visible":false,"createdByUserId":"","planIds":[]})"},
      {"service instance", of<v1::ServiceInstance>(),
       R"({"id":"","serviceId":"","planId":"","deviceIds":[],"sshKeyIds":[],"metadata":{},"privateMetadata":{},"createdByUserId":"","endpointIds":[]})"},
      {"plan", of<v1::Plan>(),
       R"({"id":"","displayName":"","free":false,"name":"","serviceId":"","visible":false,"createdByUserId":""})"},
      {"lua module", of<v1::LuaRocksModule>(), R"({"module":"","version":"","fileInfoIdsByModule":{}})"},
      {"lambda", of<v1::Lambda>(),
       R"({"id":"","name":"","triggerTypeId":"","script":"","scriptContentType":"","createdByUserId":"","fileInfoIds":[],"luarocksModules":[]})"},
      {"schedule", of<v1::LambdaRunAt>(), R"({"tagIds":[]})"},
      {"lambda trigger type", of<v1::LambdaTriggerType>(),
       R"({"id":"","name":"","description":"","createdByUserId":"","runsAtControlPlane":false,"runsAtDevices":false})"},
      {"data source", of<v1::DataSource>(),
       R"({"id":"","type":"DST_Unknown","name":"","url":"","properties":{},"createdByUserId":""})"},
      {"template", of<v1::Template>(), R"({"id":"","name":"","contents":"","createdByUserId":""})"},
      {"file group", of<v1::FileGroup>(), R"({"id":"","name":"","fileInfoIds":[],"createdByUserId":""})"},
      {"file info", of<v1::FileInfo>(), R"({"id":"","size":0,"filename":""})"},
      {"error object", of<v1::ErrorObject>(), R"({"id":"","title":"","detail":"","status":"","code":"","meta":{}})"},
      {"error objects", of<v1::ErrorObjects>(), R"({"errorObject":[]})"},
      {"facility item", of<v1::StreamFacilityMetricsResponse>(),
       R"({"deviceCount":"0","onlineDeviceCount":"0","onlineCoresCount":"0","onlineFilesystemBytes":"0","onlineMemoryBytes":"0"})"},
      {"device item", of<v1::StreamDeviceMetricsResponse>(),
       R"({"deviceCount":"0","onlineDeviceCount":"0","onlineCoresCount":"0","onlineFilesystemBytes":"0","onlineMemoryBytes":"0","deviceTempC":0.0,"oem":{}})"},
  };
  // Each writer runs independently, so one mismatch is reported under its name without stopping
  // the rest.
  for (const auto& c : cases) EXPECT_EQ(c.write(), c.json) << c.name;
}

// Present optional fields are written also at their defaults; oneof members come last.
TEST(WriteRecords, PresenceAndOrder) {
  // An optional field that has been set is written even when it holds its default, such as an
  // empty description or a false flag. A new field is placed at its position in the record, as
  // fingerprint lands between id and name, but oneof members always come after all other fields.
  const Golden cases[] = {
      {"tag", of<v1::Tag>([](auto& m) {
         m.set_id("t1");
         m.set_name("n");
       }),
       R"({"id":"t1","name":"n","createdByUserId":""})"},
      {"empty optional string", of<v1::Tag>([](auto& m) { m.set_description(""); }),
       R"({"id":"","name":"","description":"","createdByUserId":""})"},
      {"team owner last", of<v1::Team>([](auto& m) {
         m.set_owner_user_id("u1");
         m.set_updated_by_user_id("u2");
       }),
       R"({"id":"","chassisIds":[],"deviceIds":[],"facilityIds":[],"memberUserIds":[],"name":"","createdByUserId":"","updatedByUserId":"u2","lambdaIds":[],"lambdaTriggerIds":[],"ownerUserId":"u1"})"},
      {"ssh key fingerprint second", of<v1::SshKey>([](auto& m) { m.set_fingerprint("fp"); }),
       R"({"id":"","fingerprint":"fp","name":"","publicKey":"","createdByUserId":""})"},
      {"empty identity", of<v1::LinkedAccount>([](auto& m) { m.mutable_identity(); }),
       R"({"id":"","identity":{"emailVerified":false},"identityProvider":"","createdByUserId":""})"},
      {"chassis type capabilities", of<v1::ChassisType>([](auto& m) {
         m.set_url("u");
         m.mutable_capabilities();
         set_ts(m.mutable_created_at(), 0);
       }),
       R"({"id":"","url":"u","capabilities":{},"createdAt":"1970-01-01T00:00:00+00:00","createdByUserId":""})"},
      {"capacity at its largest", of<v1::ChassisCapabilities>([](auto& m) {
         m.set_device_capacity(4294967295U);
         m.set_has_node_ident_led(false);
       }),
       R"({"deviceCapacity":4294967295,"hasNodeIdentLed":false})"},
      {"chassis floats bytes and enums", of<v1::Chassis>([](auto& m) {
         m.set_depth_mm(std::nanf(""));
         m.set_height_mm(2.5f);
         m.set_weight_kg(0.1f);
         m.set_oem_json("");
         m.set_type(v1::RedfishChassis::Zone);
         m.set_environmental_class(v1::RedfishChassis::A1);
         m.set_owner_team_id("team");
       }),
       R"({"id":"","childChassisIds":[],"depthMm":null,"deviceIds":[],"environmentalClass":"A1","heightMm":2.5,"name":"","oemJson":"","type":"Zone","weightKg":0.1,"createdByUserId":"","ancestorChassisIds":[],"ancestorFacilityIds":[],"tagIds":[],"ownerTeamId":"team"})"},
      {"device flags", of<v1::Device>([](auto& m) {
         m.set_tainted(false);
         m.set_indicator_led(v1::RedfishComputerSystem::Off);
         m.set_oem_json(R"({"a":[1]})");
         m.set_owner_user_id("u");
       }),
       R"({"id":"","compatiblePlanIds":[],"redfishEthernetInterfaces":[],"macAddrByInterface":{},"macAddrs":[],"name":"","tainted":false,"createdByUserId":"","ancestorChassisIds":[],"ancestorFacilityIds":[],"indicatorLed":"Off","ipv4AddrByInterface":{},"ipv6AddrByInterface":{},"oemJson":"{\"a\":[1]}","tagIds":[],"serviceInstanceIds":[],"endpointIds":[],"ownerUserId":"u"})"},
      {"interface speed", of<v1::RedfishEthernetInterface>([](auto& m) {
         m.set_speed_mbps(1000);
         m.mutable_vlan();
       }),
       R"({"ipv4Addresses":[],"ipv4StaticAddresses":[],"ipv6Addresses":[],"ipv6AddressPolicyTable":[],"ipv6StaticAddresses":[],"ipv6StaticDefaultGateways":[],"nameServers":[],"speedMbps":"1000","staticNameServers":[],"vlan":{}})"},
      {"endpoint tcp", of<v1::Endpoint>([](auto& m) {
         m.mutable_tcp();
         m.set_owner_service_instance_id("si");
         m.set_device_id("d");
       }),
       R"({"id":"","name":"","createdByAccountId":"","supportedProtocolSchemes":[],"deviceId":"d","ownerServiceInstanceId":"si","tcp":{"port":0}})"},
      {"endpoint udp", of<v1::Endpoint>([](auto& m) { m.mutable_udp()->set_port(53); }),
       R"({"id":"","name":"","createdByAccountId":"","supportedProtocolSchemes":[],"udp":{"port":53}})"},
      {"endpoint uds", of<v1::Endpoint>([](auto& m) { m.mutable_uds(); }),
       R"({"id":"","name":"","createdByAccountId":"","supportedProtocolSchemes":[],"uds":{"path":""}})"},
      {"service instance", of<v1::ServiceInstance>([](auto& m) {
         m.set_id("i1");
         m.set_service_id("s1");
         m.set_plan_id("p1");
         m.add_device_ids("d1");
         (*m.mutable_metadata())["a"] = "b";
         m.set_created_by_user_id("u1");
         m.set_owner_user_id("u1");
       }),
       R"({"id":"i1","serviceId":"s1","planId":"p1","deviceIds":["d1"],"sshKeyIds":[],"metadata":{"a":"b"},"privateMetadata":{},"createdByUserId":"u1","endpointIds":[],"ownerUserId":"u1"})"},
      {"empty owner", of<v1::ServiceInstance>([](auto& m) { m.set_owner_user_id(""); }),
       R"({"id":"","serviceId":"","planId":"","deviceIds":[],"sshKeyIds":[],"metadata":{},"privateMetadata":{},"createdByUserId":"","endpointIds":[],"ownerUserId":""})"},
      {"service plan updateable", of<v1::Service>([](auto& m) { m.set_plan_updateable(false); }),
       R"({"id":"","name":"","displayName":"","metadata":{},"compatibleImageIds":[],"tags":[],"visible":false,"createdByUserId":"","planIds":[],"planUpdateable":false})"},
      {"schedule false member", of<v1::LambdaRunAt>([](auto& m) { m.set_control_plane(false); }),
       R"({"tagIds":[],"controlPlane":false})"},
      {"schedule all devices", of<v1::LambdaRunAt>([](auto& m) {
         m.add_tag_ids("a");
         m.set_all_devices(true);
       }),
       R"({"tagIds":["a"],"allDevices":true})"},
      {"lambda schedule place", of<v1::Lambda>([](auto& m) {
         m.mutable_run_at()->set_device_id("d1");
         m.set_updated_by_user_id("u");
         m.set_service_id("s");
         m.add_luarocks_modules()->set_module("m");
       }),
       R"({"id":"","name":"","triggerTypeId":"","script":"","scriptContentType":"","createdByUserId":"","updatedByUserId":"u","runAt":{"tagIds":[],"deviceId":"d1"},"serviceId":"s","fileInfoIds":[],"luarocksModules":[{"module":"m","version":"","fileInfoIdsByModule":{}}]})"},
      {"file info", of<v1::FileInfo>([](auto& m) { m.set_size(4294967295U); }),
       R"({"id":"","size":4294967295,"filename":""})"},
      {"error object meta", of<v1::ErrorObject>([](auto& m) {
         google::protobuf::Any any;
         any.set_type_url("t");
         any.set_value("\x01\x02");
         (*m.mutable_meta())["field"] = any;
       }),
       R"({"id":"","title":"","detail":"","status":"","code":"","meta":{"field":{"typeUrl":"t","value":"AQI="}}})"},
      {"error object empty any", of<v1::ErrorObject>([](auto& m) { (*m.mutable_meta())["f"]; }),
       R"({"id":"","title":"","detail":"","status":"","code":"","meta":{"f":{}}})"},
      {"chassis item", of<v1::StreamChassisMetricsResponse>([](auto& m) {
         m.set_device_count(1234567);
         m.set_devices_min_temp_c(std::nan(""));
         m.set_devices_mean_temp_c(40);
         m.set_devices_max_temp_c(41.5);
         (*m.mutable_oem())["fan"] = INFINITY;
       }),
       R"({"deviceCount":"1234567","onlineDeviceCount":"0","onlineCoresCount":"0","onlineFilesystemBytes":"0","onlineMemoryBytes":"0","oem":{"fan":null},"currentTempsByDeviceC":{},"devicesMinTempC":null,"devicesMeanTempC":40.0,"devicesMaxTempC":41.5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.write(), c.json) << c.name;
}

// The fractional part of a timestamp is padded to 3, 6 or 9 digits, as in .500, .000123 and
// .000001500, and whole seconds have no fraction. speedMbps at its 64-bit maximum stays a string,
// and the oneof member ownerTeamId closes the record.
TEST(WriteRecords, FullDevice) {
  EXPECT_EQ(
      to_json(full_device()),
      R"j({"id":"d1","agentId":"a1","assetTag":"at","chassisId":"c1","compatiblePlanIds":["p1"],"debHostArch":"arm64","description":"desc","hatId":"h1","lastHostname":"host","lastIpAddr":"10.0.0.1",)j"
      R"j("redfishEthernetInterfaces":[{"autoNeg":true,"dhcpV4":{"dhcpEnabled":true,"fallbackAddress":"AutoConfig","useDnsServers":false,"useDomainName":true,"useGateway":true,"useNtpServers":false,"useStaticRoutes":true},)j"
      R"j("dhcpV6":{"operatingMode":"Stateful","useDnsServers":true,"useDomainName":false,"useNtpServers":true,"useRapidCommit":false},"ethernetInterfaceType":"Virtual","fqdn":"host.example","fullDuplex":false,"hostName":"host",)j"
      R"j("ipv4Addresses":[{"address":"10.0.0.1","addressOrigin":"DHCP","gateway":"10.0.0.254","subnetMask":"255.255.255.0"}],"ipv4StaticAddresses":[{"address":"10.0.0.2"}],)j"
      R"j("ipv6Addresses":[{"address":"fe80::1","addressOrigin":"SLAAC","addressState":"Preferred","prefixLength":64}],"ipv6AddressPolicyTable":[{"label":"1","precedence":50,"prefix":"::1/128"}],)j"
      R"j("ipv6DefaultGateway":"fe80::fe","ipv6StaticAddresses":[{"address":"2001:db8::1","prefixLength":48}],"ipv6StaticDefaultGateways":[{"address":"2001:db8::fe","prefixLength":0}],)j"
      R"j("linkStatus":"LinkUp","macAddress":"aa:bb:cc:dd:ee:ff","maxIpv6StaticAddresses":4,"mtuSize":1500,"nameServers":["10.0.0.53"],"permanentMacAddress":"aa:bb:cc:dd:ee:00","speedMbps":"18446744073709551615",)j"
      R"j("statelessAddressAutoConfig":{"ipv4AutoConfigEnabled":false,"ipv6AutoConfigEnabled":true},"staticNameServers":["1.1.1.1"],"teamMode":"None","uefiDevicePath":"PciRoot(0x0)",)j"
      R"j("vlan":{"tagged":true,"vlanEnable":true,"vlanId":100,"vlanPriority":0}}],)j"
      R"j("macAddrByInterface":{"eth0":"aa:bb:cc:dd:ee:ff"},"macAddrs":["aa:bb:cc:dd:ee:ff"],"manufacturer":"Acme","model":"M1","name":"node-1","serialNumber":"SN1","tainted":false,"uuid":"u-u-i-d",)j"
      R"j("createdAt":"2024-05-01T12:00:00+00:00","createdByUserId":"u1","deletedAt":"2024-05-01T12:00:01.500+00:00","deletedByUserId":"u2",)j"
      R"j("reservedAt":"2024-05-01T12:00:02.000001500+00:00","reservedByServiceInstanceId":"si1","reservedByUserId":"u3","updatedAt":"2024-05-01T12:00:03.000123+00:00","updatedByUserId":"u4",)j"
      R"j("ancestorChassisIds":["c0"],"ancestorFacilityIds":["f0"],"indicatorLed":"Off","deviceTypeId":"dt1","ipv4AddrByInterface":{"eth0":"10.0.0.1"},"ipv6AddrByInterface":{"eth0":"fe80::1"},)j"
      R"j("oemJson":"{\"k\":\"v\"}","tagIds":["t1"],"serviceInstanceIds":["si1"],"endpointIds":["e1"],"ownerTeamId":"team1"})j");
}

TEST(WriteRecords, MapsHoldEveryEntryOnce) {
  v1::DataSource d;
  // Fifty entries is enough that any writer walking the entries more than once would show
  // duplicates.
  for (int i = 0; i < 50; ++i) (*d.mutable_properties())["k" + std::to_string(i)] = std::to_string(i);
  const std::string json = to_json(d);
  for (int i = 0; i < 50; ++i) {
    // The member includes the quotes around both key and value, so "k1":"1" cannot match inside
    // "k11":"11".
    const std::string member = "\"k" + std::to_string(i) + "\":\"" + std::to_string(i) + "\"";
    const auto at = json.find(member);
    ASSERT_NE(at, std::string::npos) << member;
    // A second search from one past the first match must find nothing, so every entry appears
    // exactly once.
    EXPECT_EQ(json.find(member, at + 1), std::string::npos) << member;
  }
}

// Fields the record does not know, also known numbers of the wrong wire type, as they
// may come from a peer with another version of the record, have no JSON form.
TEST(WriteRecords, UnknownFieldsAreLeftOut) {
  v1::Tag tag;
  tag.set_id("t1");
  std::string wire = tag.SerializeAsString();
  wire += std::string("\xf8\x06\x07", 3);        // field 111, varint 7
  wire += std::string("\x08\x05", 2);              // field 1 (a string) as a varint
  wire += std::string("\x12\x01x", 3);             // field 2, the name "x"
  wire += std::string("\x9a\x06\x02{}", 5);       // field 99, bytes
  // After parsing, field 1 still holds "t1", because the mistyped varint is kept aside as an
  // unknown field instead of replacing it. Field 2 sets name to "x". The output therefore shows id
  // and name but neither unknown field.
  ASSERT_TRUE(tag.ParseFromString(wire));
  EXPECT_EQ(to_json(tag), R"({"id":"t1","name":"x","createdByUserId":""})");
}

// A value without a JSON form fails the whole write, also from deep inside.
TEST(WriteRecords, Failures) {
  // to_json returns an "error: " text instead of JSON when any value has no JSON form. Enum values
  // outside the declared numbers are refused by number. One bad interface after a valid one fails
  // the whole Device. A timestamp built with set_ts and a last argument of -1 or 2'000'000'000
  // fails its conversion even inside a nested record's sibling field.
  const Golden cases[] = {
      {"invite type 2", of<v1::Invite>([](auto& m) { m.set_type(static_cast<v1::InviteType>(2)); }),
       "error: Invalid variant 2"},
      {"invite type -1", of<v1::Invite>([](auto& m) { m.set_type(static_cast<v1::InviteType>(-1)); }),
       "error: Invalid variant -1"},
      {"chassis type 21", of<v1::Chassis>([](auto& m) { m.set_type(static_cast<v1::RedfishChassis::Type>(21)); }),
       "error: Invalid variant 21"},
      {"thermal direction 4", of<v1::Chassis>([](auto& m) {
         m.set_thermal_direction(static_cast<v1::RedfishChassis::ThermalDirection>(4));
       }),
       "error: Invalid variant 4"},
      {"indicator led 3", of<v1::Device>([](auto& m) {
         m.set_indicator_led(static_cast<v1::RedfishComputerSystem::IndicatorLed>(3));
       }),
       "error: Invalid variant 3"},
      {"interface type 2 inside a device", of<v1::Device>([](auto& m) {
         m.add_redfish_ethernet_interfaces();
         m.add_redfish_ethernet_interfaces()->set_ethernet_interface_type(
             static_cast<v1::RedfishEthernetInterface::Type>(2));
       }),
       "error: Invalid variant 2"},
      {"data source -1", of<v1::DataSource>([](auto& m) { m.set_type(static_cast<v1::DataSourceType>(-1)); }),
       "error: Invalid variant -1"},
      {"negative nanos", of<v1::Tag>([](auto& m) { set_ts(m.mutable_updated_at(), 0, -1); }),
       "error: out of range integral type conversion attempted"},
      {"no such date", of<v1::Lambda>([](auto& m) {
         m.add_luarocks_modules();
         set_ts(m.mutable_deleted_at(), 0, 2'000'000'000);
       }),
       "error: invalid or out-of-range datetime"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.write(), c.json) << c.name;
}

}  // namespace
}  // namespace tarvex::json
