/*
 * Gives the JSON tests comparable strings for codec results, plus a fully populated Device record.
 * The writer wrapper seeds its buffer with a sentinel so it can check that the writer appends and
 * that a failure leaves the buffer alone. The reader wrapper returns the formatted refusal or an
 * empty string. The Device builder sets every field, including zero, false and extreme values, and
 * fills one interface with every nested part.
 */
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "json/tokenizer.hpp"
#include "tarvex/user/v1/devices.pb.h"

namespace tarvex::json::testing {

// The writer's output, or "error: <text>" (and then `out` must have been left alone).
inline std::string to_json(const google::protobuf::Message& m) {
  // "prefix" is six characters, which the success path strips with substr(6).
  std::string out = "prefix";
  if (auto failure = write(out, m)) {
    // A failure that changed the buffer returns a fixed text that no expected value matches, so
    // the test fails instead of hiding the leftover output.
    return out == "prefix" ? "error: " + *failure : "error left output behind";
  }
  return out.substr(6);
}

// "" on success, else the formatted refusal.
inline std::string read_error(std::string_view json, google::protobuf::Message& m) {
  auto failure = read(json, m);
  return failure ? format_error(*failure) : "";
}

// nanos defaults to 0, giving a whole-second timestamp.
inline void set_ts(google::protobuf::Timestamp* ts, std::int64_t seconds, std::int32_t nanos = 0) {
  ts->set_seconds(seconds);
  ts->set_nanos(nanos);
}

// A device with every field set, one interface with every part set.
inline tarvex::user::v1::Device full_device() {
  using namespace tarvex::user::v1;
  Device d;
  d.set_id("d1");
  d.set_agent_id("a1");
  d.set_asset_tag("at");
  d.set_chassis_id("c1");
  d.add_compatible_plan_ids("p1");
  d.set_deb_host_arch("arm64");
  d.set_description("desc");
  d.set_hat_id("h1");
  d.set_last_hostname("host");
  d.set_last_ip_addr("10.0.0.1");
  RedfishEthernetInterface* i = d.add_redfish_ethernet_interfaces();
  i->set_auto_neg(true);
  i->mutable_dhcp_v4()->set_dhcp_enabled(true);
  i->mutable_dhcp_v4()->set_fallback_address("AutoConfig");
  // Several fields are set to false or 0, here and at prefix_length, vlan_priority and tainted, so
  // the record holds default values alongside non-default ones.
  i->mutable_dhcp_v4()->set_use_dns_servers(false);
  i->mutable_dhcp_v4()->set_use_domain_name(true);
  i->mutable_dhcp_v4()->set_use_gateway(true);
  i->mutable_dhcp_v4()->set_use_ntp_servers(false);
  i->mutable_dhcp_v4()->set_use_static_routes(true);
  i->mutable_dhcp_v6()->set_operating_mode("Stateful");
  i->mutable_dhcp_v6()->set_use_dns_servers(true);
  i->mutable_dhcp_v6()->set_use_domain_name(false);
  i->mutable_dhcp_v6()->set_use_ntp_servers(true);
  i->mutable_dhcp_v6()->set_use_rapid_commit(false);
  i->set_ethernet_interface_type(RedfishEthernetInterface::Virtual);
  i->set_fqdn("host.example");
  i->set_full_duplex(false);
  i->set_host_name("host");
  IPv4Address* a4 = i->add_ipv4_addresses();
  a4->set_address("10.0.0.1");
  a4->set_address_origin("DHCP");
  a4->set_gateway("10.0.0.254");
  a4->set_subnet_mask("255.255.255.0");
  i->add_ipv4_static_addresses()->set_address("10.0.0.2");
  IPv6Address* a6 = i->add_ipv6_addresses();
  a6->set_address("fe80::1");
  a6->set_address_origin("SLAAC");
  a6->set_address_state("Preferred");
  a6->set_prefix_length(64);
  IPv6AddressPolicy* pol = i->add_ipv6_address_policy_table();
  pol->set_label("1");
  pol->set_precedence(50);
  pol->set_prefix("::1/128");
  i->set_ipv6_default_gateway("fe80::fe");
  IPv6StaticAddress* s6 = i->add_ipv6_static_addresses();
  s6->set_address("2001:db8::1");
  s6->set_prefix_length(48);
  IPv6GatewayStaticAddress* g6 = i->add_ipv6_static_default_gateways();
  g6->set_address("2001:db8::fe");
  g6->set_prefix_length(0);
  i->set_link_status("LinkUp");
  i->set_mac_address("aa:bb:cc:dd:ee:ff");
  i->set_max_ipv6_static_addresses(4);
  i->set_mtu_size(1500);
  i->add_name_servers("10.0.0.53");
  i->set_permanent_mac_address("aa:bb:cc:dd:ee:00");
  // The largest 64-bit unsigned value, the upper edge of the field's type.
  i->set_speed_mbps(18446744073709551615ULL);
  i->mutable_stateless_address_auto_config()->set_ipv4_auto_config_enabled(false);
  i->mutable_stateless_address_auto_config()->set_ipv6_auto_config_enabled(true);
  i->add_static_name_servers("1.1.1.1");
  i->set_team_mode("None");
  i->set_uefi_device_path("PciRoot(0x0)");
  i->mutable_vlan()->set_tagged(true);
  i->mutable_vlan()->set_vlan_enable(true);
  i->mutable_vlan()->set_vlan_id(100);
  i->mutable_vlan()->set_vlan_priority(0);
  (*d.mutable_mac_addr_by_interface())["eth0"] = "aa:bb:cc:dd:ee:ff";
  d.add_mac_addrs("aa:bb:cc:dd:ee:ff");
  d.set_manufacturer("Acme");
  d.set_model("M1");
  d.set_name("node-1");
  d.set_serial_number("SN1");
  d.set_tainted(false);
  d.set_uuid("u-u-i-d");
  // The four timestamps carry nanos of 0, 500000000, 1500 and 123000. The timestamp writer renders
  // these with no fraction, with three digits, with nine digits and with six digits, so every
  // fraction width is covered.
  set_ts(d.mutable_created_at(), 1714564800);
  d.set_created_by_user_id("u1");
  set_ts(d.mutable_deleted_at(), 1714564801, 500000000);
  d.set_deleted_by_user_id("u2");
  set_ts(d.mutable_reserved_at(), 1714564802, 1500);
  d.set_reserved_by_service_instance_id("si1");
  d.set_reserved_by_user_id("u3");
  set_ts(d.mutable_updated_at(), 1714564803, 123000);
  d.set_updated_by_user_id("u4");
  d.add_ancestor_chassis_ids("c0");
  d.add_ancestor_facility_ids("f0");
  d.set_indicator_led(RedfishComputerSystem::Off);
  d.set_device_type_id("dt1");
  (*d.mutable_ipv4_addr_by_interface())["eth0"] = "10.0.0.1";
  (*d.mutable_ipv6_addr_by_interface())["eth0"] = "fe80::1";
  // oem_json holds JSON text as an ordinary string value.
  d.set_oem_json("{\"k\":\"v\"}");
  d.add_tag_ids("t1");
  d.add_service_instance_ids("si1");
  d.add_endpoint_ids("e1");
  d.set_owner_team_id("team1");
  return d;
}

}  // namespace tarvex::json::testing
