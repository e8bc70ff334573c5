// Throughput of the JSON codec on a list of 100 full device records, on a list of 1,000
// small tags and on 2 tags whose names are 120 KB of escape-heavy text, beside protobuf's own
// JSON utilities on the same messages. The escapes are also written into a Buffer, as the
// answers are, with the bytes its blocks took per byte written.
//
//   cmake --build <build> --target json_bench && <build>/bench/json_bench

#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "base/buffer.hpp"
#include "json/codec.hpp"
#include "tarvex/user/v1/content_rpc.pb.h"
#include "tarvex/user/v1/devices_rpc.pb.h"

namespace {

namespace v1 = tarvex::user::v1;
using google::protobuf::Message;

// Fills a Timestamp from seconds and nanos. device_list passes 0, 500000000, 123456000 and
// 987654321 nanos, so each record has a whole-second timestamp and timestamps with three, six and
// nine significant fraction digits.
void set_ts(google::protobuf::Timestamp* ts, std::int64_t seconds, std::int32_t nanos) {
  ts->set_seconds(seconds);
  ts->set_nanos(nanos);
}

void fill_interface(v1::RedfishEthernetInterface* i, int n) {
  const std::string k = std::to_string(n);
  i->set_auto_neg(true);
  auto* d4 = i->mutable_dhcp_v4();
  d4->set_dhcp_enabled(true);
  d4->set_fallback_address("AutoConfig");
  d4->set_use_dns_servers(true);
  d4->set_use_domain_name(false);
  d4->set_use_gateway(true);
  d4->set_use_ntp_servers(false);
  d4->set_use_static_routes(true);
  auto* d6 = i->mutable_dhcp_v6();
  d6->set_operating_mode("Stateful");
  d6->set_use_dns_servers(true);
  d6->set_use_domain_name(true);
  d6->set_use_ntp_servers(false);
  d6->set_use_rapid_commit(false);
  i->set_ethernet_interface_type(v1::RedfishEthernetInterface::Physical);
  i->set_fqdn("node-" + k + ".rack-7.example.net");
  i->set_full_duplex(true);
  i->set_host_name("node-" + k);
  // Two DHCP addresses, whose last octets are 10 and 11.
  for (int a = 0; a < 2; ++a) {
    auto* v4 = i->add_ipv4_addresses();
    v4->set_address("10.1." + k + "." + std::to_string(a + 10));
    v4->set_address_origin("DHCP");
    v4->set_gateway("10.1." + k + ".1");
    v4->set_subnet_mask("255.255.255.0");
  }
  auto* s4 = i->add_ipv4_static_addresses();
  s4->set_address("10.2." + k + ".10");
  s4->set_address_origin("Static");
  s4->set_gateway("10.2." + k + ".1");
  s4->set_subnet_mask("255.255.0.0");
  auto* v6 = i->add_ipv6_addresses();
  v6->set_address("fe80::1e:" + k);
  v6->set_address_origin("SLAAC");
  v6->set_address_state("Preferred");
  v6->set_prefix_length(64);
  auto* policy = i->add_ipv6_address_policy_table();
  policy->set_label("1");
  policy->set_precedence(50);
  policy->set_prefix("::1/128");
  i->set_ipv6_default_gateway("fe80::1");
  auto* s6 = i->add_ipv6_static_addresses();
  s6->set_address("2001:db8::" + k);
  s6->set_prefix_length(64);
  auto* g6 = i->add_ipv6_static_default_gateways();
  g6->set_address("2001:db8::1");
  g6->set_prefix_length(64);
  i->set_link_status("LinkUp");
  i->set_mac_address("3c:ec:ef:12:34:" + k);
  i->set_max_ipv6_static_addresses(16);
  i->set_mtu_size(9000);
  i->add_name_servers("10.1.0.53");
  i->add_name_servers("10.1.0.54");
  i->set_permanent_mac_address("3c:ec:ef:12:34:" + k);
  i->set_speed_mbps(25000);
  i->mutable_stateless_address_auto_config()->set_ipv4_auto_config_enabled(false);
  i->mutable_stateless_address_auto_config()->set_ipv6_auto_config_enabled(true);
  i->add_static_name_servers("1.1.1.1");
  i->set_team_mode("None");
  i->set_uefi_device_path("PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)/MAC(3CECEF123400,0x1)");
  i->mutable_vlan()->set_tagged(false);
  i->mutable_vlan()->set_vlan_enable(true);
  i->mutable_vlan()->set_vlan_id(100);
  i->mutable_vlan()->set_vlan_priority(3);
}

// Builds 100 devices, each with two full interfaces, two string maps, four timestamps, an enum and
// several repeated ids. This makes one large and deeply nested message for the write and read
// cases.
v1::FindDevicesResponse device_list() {
  v1::FindDevicesResponse list;
  for (int n = 0; n < 100; ++n) {
    const std::string k = std::to_string(n);
    v1::Device* d = list.add_devices();
    // Zero-pads k to 12 characters so every id has the same length: n = 7 gives "...-000000000007"
    // and n = 42 gives "...-000000000042". k has at most two digits here, so the count never goes
    // negative.
    d->set_id("7f1c2a4e-0b9d-4c51-9a3e-" + std::string(12 - k.size(), '0') + k);
    d->set_agent_id("agent-" + k);
    d->set_asset_tag("AT-2024-" + k);
    // n / 10 puts ten consecutive devices on each chassis id.
    d->set_chassis_id("chassis-" + std::to_string(n / 10));
    d->add_compatible_plan_ids("plan-small");
    d->add_compatible_plan_ids("plan-large");
    d->set_deb_host_arch("arm64");
    // Embedded double quotes give every record some strings that the writer must escape.
    d->set_description("Compute node " + k + " in rack 7, \"hot\" aisle");
    d->set_hat_id("hat-" + k);
    d->set_last_hostname("node-" + k);
    d->set_last_ip_addr("10.1." + k + ".10");
    fill_interface(d->add_redfish_ethernet_interfaces(), n);
    fill_interface(d->add_redfish_ethernet_interfaces(), n + 100);
    (*d->mutable_mac_addr_by_interface())["eth0"] = "3c:ec:ef:12:34:" + k;
    (*d->mutable_mac_addr_by_interface())["eth1"] = "3c:ec:ef:12:35:" + k;
    d->add_mac_addrs("3c:ec:ef:12:34:" + k);
    d->add_mac_addrs("3c:ec:ef:12:35:" + k);
    d->set_manufacturer("Tarvex Systems");
    d->set_model("TX-2000");
    d->set_name("node-" + k);
    d->set_serial_number("SN0000" + k);
    d->set_tainted(false);
    // Same padding as the id, to six characters.
    d->set_uuid("4c4c4544-0038-3410-8052-b4c04f" + std::string(6 - k.size(), '0') + k);
    set_ts(d->mutable_created_at(), 1714564800 + n, 0);
    d->set_created_by_user_id("user-admin");
    set_ts(d->mutable_deleted_at(), 1714564900 + n, 500000000);
    d->set_deleted_by_user_id("user-ops");
    set_ts(d->mutable_reserved_at(), 1714565000 + n, 123456000);
    d->set_reserved_by_service_instance_id("si-" + k);
    d->set_reserved_by_user_id("user-" + k);
    set_ts(d->mutable_updated_at(), 1714566000 + n, 987654321);
    d->set_updated_by_user_id("user-ops");
    d->add_ancestor_chassis_ids("chassis-" + std::to_string(n / 10));
    d->add_ancestor_chassis_ids("rack-7");
    d->add_ancestor_facility_ids("dc-east");
    d->set_indicator_led(v1::RedfishComputerSystem::Lit);
    d->set_device_type_id("dt-tx2000");
    (*d->mutable_ipv4_addr_by_interface())["eth0"] = "10.1." + k + ".10";
    (*d->mutable_ipv6_addr_by_interface())["eth0"] = "fe80::1e:" + k;
    // A string field whose content is itself JSON text, quotes included.
    d->set_oem_json(R"({"vendor":{"bios":"2.14.1","bmc":"5.10"}})");
    d->add_tag_ids("tag-prod");
    d->add_tag_ids("tag-arm");
    d->add_service_instance_ids("si-" + k);
    d->add_endpoint_ids("ep-" + k);
    d->set_owner_team_id("team-platform");
  }
  return list;
}

// 1,000 tags with four short string fields each. This gives many small messages where the device
// list has few large ones.
v1::FindTagsResponse tag_list() {
  v1::FindTagsResponse list;
  for (int n = 0; n < 1000; ++n) {
    v1::Tag* t = list.add_tags();
    t->set_id("tag-" + std::to_string(n));
    t->set_name("Tag " + std::to_string(n));
    t->set_html_color("#00ff00");
    t->set_created_by_user_id("user-admin");
  }
  return list;
}

// Line breaks, control bytes, quotes, backslashes and non-ASCII among plain words.
v1::FindTagsResponse escape_list() {
  v1::FindTagsResponse list;
  for (int n = 0; n < 2; ++n) {
    std::string name;
    while (name.size() < 120'000) name += "line of text\n\x01\x1f \"quoted\" C:\\dir\\ h\xc3\xa9llo\t\r\n";
    v1::Tag* t = list.add_tags();
    t->set_id("tag-" + std::to_string(n));
    t->set_name(name);
    t->set_created_by_user_id("user-admin");
  }
  return list;
}

// A function-local static is built once, on first use, with thread-safe initialisation. Every
// benchmark that uses it shares the same message, and building it never falls inside a timed loop.
const v1::FindDevicesResponse& devices() {
  static const v1::FindDevicesResponse list = device_list();
  return list;
}

const v1::FindTagsResponse& tags() {
  static const v1::FindTagsResponse list = tag_list();
  return list;
}

const v1::FindTagsResponse& escapes() {
  static const v1::FindTagsResponse list = escape_list();
  return list;
}

// Writes m with the project codec; a non-empty result from write carries the failure reason. It is
// used only to make input for read_codec, so a failed write aborts the process instead of timing a
// read of bad input.
std::string ours(const Message& m) {
  std::string out;
  if (auto failure = tarvex::json::write(out, m)) {
    std::cerr << "write failed: " << *failure << "\n";
    std::abort();
  }
  return out;
}

// The same for protobuf's utility: any non-OK status aborts.
std::string theirs(const Message& m) {
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(m, &out).ok()) std::abort();
  return out;
}

// Clearing out instead of making a new string keeps its capacity from earlier passes. After the
// first pass, the loop times writing rather than string growth. Bytes processed is the iteration
// count times the last output's size, which every pass shares because the message never changes.
void write_codec(benchmark::State& state, const Message& m) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (tarvex::json::write(out, m)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}

// A fresh Buffer each pass, so every write pays for its own blocks. The counter divides the bytes
// the last pass's blocks took by the bytes it wrote: 131,072 taken for 122,880 written would read
// 1.07.
void write_blocks(benchmark::State& state, const Message& m) {
  std::size_t size = 0, allocated = 0;
  for (auto _ : state) {
    tarvex::Buffer out;
    if (tarvex::json::write(out, m)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.size());
    size = out.size();
    allocated = out.allocated();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
  state.counters["allocated/byte"] = static_cast<double>(allocated) / static_cast<double>(size);
}

// The input is the codec's own output for the same message, so the read covers exactly what the
// writer emits. One message object is reused across passes.
void read_codec(benchmark::State& state, const Message& prototype) {
  const std::string json = ours(prototype);
  std::unique_ptr<Message> m(prototype.New());
  for (auto _ : state) {
    if (tarvex::json::read(json, *m)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(json.size()));
}

// The protobuf-utility counterpart of write_codec, with the same clearing and byte accounting, so
// the two rates compare directly.
void write_util(benchmark::State& state, const Message& m) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!google::protobuf::util::MessageToJsonString(m, &out).ok()) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}

// Reads protobuf's own JSON for the message, with the message cleared before each pass.
void read_util(benchmark::State& state, const Message& prototype) {
  const std::string json = theirs(prototype);
  std::unique_ptr<Message> m(prototype.New());
  for (auto _ : state) {
    m->Clear();
    if (!google::protobuf::util::JsonStringToMessage(json, m.get()).ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(json.size()));
}

// Each case binds one runner to one fixed message. The escape list has no read case and no
// protobuf-utility block case.
void BM_Write_Devices(benchmark::State& s) { write_codec(s, devices()); }
void BM_Read_Devices(benchmark::State& s) { read_codec(s, devices()); }
void BM_Write_Tags(benchmark::State& s) { write_codec(s, tags()); }
void BM_Read_Tags(benchmark::State& s) { read_codec(s, tags()); }
void BM_Write_Escapes(benchmark::State& s) { write_codec(s, escapes()); }
void BM_WriteBlocks_Escapes(benchmark::State& s) { write_blocks(s, escapes()); }
void BM_ProtobufUtil_Write_Devices(benchmark::State& s) { write_util(s, devices()); }
void BM_ProtobufUtil_Read_Devices(benchmark::State& s) { read_util(s, devices()); }
void BM_ProtobufUtil_Write_Tags(benchmark::State& s) { write_util(s, tags()); }
void BM_ProtobufUtil_Read_Tags(benchmark::State& s) { read_util(s, tags()); }
void BM_ProtobufUtil_Write_Escapes(benchmark::State& s) { write_util(s, escapes()); }

// Registration order sets each codec case beside its protobuf-utility counterpart on the same
// message, and runs happen in this order.
BENCHMARK(BM_Write_Devices);
BENCHMARK(BM_Read_Devices);
BENCHMARK(BM_ProtobufUtil_Write_Devices);
BENCHMARK(BM_ProtobufUtil_Read_Devices);
BENCHMARK(BM_Write_Tags);
BENCHMARK(BM_Read_Tags);
BENCHMARK(BM_ProtobufUtil_Write_Tags);
BENCHMARK(BM_ProtobufUtil_Read_Tags);
BENCHMARK(BM_Write_Escapes);
BENCHMARK(BM_WriteBlocks_Escapes);
BENCHMARK(BM_ProtobufUtil_Write_Escapes);

}  // namespace

// Supplies main, which parses Google Benchmark's command-line flags such as --benchmark_filter and
// runs the registered cases.
BENCHMARK_MAIN();
