// Wire form of devices, their Redfish network interfaces, the device requests
// and replies and the device metrics messages.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "tarvex/user/v1/devices.pb.h"
#include "tarvex/user/v1/devices_rpc.pb.h"
#include "wire.hpp"

namespace {

using google::protobuf::util::MessageDifferencer;
using namespace tarvex::user::v1;
using namespace tarvex::testing::wire;

// ---------------------------------------------------------------------------
// Device record

TEST(DeviceWire, FieldEncodingsMatchPresenceRules) {
  // Name is field 20, so its key 20<<3|2 = 162 needs two varint bytes, A2 01. Owners (fields 23
  // and 24), tainted (field 26), agent_id (field 2) and indicator_led (field 39, key B8 02) are
  // written even at their zero value, so they carry presence. Blinking is enumerator 0 but is
  // still written. A negative enumerator is sign-extended to 64 bits, so −1 takes the full ten
  // varint bytes.
  expect_exact_wire<Device>({
      {"default device is empty", [](Device&) {}, ""},
      {"singular name at two-byte key", [](Device& d) { d.set_name("A"); }, "A2 01 01 41"},
      {"empty singular strings are left out",
       [](Device& d) {
         // Id and created_by_user_id are plain strings without presence, so setting them to empty
         // leaves no bytes at all.
         d.set_id("");
         d.set_created_by_user_id("");
       },
       ""},
      {"team owner set to empty is written", [](Device& d) { d.set_owner_team_id(""); }, "BA 01 00"},
      {"user owner set to empty is written", [](Device& d) { d.set_owner_user_id(""); }, "C2 01 00"},
      {"tainted false is written", [](Device& d) { d.set_tainted(false); }, "D0 01 00"},
      {"indicator led Blinking (0) is written",
       [](Device& d) { d.set_indicator_led(RedfishComputerSystem::Blinking); }, "B8 02 00"},
      {"indicator led Off", [](Device& d) { d.set_indicator_led(RedfishComputerSystem::Off); },
       "B8 02 02"},
      {"negative indicator led is sign-extended",
       [](Device& d) { d.set_indicator_led(static_cast<RedfishComputerSystem::IndicatorLed>(-1)); },
       "B8 02 FF FF FF FF FF FF FF FF FF 01"},
      {"optional empty string is written", [](Device& d) { d.set_agent_id(""); }, "12 00"},
      {"oem_json is text", [](Device& d) { d.set_oem_json("{}"); }, "DA 02 02 7B 7D"},
      {"one default interface", [](Device& d) { d.add_redfish_ethernet_interfaces(); }, "7A 00"},
      {"mac map entry with key and value",
       [](Device& d) { (*d.mutable_mac_addr_by_interface())["eth0"] = "aa"; },
       "82 01 0A 0A 04 65 74 68 30 12 02 61 61"},
      {"present empty timestamp", [](Device& d) { d.mutable_reserved_at(); }, "82 02 00"},
      {"timestamp seconds and nanos",
       [](Device& d) {
         // Created_at is field 28 (key E2 01). Inside it, 08 01 is seconds = 1 and 10 02 is nanos
         // = 2, giving the inner length 4.
         d.mutable_created_at()->set_seconds(1);
         d.mutable_created_at()->set_nanos(2);
       },
       "E2 01 04 08 01 10 02"},
      {"repeated strings keep order and empty elements",
       [](Device& d) {
         // Endpoint_ids is field 46, and 46<<3|2 = 370 encodes as F2 02. Each element gets its own
         // key in insertion order, and the empty element is kept as F2 02 00.
         d.add_endpoint_ids("e");
         d.add_endpoint_ids("");
       },
       "F2 02 01 65 F2 02 00"},
      {"owner sits between name and serial number",
       [](Device& d) {
         // Output follows field numbers 20, 24 and 25 (A2 01, C2 01, CA 01). That order is the
         // same as the call order here only by chance.
         d.set_name("n");
         d.set_owner_user_id("u");
         d.set_serial_number("s");
       },
       "A2 01 01 6E C2 01 01 75 CA 01 01 73"},
  });
}

// libprotobuf writes both halves of every map entry, so these shorter entries
// are only compared after reading.
TEST(DeviceWire, MapEntriesWithMissingHalvesReadAsEmpty) {
  // The entry holds only its key (0A 04 "eth0", so length 6), and the missing value must read as
  // an empty string.
  Device value_missing;
  (*value_missing.mutable_mac_addr_by_interface())["eth0"] = "";
  expect_reads("82 01 06 0A 04 65 74 68 30", value_missing);

  // Ipv4_addr_by_interface is field 41 (CA 02). A zero-length entry reads as an empty key mapped
  // to an empty value.
  Device both_missing;
  (*both_missing.mutable_ipv4_addr_by_interface())[""] = "";
  expect_reads("CA 02 00", both_missing);

  // Ipv6_addr_by_interface is field 42 (D2 02). The entry carries only its value at field 2 (12 02
  // "v6"), so the key reads as empty.
  Device key_missing;
  (*key_missing.mutable_ipv6_addr_by_interface())[""] = "v6";
  expect_reads("D2 02 04 12 02 76 36", key_missing);
}

TEST(DeviceWire, ReadingKeepsLastOccurrenceAndMergesAsSpecified) {
  // Each case names a scenario, the hex to read and a lambda that builds the expected message from
  // a default one.
  struct Case {
    const char* name;
    const char* hex;
    std::function<void(Device&)> want;
  };
  // In these cases, team and user owner act as one choice, so the later of the two wins and the
  // other is cleared. Any non-zero varint reads as true for tainted. For a repeated map key, the
  // later entry wins. The stray 18 07 inside an entry (field 3, varint) is skipped. A timestamp
  // sent twice merges its seconds and nanos rather than replacing them. An enumerator 7 outside
  // the declared values is kept as its number.
  const std::vector<Case> cases = {
      {"team then user owner ends with user", "BA 01 01 74 C2 01 01 75",
       [](Device& d) { d.set_owner_user_id("u"); }},
      {"user then team owner ends with team", "C2 01 01 75 BA 01 01 74",
       [](Device& d) { d.set_owner_team_id("t"); }},
      {"same owner member twice keeps last text", "BA 01 01 61 BA 01 01 62",
       [](Device& d) { d.set_owner_team_id("b"); }},
      {"tainted varint 2 reads true", "D0 01 02", [](Device& d) { d.set_tainted(true); }},
      {"same singular field twice keeps the later", "A2 01 01 61 A2 01 01 62",
       [](Device& d) { d.set_name("b"); }},
      {"same map key twice keeps the second value",
       "82 01 07 0A 01 6B 12 02 76 31 82 01 07 0A 01 6B 12 02 76 32",
       [](Device& d) { (*d.mutable_mac_addr_by_interface())["k"] = "v2"; }},
      {"unknown tag inside a map entry is skipped", "82 01 08 0A 01 6B 18 07 12 01 76",
       [](Device& d) { (*d.mutable_mac_addr_by_interface())["k"] = "v"; }},
      {"timestamp sent twice merges", "E2 01 02 08 05 E2 01 02 10 07",
       [](Device& d) {
         d.mutable_created_at()->set_seconds(5);
         d.mutable_created_at()->set_nanos(7);
       }},
      {"interfaces append in order", "7A 02 2A 00 7A 00",
       [](Device& d) {
         d.add_redfish_ethernet_interfaces()->set_fqdn("");
         d.add_redfish_ethernet_interfaces();
       }},
      {"indicator led outside the enumeration is kept", "B8 02 07",
       [](Device& d) { d.set_indicator_led(static_cast<RedfishComputerSystem::IndicatorLed>(7)); }},
  };
  for (const auto& c : cases) {
    // The trace labels any failure inside this iteration with the case name.
    SCOPED_TRACE(c.name);
    Device want;
    c.want(want);
    expect_reads(c.hex, want);
  }
}

TEST(DeviceWire, UnusedNumbersAreSkippedAndNotSentAgain) {
  // Fields 8, 10, 11, 14, 21 and 22 in every wire type, around a real field.
  const std::string payload =
      "42 01 78 50 05 5A 01 78 5D 01 02 03 04 72 00 A8 01 09 B1 01 00 00 00 00 00 00 00 00 "
      "A2 01 01 41 B2 01 03 61 62 63";
  // Of the whole payload only field 20 holds known data, so the expected message has just the
  // name.
  Device want;
  want.set_name("A");
  expect_reads(payload, want);
  // After the read, serializing again gives only the name, so the skipped fields are not kept and
  // are not re-sent.
  EXPECT_EQ(to_hex(parse_known<Device>(from_hex(payload))->SerializeAsString()), "A2 01 01 41");
}

TEST(DeviceWire, InvalidUtf8InAnyStringFailsTheRead) {
  // The cases cover oem_json (field 43), name (field 20) and fqdn nested inside an interface (7A
  // wrapping 2A). A bad string fails the whole read even when it sits one level down.
  for (const char* hex : {"DA 02 01 FF", "A2 01 02 C3 28", "7A 03 2A 01 FF"}) {
    SCOPED_TRACE(hex);
    EXPECT_FALSE(parse_known<Device>(from_hex(hex)).has_value());
  }
}

TEST(DeviceWire, DeepCopyKeepsEveryPart) {
  Device original;
  original.set_name("n");
  original.set_owner_team_id("t");
  (*original.mutable_mac_addr_by_interface())["eth0"] = "aa";
  auto* iface = original.add_redfish_ethernet_interfaces();
  iface->mutable_vlan()->set_vlan_id(5);
  iface->add_ipv6_static_default_gateways()->set_prefix_length(0);

  // This is a copy by value; Equals first checks that every field came across.
  Device copy = original;
  EXPECT_TRUE(MessageDifferencer::Equals(copy, original));
  // The copy's nested vlan changes and the original keeps 5, which shows the nested parts are not
  // shared.
  copy.mutable_redfish_ethernet_interfaces(0)->mutable_vlan()->set_vlan_id(6);
  EXPECT_EQ(original.redfish_ethernet_interfaces(0).vlan().vlan_id(), 5u);
}

// ---------------------------------------------------------------------------
// Redfish Ethernet interface and its parts

TEST(InterfaceWire, FieldEncodingsMatchPresenceRules) {
  // Auto_neg (field 1) and the interface type (field 4) are written at zero, so both carry
  // presence. Mtu_size is field 18 (key 90 01), and 1500 encodes as DC 0B: the low seven bits 0x5C
  // get the continuation bit to make DC, and 1500>>7 = 11. Speed_mbps is field 21, a 64-bit
  // unsigned value, so its maximum takes ten bytes. An empty vlan at field 27 is still written as
  // DA 01 00.
  expect_exact_wire<RedfishEthernetInterface>({
      {"default interface is empty", [](RedfishEthernetInterface&) {}, ""},
      {"auto_neg false", [](RedfishEthernetInterface& i) { i.set_auto_neg(false); }, "08 00"},
      {"type Physical (0) is written",
       [](RedfishEthernetInterface& i) { i.set_ethernet_interface_type(RedfishEthernetInterface::Physical); },
       "20 00"},
      {"type Virtual",
       [](RedfishEthernetInterface& i) { i.set_ethernet_interface_type(RedfishEthernetInterface::Virtual); },
       "20 01"},
      {"negative type is sign-extended",
       [](RedfishEthernetInterface& i) {
         // The cast builds an enumerator outside the declared ones; −2 is sign-extended like any
         // negative enum value.
         i.set_ethernet_interface_type(static_cast<RedfishEthernetInterface::Type>(-2));
       },
       "20 FE FF FF FF FF FF FF FF FF 01"},
      {"mtu_size 1500", [](RedfishEthernetInterface& i) { i.set_mtu_size(1500); }, "90 01 DC 0B"},
      {"max_ipv6_static_addresses 0", [](RedfishEthernetInterface& i) { i.set_max_ipv6_static_addresses(0); },
       "88 01 00"},
      {"speed_mbps 1000", [](RedfishEthernetInterface& i) { i.set_speed_mbps(1000); }, "A8 01 E8 07"},
      {"speed_mbps beyond 32 bits",
       [](RedfishEthernetInterface& i) { i.set_speed_mbps(std::numeric_limits<std::uint64_t>::max()); },
       "A8 01 FF FF FF FF FF FF FF FF FF 01"},
      {"empty vlan", [](RedfishEthernetInterface& i) { i.mutable_vlan(); }, "DA 01 00"},
      {"vlan enabled with id 100",
       [](RedfishEthernetInterface& i) {
         // Vlan_enable is field 2 (10 01) and vlan_id is field 3, where 100 = 0x64.
         i.mutable_vlan()->set_vlan_enable(true);
         i.mutable_vlan()->set_vlan_id(100);
       },
       "DA 01 04 10 01 18 64"},
      {"dhcp_v4 with dhcp_enabled false",
       [](RedfishEthernetInterface& i) { i.mutable_dhcp_v4()->set_dhcp_enabled(false); }, "12 02 08 00"},
      {"empty dhcp_v6", [](RedfishEthernetInterface& i) { i.mutable_dhcp_v6(); }, "1A 00"},
      {"empty stateless autoconfig",
       [](RedfishEthernetInterface& i) { i.mutable_stateless_address_auto_config(); }, "B2 01 00"},
      {"static ipv6 address element",
       [](RedfishEthernetInterface& i) {
         // Ipv6_static_addresses is field 13 (6A). Inside it, the address "fe80::1" is 7 bytes and
         // prefix 64 = 0x40 sits at field 2.
         auto* a = i.add_ipv6_static_addresses();
         a->set_address("fe80::1");
         a->set_prefix_length(64);
       },
       "6A 0B 0A 07 66 65 38 30 3A 3A 31 10 40"},
      {"empty static ipv6 address element is still written",
       [](RedfishEthernetInterface& i) { i.add_ipv6_static_addresses(); }, "6A 00"},
      {"static gateway with present zero prefix",
       [](RedfishEthernetInterface& i) { i.add_ipv6_static_default_gateways()->set_prefix_length(0); },
       "72 02 10 00"},
      {"two addresses then one static address, each with its own key",
       [](RedfishEthernetInterface& i) {
         // Each add call makes a separate element with its own key 42 (field 8). The static list
         // is field 9 (4A), and subnet_mask inside it is field 4 (22).
         i.add_ipv4_addresses()->set_address("a");
         i.add_ipv4_addresses()->set_gateway("g");
         i.add_ipv4_static_addresses()->set_subnet_mask("m");
       },
       "42 03 0A 01 61 42 03 1A 01 67 4A 03 22 01 6D"},
      {"strings and lists around the gap at 24",
       [](RedfishEthernetInterface& i) {
         // Bytes come out by field number, not call order. Name_servers (19, 9A 01) comes first,
         // then static_name_servers (23), team_mode (25, written empty) and uefi_device_path (26).
         i.add_static_name_servers("d");
         i.set_team_mode("");
         i.set_uefi_device_path("p");
         i.add_name_servers("");
       },
       "9A 01 00 BA 01 01 64 CA 01 00 D2 01 01 70"},
  });
}

TEST(InterfaceWire, ReadingSkipsFieldTwentyFourAndMergesNestedParts) {
  RedfishEthernetInterface fqdn_only;
  fqdn_only.set_fqdn("x");
  // C0 01 is field 24 as a varint and C2 01 is field 24 length-delimited. Both are skipped,
  // leaving only fqdn (field 5).
  expect_reads("C0 01 05 2A 01 78 C2 01 01 7A", fqdn_only);

  RedfishEthernetInterface merged;
  merged.mutable_vlan()->set_tagged(true);
  merged.mutable_vlan()->set_vlan_id(5);
  // Two separate vlan parts, one with tagged and one with vlan_id, merge into one.
  expect_reads("DA 01 02 08 01 DA 01 02 18 05", merged);

  RedfishEthernetInterface dhcp;
  dhcp.mutable_dhcp_v6()->set_operating_mode("Stateful");
  dhcp.mutable_dhcp_v6()->set_use_rapid_commit(false);
  // The outer length 10 covers operating_mode "Stateful" (0A 08 plus 8 bytes). The second 1A part
  // adds use_rapid_commit false (field 5, 28 00) by merging.
  expect_reads("1A 0A 0A 08 53 74 61 74 65 66 75 6C 1A 02 28 00", dhcp);

  RedfishEthernetInterface mtu;
  mtu.set_mtu_size(1);
  expect_reads("90 01 81 80 80 80 10", mtu);  // 2^32 + 1 keeps its low 32 bits
}

TEST(InterfacePartsWire, EncodingsMatchPresenceRules) {
  {
    SCOPED_TRACE("IPv6StaticAddress");
    IPv6StaticAddress a;
    a.set_address("fe80::1");
    a.set_prefix_length(64);
    expect_wire(a, "0A 07 66 65 38 30 3A 3A 31 10 40");
    IPv6StaticAddress zero;
    zero.set_prefix_length(0);
    // Prefix_length 0 in a static address is left out. The gateway below keeps it, so the two
    // types differ in presence.
    expect_wire(zero, "");
  }
  {
    SCOPED_TRACE("IPv6GatewayStaticAddress");
    IPv6GatewayStaticAddress g;
    g.set_address("fe80::1");
    g.set_prefix_length(64);
    expect_wire(g, "0A 07 66 65 38 30 3A 3A 31 10 40");
    IPv6GatewayStaticAddress zero;
    zero.set_prefix_length(0);
    // A set zero prefix in a gateway is written as 10 00, while a default gateway writes nothing.
    expect_wire(zero, "10 00");
    expect_wire(IPv6GatewayStaticAddress(), "");
  }
  {
    SCOPED_TRACE("IPv4Address");
    IPv4Address a;
    a.set_address("");
    // Address has presence here, so an empty address writes 0A 00.
    expect_wire(a, "0A 00");
    expect_wire(IPv4Address(), "");
    IPv4Address full;
    full.set_address("a");
    full.set_address_origin("b");
    full.set_gateway("c");
    full.set_subnet_mask("d");
    expect_wire(full, "0A 01 61 12 01 62 1A 01 63 22 01 64");
  }
  {
    SCOPED_TRACE("IPv6AddressPolicy");
    IPv6AddressPolicy p;
    p.set_label("");
    p.set_precedence(0);
    // Both label and precedence are written at zero, and prefix follows as field 3.
    expect_wire(p, "0A 00 10 00");
    p.set_prefix("::/0");
    expect_wire(p, "0A 00 10 00 1A 04 3A 3A 2F 30");
  }
  {
    SCOPED_TRACE("IPv6Address");
    IPv6Address a;
    a.set_address("2001:db8::5");
    a.set_prefix_length(64);
    // In IPv6Address the prefix length is field 4 (20 40), not field 2 as in the static types.
    expect_wire(a, "0A 0B 32 30 30 31 3A 64 62 38 3A 3A 35 20 40");
    IPv6Address states;
    states.set_address_origin("");
    states.set_address_state("");
    // Address origin and address state are fields 2 and 3, and both keep presence when empty.
    expect_wire(states, "12 00 1A 00");
  }
  {
    SCOPED_TRACE("DHCPv4 numbers differ from DHCPv6");
    RedfishEthernetInterface::DHCPv4 v4;
    v4.set_fallback_address("");
    v4.set_use_dns_servers(true);
    v4.set_use_domain_name(false);
    v4.set_use_gateway(true);
    v4.set_use_ntp_servers(false);
    v4.set_use_static_routes(true);
    // In DHCPv4 the flags run from field 3 to field 7, after fallback_address at field 2.
    expect_wire(v4, "12 00 18 01 20 00 28 01 30 00 38 01");
    RedfishEthernetInterface::DHCPv6 v6;
    v6.set_use_dns_servers(true);
    v6.set_use_domain_name(false);
    v6.set_use_ntp_servers(true);
    // In DHCPv6 use_dns_servers is field 2 (10), one lower than in DHCPv4, and the field 2 slot in
    // DHCPv4 holds the address.
    expect_wire(v6, "10 01 18 00 20 01");
  }
  {
    SCOPED_TRACE("StatelessAddressAutoConfig");
    RedfishEthernetInterface::StatelessAddressAutoConfig s;
    s.set_ipv4_auto_config_enabled(false);
    s.set_ipv6_auto_config_enabled(true);
    // Both flags are written, including the false one.
    expect_wire(s, "08 00 10 01");
  }
  {
    SCOPED_TRACE("VLAN");
    RedfishEthernetInterface::VLAN v;
    v.set_tagged(false);
    v.set_vlan_priority(0);
    // Tagged (field 1) and vlan_priority (field 4) are written even at zero.
    expect_wire(v, "08 00 20 00");
  }
}

TEST(InterfacePartsWire, ReadingRules) {
  RedfishEthernetInterface::VLAN later_id;
  later_id.set_vlan_id(10);
  // Vlan_id 100 and then 10 arrive, and only the last one, 10, is kept.
  expect_reads("18 64 18 0A", later_id);

  RedfishEthernetInterface::VLAN tagged;
  tagged.set_tagged(true);
  // A varint of 2 reads as tagged = true.
  expect_reads("08 02", tagged);

  RedfishEthernetInterface::VLAN truncated_id;
  truncated_id.set_vlan_id(1);
  // A five-byte varint worth 2^32 + 1 keeps only its low 32 bits, 1, just like mtu_size.
  expect_reads("18 81 80 80 80 10", truncated_id);

  IPv6StaticAddress empty;
  expect_reads("", empty);

  IPv6Address prefix;
  prefix.set_prefix_length(0);
  // A zero prefix_length that arrives on the wire reads as set, matching the built message.
  expect_reads("20 00", prefix);
}

// ---------------------------------------------------------------------------
// Device requests and replies

TEST(DeviceRequestsWire, Encodings) {
  FindDeviceRequest find;
  find.set_id("d1");
  // Include_related is field 2, a varint.
  find.set_include_related(true);
  expect_wire(find, "0A 02 64 31 10 01");
  expect_wire(FindDeviceRequest(), "");

  ValidateDeviceRequest validate;
  validate.mutable_device();
  expect_wire(validate, "0A 00");
  validate.set_is_update(true);
  // Is_update is field 2 and follows the present empty device at field 1.
  expect_wire(validate, "0A 00 10 01");

  FindDevicesRequest list;
  list.mutable_filter();
  expect_wire(list, "0A 00");
  list.mutable_field_mask();
  // Field_mask is field 5 (2A) and, once touched, is written even when empty.
  expect_wire(list, "0A 00 2A 00");
  expect_wire(FindDevicesRequest(), "");

  CreateDeviceRequest create;
  create.mutable_device()->set_name("A");
  // The nested device holds name's two-byte key, so the outer length is 4.
  expect_wire(create, "0A 04 A2 01 01 41");

  UpdateDeviceRequest update;
  update.mutable_device();
  expect_wire(update, "0A 00");

  expect_wire(DeleteDeviceRequest(), "");
  DeleteDeviceRequest del;
  del.set_id("d1");
  expect_wire(del, "0A 02 64 31");

  DeviceTunnelCollectMetricsRequest collect;
  collect.set_device_id("d1");
  // Device_id is field 1 and is left out when empty, as the next line checks.
  expect_wire(collect, "0A 02 64 31");
  expect_wire(DeviceTunnelCollectMetricsRequest(), "");
}

TEST(DeviceRequestsWire, FindDevicesRequestSkipsTagsTwoToFour) {
  FindDevicesRequest want;
  want.mutable_filter();
  // 12 is field 2 length-delimited, 18 is field 3 varint and 22 is field 4 length-delimited. All
  // three are skipped, leaving only the filter.
  expect_reads("0A 00 12 01 78 18 01 22 00", want);
}

TEST(DeviceFilterWire, OptionalsThenListsWithEmptyElements) {
  DeviceFilter empty_text;
  empty_text.set_asset_tag("");
  empty_text.set_device_type("");
  // Asset_tag (field 1) and device_type (field 15, 7A) are written even when empty.
  expect_wire(empty_text, "0A 00 7A 00");

  DeviceFilter ids;
  ids.add_ids("a");
  ids.add_ids("");
  ids.add_ids("c");
  // Ids is field 16 (82 01), and the empty middle element keeps its place.
  expect_wire(ids, "82 01 01 61 82 01 00 82 01 01 63");

  DeviceFilter all;
  all.set_asset_tag("1");
  all.set_chassis("2");
  all.set_extra_filter("3");
  all.set_created_by("4");
  all.set_id("7");
  all.set_mac_addr("8");
  all.set_name("9");
  all.set_owner_team("b");
  all.set_owner_user("c");
  all.set_serial_number("d");
  all.set_device_type("f");
  all.add_ids("g");
  all.add_tags("h");
  all.add_mac_addrs("i");
  // The set fields are 1–4, 7–9, 11–13 and 15, then the lists at 16, 17 and 18. Numbers 5, 6, 10
  // and 14 are unset, so they make gaps in the key sequence.
  expect_wire(all,
              "0A 01 31 12 01 32 1A 01 33 22 01 34 3A 01 37 42 01 38 4A 01 39 5A 01 62 62 01 63 "
              "6A 01 64 7A 01 66 82 01 01 67 8A 01 01 68 92 01 01 69");
}

TEST(DeviceRepliesWire, Decoding) {
  expect_reads("", UpdateDeviceResponse());

  UpdateDeviceResponse changed;
  changed.mutable_device();
  changed.add_changed_chasses()->set_id("c1");
  changed.add_changed_chasses();
  // Changed chassis records are field 2, one with id "c1" and one empty.
  expect_reads("0A 00 12 04 0A 02 63 31 12 00", changed);

  // An empty reply skips whatever well-formed fields arrive.
  expect_reads("0A 02 64 31 10 01 1D 00 00 80 3F", DeleteDeviceResponse());

  ValidateDeviceResponse errors;
  errors.add_errors()->set_title("t");
  errors.add_errors();
  // Errors are read in wire order, so the one carrying title (field 2) comes first and the empty
  // one second.
  expect_reads("0A 03 12 01 74 0A 00", errors);

  CreateDeviceResponse create;
  create.mutable_device()->set_id("d");
  expect_reads("0A 03 0A 01 64", create);

  FindDevicesResponse list;
  list.add_devices();
  list.add_devices()->set_name("A");
  // Devices are field 1; the empty element comes first and the named one second.
  expect_reads("0A 00 0A 04 A2 01 01 41", list);
}

TEST(DeviceRepliesWire, RelatedListsLandInTheirOwnFields) {
  FindDeviceResponse without;
  without.mutable_device();
  expect_reads("0A 00", without);
  // A device alone does not make related present.
  EXPECT_FALSE(parse_known<FindDeviceResponse>(from_hex("0A 00"))->has_related());

  auto empty = parse_known<FindDeviceResponse>(from_hex("12 00"));
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->has_related());
  EXPECT_FALSE(empty->has_device());
  // Related is present but holds nothing, so its size is 0 and there is still no device.
  EXPECT_EQ(empty->related().ByteSizeLong(), 0u);

