// Wire form of endpoints, their transport and owner choices, and the endpoint
// requests and replies.

#include <functional>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "tarvex/user/v1/endpoints.pb.h"
#include "tarvex/user/v1/endpoints_rpc.pb.h"
#include "wire.hpp"

namespace {

using namespace tarvex::user::v1;
using namespace tarvex::testing::wire;

// Pins the protobuf wire bytes of Endpoint, its tcp, udp and uds transport choice, its owner
// choice and the endpoint request and reply messages, then checks JSON keys and oneof shapes
// through descriptors. Each table case builds a message with a lambda and pairs it with hex in the
// standard tag-length-value form, where a tag is the field number times eight plus the wire type.
// The reading cases show the merge rules: a later oneof member replaces an earlier one, while a
// repeated copy of the same message member merges into it field by field.
TEST(EndpointWire, RecordEncodings) {
  // Oneof members keep presence, so an empty tcp is still written as tag 5A, which is field 11
  // length-delimited since 11*8+2 = 90, followed by length 00. The port case adds 08 16, which is
  // field 1 as a varint holding 22.
  expect_exact_wire<Endpoint>({
      {"default endpoint is empty", [](Endpoint&) {}, ""},
      {"tcp port 22", [](Endpoint& e) { e.mutable_tcp()->set_port(22); }, "5A 02 08 16"},
      {"empty tcp member is written", [](Endpoint& e) { e.mutable_tcp(); }, "5A 00"},
      {"empty udp member is written", [](Endpoint& e) { e.mutable_udp(); }, "62 00"},
      {"empty uds member is written", [](Endpoint& e) { e.mutable_uds(); }, "6A 00"},
      {"uds path", [](Endpoint& e) { e.mutable_uds()->set_path("/s"); }, "6A 04 0A 02 2F 73"},
      {"empty owner is written", [](Endpoint& e) { e.set_owner_service_instance_id(""); }, "22 00"},
      {"two schemes in order",
       [](Endpoint& e) {
         e.add_supported_protocol_schemes("http");
         e.add_supported_protocol_schemes("https");
       },
       "52 04 68 74 74 70 52 05 68 74 74 70 73"},
      {"audit order is creation, update, deletion",
       [](Endpoint& e) {
         // Tags 0A, 12, 1A, 2A, 32, 3A, 42 and 4A are fields 1, 2, 3, 5, 6, 7, 8 and 9; number 4
         // belongs to the owner member and is skipped here. The empty description and updated-by
         // strings still appear with 00 lengths.
         e.set_id("i");
         e.set_name("n");
         e.set_description("");
         e.mutable_created_at();
         e.set_created_by_account_id("a");
         e.mutable_updated_at();
         e.set_updated_by_account_id("");
         e.mutable_deleted_at();
       },
       "0A 01 69 12 01 6E 1A 00 2A 00 32 01 61 3A 00 42 00 4A 00"},
      {"owner, transport and trailing ids",
       [](Endpoint& e) {
         // The expected bytes run in field-number order: owner at 4 (tag 22), udp at 12 (tag 62),
         // then device_id and service_instance_id at 14 and 15 (tags 72 and 7A), with the empty
         // device_id still written.
         e.set_owner_service_instance_id("s");
         e.mutable_udp()->set_port(53);
         e.set_device_id("");
         e.set_service_instance_id("s");
       },
       "22 01 73 62 02 08 35 72 00 7A 01 73"},
  });
}

TEST(EndpointWire, TransportChoiceLastMemberWinsAndSameMemberMerges) {
  struct Case {
    const char* name;
    const char* hex;
    std::function<void(Endpoint&)> want;
  };
  // Each case reads its hex and compares the result with the message its lambda builds. Two
  // different type members keep only the last, while two copies of tcp merge, so an empty tcp
  // after port 22 leaves 22. Worked example: 90 3F is 0x10 + 0x3F*128 = 8080, which replaces 80.
  const std::vector<Case> cases = {
      {"tcp then uds leaves uds", "5A 02 08 16 6A 00", [](Endpoint& e) { e.mutable_uds(); }},
      {"uds then udp leaves udp", "6A 03 0A 01 78 62 02 08 35",
       [](Endpoint& e) { e.mutable_udp()->set_port(53); }},
      {"tcp with port then empty tcp keeps the port", "5A 02 08 16 5A 00",
       [](Endpoint& e) { e.mutable_tcp()->set_port(22); }},
      {"tcp 80 then tcp 8080", "5A 02 08 50 5A 03 08 90 3F",
       [](Endpoint& e) { e.mutable_tcp()->set_port(8080); }},
      {"port keeps its low 32 bits", "5A 06 08 81 80 80 80 10",
       [](Endpoint& e) { e.mutable_tcp()->set_port(1); }},
      {"unknown field inside a transport is skipped", "5A 04 10 01 08 07",
       [](Endpoint& e) { e.mutable_tcp()->set_port(7); }},
      {"owner read twice keeps the last text", "22 01 61 22 01 62",
       [](Endpoint& e) { e.set_owner_service_instance_id("b"); }},
  };
  // In 81 80 80 80 10 the port decodes to 1 + 2^32 and only the low 32 bits stay, giving 1. In 10
  // 01 08 07 the undeclared varint field 2 is passed over and port 7 remains.
  for (const auto& c : cases) {
    // Labels any failing expectation with the case name so a mismatch points to its row.
    SCOPED_TRACE(c.name);
    Endpoint want;
    c.want(want);
    expect_reads(c.hex, want);
  }
}

TEST(EndpointWire, InvalidUtf8InPathFailsTheRead) {
  // Both reads hit the byte FF inside a uds path, which is not valid UTF-8, once at the top level
  // and once nested in a FindEndpointsResponse item; no message comes back from either.
  EXPECT_FALSE(parse_known<Endpoint>(from_hex("6A 03 0A 01 FF")).has_value());
  EXPECT_FALSE(parse_known<FindEndpointsResponse>(from_hex("0A 03 22 01 FF")).has_value());
}

TEST(EndpointRequestsWire, Encodings) {
  expect_wire(FindEndpointsRequest(), "");
  FindEndpointsRequest list;
  // The filter sits at field 1 and the field mask at field 2, and each is written as an empty
  // length-delimited value once created.
  list.mutable_filter();
  list.mutable_field_mask();
  expect_wire(list, "0A 00 12 00");

  EndpointFilter filter;
  // Empty name and service_instance still appear as 0A 00 and 1A 00, so these criteria track
  // presence, while a default filter writes nothing.
  filter.set_name("");
  filter.set_owner_service_instance("o");
  filter.set_service_instance("");
  filter.set_device("d");
  expect_wire(filter, "0A 00 12 01 6F 1A 00 22 01 64");
  expect_wire(EndpointFilter(), "");

  FindEndpointRequest find;
  expect_wire(find, "");
  // The id sits at field 1 with implicit presence: the empty default writes nothing and e1 becomes
  // 0A 02 65 31.
  find.set_id("e1");
  expect_wire(find, "0A 02 65 31");
}

TEST(EndpointRepliesWire, Decoding) {
  FindEndpointResponse find;
  find.mutable_endpoint()->mutable_tcp()->set_port(22);
  // The reply nests the record under field 1: 0A 04 wraps 5A 02 08 16, a tcp with port 22.
  expect_reads("0A 04 5A 02 08 16", find);
  expect_reads("", FindEndpointResponse());

  FindEndpointsResponse list;
  // The two list items stay in wire order, and the second, empty one still reads as its own entry
  // from 0A 00.
  list.add_endpoints()->mutable_uds();
  list.add_endpoints();
  expect_reads("0A 02 6A 00 0A 00", list);
}

TEST(EndpointJsonNames, MatchRestKeys) {
  // Pairs every field number from 1 to 15 with its expected JSON key, the lowerCamelCase form of
  // the field name.
  expect_json_keys(Endpoint::descriptor(), {{1, "id"},
                                            {2, "name"},
                                            {3, "description"},
                                            {4, "ownerServiceInstanceId"},
                                            {5, "createdAt"},
                                            {6, "createdByAccountId"},
                                            {7, "updatedAt"},
                                            {8, "updatedByAccountId"},
                                            {9, "deletedAt"},
                                            {10, "supportedProtocolSchemes"},
                                            {11, "tcp"},
                                            {12, "udp"},
                                            {13, "uds"},
                                            {14, "deviceId"},
                                            {15, "serviceInstanceId"}});
  expect_json_keys(Endpoint::Tcp::descriptor(), {{1, "port"}});
  expect_json_keys(Endpoint::Udp::descriptor(), {{1, "port"}});
  expect_json_keys(Endpoint::UnixDomainSocket::descriptor(), {{1, "path"}});

  const auto* d = Endpoint::descriptor();
  // ASSERT stops the test before field_count is called on a null pointer if either oneof is
  // missing; owner holds one field and type holds tcp, udp and uds.
  ASSERT_NE(d->FindOneofByName("owner"), nullptr);
  ASSERT_NE(d->FindOneofByName("type"), nullptr);
  EXPECT_EQ(d->FindOneofByName("owner")->field_count(), 1);
  EXPECT_EQ(d->FindOneofByName("type")->field_count(), 3);
}

}  // namespace
