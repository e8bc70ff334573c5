#include "hardware.hpp"

#include <cstdio>

#include "tarvex/user/v1/device_types.pb.h"
#include "tarvex/user/v1/devices.pb.h"
#include "tarvex/user/v1/endpoints.pb.h"

namespace tarvex::standin {

namespace {

namespace uv1 = tarvex::user::v1;

// Fills a pattern of at most two ints into a 64-byte buffer, and snprintf truncates anything
// longer. Because b defaults to 0, patterns with one placeholder, such as "node-%05d", work too.
std::string format(const char* pattern, int a, int b = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, a, b);
  return buf;
}

void add_interface(uv1::Device& d, int device, int n) {
  const std::string name = "eth" + std::to_string(n);
  const std::string mac = format("02:00:00:%02x:%02x:0", (device >> 8) & 0xff, device & 0xff) + std::to_string(n);
  const std::string ipv4 = format("10.%d.%d.", n, device % 250) + std::to_string(10 + device / 250);
  const std::string ipv6 = format("fd00:%x::%x", n, device + 1);
  uv1::RedfishEthernetInterface* i = d.add_redfish_ethernet_interfaces();
  i->set_auto_neg(true);
  // Only eth0 takes DHCP, and its address origin says so. Only eth1 has its VLAN, id 101, enabled.
  i->mutable_dhcp_v4()->set_dhcp_enabled(n == 0);
  i->mutable_dhcp_v4()->set_use_dns_servers(true);
  i->set_ethernet_interface_type(uv1::RedfishEthernetInterface::Physical);
  i->set_full_duplex(true);
  i->set_host_name(d.name());
  uv1::IPv4Address* a4 = i->add_ipv4_addresses();
  a4->set_address(ipv4);
  a4->set_address_origin(n == 0 ? "DHCP" : "Static");
  a4->set_gateway(format("10.%d.%d.1", n, device % 250));
  a4->set_subnet_mask("255.255.255.0");
  uv1::IPv6Address* a6 = i->add_ipv6_addresses();
  a6->set_address(ipv6);
  a6->set_address_origin("SLAAC");
  a6->set_address_state("Preferred");
  a6->set_prefix_length(64);
  i->set_link_status("LinkUp");
  i->set_mac_address(mac);
  i->set_permanent_mac_address(mac);
  i->set_mtu_size(1500);
  i->set_speed_mbps(1000);
  i->add_name_servers("10.0.0.53");
  i->mutable_vlan()->set_vlan_enable(n == 1);
  i->mutable_vlan()->set_vlan_id(100 + static_cast<unsigned>(n));
  (*d.mutable_mac_addr_by_interface())[name] = mac;
  (*d.mutable_ipv4_addr_by_interface())[name] = ipv4;
  (*d.mutable_ipv6_addr_by_interface())[name] = ipv6;
  d.add_mac_addrs(mac);
}

uv1::Device device(int i, const std::string& type_id) {
  uv1::Device d;
  d.set_name(format("node-%05d", i));
  d.set_asset_tag(format("AT-%05d", i));
  d.set_deb_host_arch("arm64");
  d.set_description("seeded by tarvex-standin");
  d.set_last_hostname(d.name());
  d.set_manufacturer("Tarvex");
  d.set_model("TX-1");
  d.set_serial_number(format("SN%08d", i));
  d.set_tainted(false);
  d.set_indicator_led(uv1::RedfishComputerSystem::Off);
  d.set_device_type_id(type_id);
  d.set_oem_json(R"({"rack":"r1","slot":)" + std::to_string(i % 42) + "}");
  d.add_tag_ids("seeded");
  for (int n = 0; n < 2; ++n) add_interface(d, i, n);
  // This must follow the interface loop, because at() throws when eth0 has not been added yet.
  d.set_last_ip_addr(d.ipv4_addr_by_interface().at("eth0"));
  return d;
}

}  // namespace

bool seed_demo_endpoint(Records& records, const std::string& account_id) {
  uv1::Endpoint e;
  e.set_id(kDemoEndpointId);
  e.set_name("ssh");
  e.set_description("demo endpoint of tarvex-standin");
  e.set_created_by_account_id(account_id);
  e.add_supported_protocol_schemes("ssh");
  e.mutable_tcp()->set_port(22);
  return records.create(e).ok();
}

bool seed_devices(Records& records, int count, std::string& type_id) {
  uv1::DeviceType type;
  type.set_manufacturer("Tarvex");
  type.set_model("TX-1");
  type.set_part_number("TX-1-A");
  if (!records.create(type).ok()) return false;
  // The id is read only after create, so the devices below point at the stored type.
  type_id = type.id();
  // Numbers run from 1, and a count of 0 or less creates only the type. The first failed create
  // stops seeding and returns false.
  for (int i = 1; i <= count; ++i) {
    uv1::Device d = device(i, type_id);
    if (!records.create(d).ok()) return false;
  }
  return true;
}

}  // namespace tarvex::standin