  // One element per list, each with id 1..9 at its own list's number.
  std::string related;
  // For list n the loop writes key n<<3|2, then length 3, then the element 0A 01 '0'+n (id is
  // field 1). For n = 1 that gives 0A 03 0A 01 31. Nine lists of 5 bytes each make 45 bytes.
  for (int n = 1; n <= 9; ++n) {
    related.push_back(static_cast<char>(n << 3 | 2));
    related += std::string("\x03\x0A\x01", 3);
    related.push_back(static_cast<char>('0' + n));
  }
  std::string payload = std::string("\x12", 1);
  // The length is pushed as one byte, which only works while related stays under 128 bytes; here
  // it is 45.
  payload.push_back(static_cast<char>(related.size()));
  payload += related;
  auto full = parse_known<FindDeviceResponse>(payload);
  ASSERT_TRUE(full.has_value());
  const auto& r = full->related();
  // The lambda collects the id of each element in one related list.
  auto ids = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.id());
    return out;
  };
  const std::vector<std::pair<const char*, std::vector<std::string>>> lists = {
      {"chasses", ids(r.chasses())},           {"chassis_types", ids(r.chassis_types())},
      {"facilities", ids(r.facilities())},     {"plans", ids(r.plans())},
      {"device_types", ids(r.device_types())}, {"tags", ids(r.tags())},
      {"hats", ids(r.hats())},                 {"hat_types", ids(r.hat_types())},
      {"file_infos", ids(r.file_infos())},
  };
  for (std::size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(lists[i].first);
    // The i-th entry of lists must hold just "1"+i, so the lists table has to stay in field-number
    // order 1 to 9.
    EXPECT_EQ(lists[i].second, std::vector<std::string>{std::string(1, static_cast<char>('1' + i))});
  }
}

// ---------------------------------------------------------------------------
// Device metrics

TEST(DeviceMetricsWire, StreamItems) {
  // Nothing on the wire reads as an empty item.
  expect_reads("", StreamDeviceMetricsResponse());

  StreamDeviceMetricsResponse temp;
  temp.set_device_temp_c(42.5);
  // Device_temp_c is field 6 with wire type 1 (key 31), a little-endian eight-byte double.
  expect_wire(temp, "31 00 00 00 00 00 40 45 40");

  StreamDeviceMetricsResponse counts;
  counts.set_device_count(1);
  counts.set_online_device_count(2);
  counts.set_online_cores_count(3);
  counts.set_online_filesystem_bytes(std::numeric_limits<std::uint64_t>::max());
  counts.set_online_memory_bytes(5);
  // Online_filesystem_bytes is field 4, and the 64-bit maximum takes ten varint bytes.
  expect_wire(counts, "08 01 10 02 18 03 20 FF FF FF FF FF FF FF FF FF 01 28 05");

  StreamDeviceMetricsResponse oem;
  (*oem.mutable_oem())["fan"] = 1.0;
  // Oem is field 7, a map from string to double. The value sits at field 2 as a double (11), and
  // an entry of 14 bytes holds the key "fan" plus eight value bytes.
  expect_wire(oem, "3A 0E 0A 03 66 61 6E 11 00 00 00 00 00 00 F0 3F");
  StreamDeviceMetricsResponse oem_key_only;
  (*oem_key_only.mutable_oem())["fan"] = 0.0;
  // An entry that carries only the key reads its value as 0.0.
  expect_reads("3A 05 0A 03 66 61 6E", oem_key_only);
}

TEST(DeviceMetricsWire, RequestAndCollection) {
  StreamDeviceMetricsRequest stream;
  stream.set_interval(0.2f);
  // Interval is field 2, a four-byte float (key 15).
  expect_wire(stream, "15 CD CC 4C 3E");
  stream.set_id("d1");
  expect_wire(stream, "0A 02 64 31 15 CD CC 4C 3E");
  stream.set_interval(0.0f);
  // An interval of zero is left out.
  expect_wire(stream, "0A 02 64 31");
  stream.set_interval(std::numeric_limits<float>::quiet_NaN());
  // NaN is not zero, so it is written. Only the serialized bytes are compared here, not a
  // read-back message.
  EXPECT_EQ(to_hex(stream.SerializeAsString()), "0A 02 64 31 15 00 00 C0 7F");

  expect_reads("", DeviceTunnelCollectMetricsResponse());
  DeviceTunnelCollectMetricsResponse text;
  text.set_metrics_in_prometheus_line_format("up 1\n");
  // The Prometheus text is field 1, and the newline is byte 0A inside the string.
  expect_wire(text, "0A 05 75 70 20 31 0A");
}

// ---------------------------------------------------------------------------
// JSON keys come from the descriptors' json_name; every field must have the key
// the REST interface uses, and no field may be missing.

TEST(DeviceJsonNames, MatchRestKeys) {
  // Numbers 8, 10, 11, 14, 21 and 22 are absent here; they are the numbers the skipping test sends
  // and drops.
  expect_json_keys(Device::descriptor(),
                   {{1, "id"},
                    {2, "agentId"},
                    {3, "assetTag"},
                    {4, "chassisId"},
                    {5, "compatiblePlanIds"},
                    {6, "debHostArch"},
                    {7, "description"},
                    {9, "hatId"},
                    {12, "lastHostname"},
                    {13, "lastIpAddr"},
                    {15, "redfishEthernetInterfaces"},
                    {16, "macAddrByInterface"},
                    {17, "macAddrs"},
                    {18, "manufacturer"},
                    {19, "model"},
                    {20, "name"},
                    {23, "ownerTeamId"},
                    {24, "ownerUserId"},
                    {25, "serialNumber"},
                    {26, "tainted"},
                    {27, "uuid"},
                    {28, "createdAt"},
                    {29, "createdByUserId"},
                    {30, "deletedAt"},
                    {31, "deletedByUserId"},
                    {32, "reservedAt"},
                    {33, "reservedByServiceInstanceId"},
                    {34, "reservedByUserId"},
                    {35, "updatedAt"},
                    {36, "updatedByUserId"},
                    {37, "ancestorChassisIds"},
                    {38, "ancestorFacilityIds"},
                    {39, "indicatorLed"},
                    {40, "deviceTypeId"},
                    {41, "ipv4AddrByInterface"},
                    {42, "ipv6AddrByInterface"},
                    {43, "oemJson"},
                    {44, "tagIds"},
                    {45, "serviceInstanceIds"},
                    {46, "endpointIds"}});
  // Number 24 is absent, matching the field 24 that reading skips.
  expect_json_keys(RedfishEthernetInterface::descriptor(),
                   {{1, "autoNeg"},
                    {2, "dhcpV4"},
                    {3, "dhcpV6"},
                    {4, "ethernetInterfaceType"},
                    {5, "fqdn"},
                    {6, "fullDuplex"},
                    {7, "hostName"},
                    {8, "ipv4Addresses"},
                    {9, "ipv4StaticAddresses"},
                    {10, "ipv6Addresses"},
                    {11, "ipv6AddressPolicyTable"},
                    {12, "ipv6DefaultGateway"},
                    {13, "ipv6StaticAddresses"},
                    {14, "ipv6StaticDefaultGateways"},
                    {15, "linkStatus"},
                    {16, "macAddress"},
                    {17, "maxIpv6StaticAddresses"},
                    {18, "mtuSize"},
                    {19, "nameServers"},
                    {20, "permanentMacAddress"},
                    {21, "speedMbps"},
                    {22, "statelessAddressAutoConfig"},
                    {23, "staticNameServers"},
                    {25, "teamMode"},
                    {26, "uefiDevicePath"},
                    {27, "vlan"}});
  expect_json_keys(IPv4Address::descriptor(),
                   {{1, "address"}, {2, "addressOrigin"}, {3, "gateway"}, {4, "subnetMask"}});
  expect_json_keys(IPv6Address::descriptor(),
                   {{1, "address"}, {2, "addressOrigin"}, {3, "addressState"}, {4, "prefixLength"}});
  expect_json_keys(IPv6AddressPolicy::descriptor(), {{1, "label"}, {2, "precedence"}, {3, "prefix"}});
  expect_json_keys(IPv6StaticAddress::descriptor(), {{1, "address"}, {2, "prefixLength"}});
  expect_json_keys(IPv6GatewayStaticAddress::descriptor(), {{1, "address"}, {2, "prefixLength"}});
  expect_json_keys(RedfishEthernetInterface::VLAN::descriptor(),
                   {{1, "tagged"}, {2, "vlanEnable"}, {3, "vlanId"}, {4, "vlanPriority"}});
  expect_json_keys(RedfishEthernetInterface::DHCPv4::descriptor(),
                   {{1, "dhcpEnabled"},
                    {2, "fallbackAddress"},
                    {3, "useDnsServers"},
                    {4, "useDomainName"},
                    {5, "useGateway"},
                    {6, "useNtpServers"},
                    {7, "useStaticRoutes"}});
  expect_json_keys(RedfishEthernetInterface::DHCPv6::descriptor(),
                   {{1, "operatingMode"},
                    {2, "useDnsServers"},
                    {3, "useDomainName"},
                    {4, "useNtpServers"},
                    {5, "useRapidCommit"}});
  expect_json_keys(RedfishEthernetInterface::StatelessAddressAutoConfig::descriptor(),
                   {{1, "ipv4AutoConfigEnabled"}, {2, "ipv6AutoConfigEnabled"}});
  expect_json_keys(StreamDeviceMetricsResponse::descriptor(),
                   {{1, "deviceCount"},
                    {2, "onlineDeviceCount"},
                    {3, "onlineCoresCount"},
                    {4, "onlineFilesystemBytes"},
                    {5, "onlineMemoryBytes"},
                    {6, "deviceTempC"},
                    {7, "oem"}});
}

TEST(DeviceJsonNames, EnumerationNamesAndNumbers) {
  const auto* led = RedfishComputerSystem::IndicatorLed_descriptor();
  ASSERT_EQ(led->value_count(), 3);
  // Enumerator 0 is Blinking, a real state, which explains why a zero indicator_led is still
  // written.
  EXPECT_EQ(led->FindValueByNumber(0)->name(), "Blinking");
  EXPECT_EQ(led->FindValueByNumber(1)->name(), "Lit");
  EXPECT_EQ(led->FindValueByNumber(2)->name(), "Off");
  EXPECT_EQ(led->full_name(), "tarvex.user.v1.RedfishComputerSystem.IndicatorLed");

  const auto* type = RedfishEthernetInterface::Type_descriptor();
  ASSERT_EQ(type->value_count(), 2);
  // Enumerator 0 is Physical, so a zero interface type also names a real value.
  EXPECT_EQ(type->FindValueByNumber(0)->name(), "Physical");
  EXPECT_EQ(type->FindValueByNumber(1)->name(), "Virtual");
  EXPECT_EQ(type->full_name(), "tarvex.user.v1.RedfishEthernetInterface.Type");
}

}  // namespace
