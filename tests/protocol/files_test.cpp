// Wire form of file information and download, the billing hook, the account
// and team metrics streams, validation errors and Noop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "tarvex/user/v1/common.pb.h"
#include "tarvex/user/v1/common_rpc.pb.h"
#include "tarvex/user/v1/files.pb.h"
#include "tarvex/user/v1/files_rpc.pb.h"
#include "wire.hpp"

namespace {

namespace user = tarvex::user::v1;
using namespace tarvex::testing::wire;

// Pins the wire bytes of the account and team metrics requests, file lookup and download, the
// checkout hook and Noop, then reads replies, ErrorObject values with their meta map, and
// malformed input that must fail to parse. AnyOf builds a google.protobuf.Any from a type URL and
// a value so that meta entries can be written in a single expression. Hex follows standard
// protobuf tags, the field number times eight plus the wire type, with floats as four
// little-endian bytes and integers as varints.
google::protobuf::Any AnyOf(const char* type_url, const std::string& value) {
  google::protobuf::Any a;
  a.set_type_url(type_url);
  a.set_value(value);
  return a;
}

TEST(FilesWire, RequestsEncodeToTheDocumentedBytes) {
  // Zero intervals and empty ids are left out, so a request holding only interval 0.2 is tag 15
  // followed by CD CC 4C 3E, and interval 1.0 is 00 00 80 3F.
  expect_exact_wire({
      {"metrics request with empty id and interval 0.2",
       [] { return make<user::StreamAccountMetricsRequest>([](auto& r) { r.set_interval(0.2f); }); },
       "15 CD CC 4C 3E"},
      {"metrics request with interval 0 holds only the id",
       [] {
         return make<user::StreamTeamMetricsRequest>([](auto& r) {
           r.set_id("d");
           r.set_interval(0.0f);
         });
       },
       "0A 01 64"},
      {"team metrics request", [] {
         return make<user::StreamTeamMetricsRequest>([](auto& r) {
           r.set_id("t");
           r.set_interval(1.0f);
         });
       },
       "0A 01 74 15 00 00 80 3F"},
      {"file lookup by an empty id", [] { return make<user::FindFileInfoRequest>([](auto& r) { r.set_id(""); }); },
       "0A 00"},
      {"file lookup by empty size and hash",
       [] { return make<user::FindFileInfoRequest>([](auto& r) { r.mutable_size_and_hash(); }); }, "12 00"},
      {"file lookup by size and hash",
       [] {
         // size_and_hash nests size at 1 and hash at 2; hash is bytes, so 01 FF need not be UTF-8.
         // An empty id or empty size_and_hash is still written as 0A 00 or 12 00, so the lookup
         // keeps which member was chosen.
         return make<user::FindFileInfoRequest>([](auto& r) {
           r.mutable_size_and_hash()->set_size(5);
           r.mutable_size_and_hash()->set_hash(std::string("\x01\xff", 2));
         });
       },
       "12 06 08 05 12 02 01 FF"},
      {"file lookup with no member set", [] { return make<user::FindFileInfoRequest>([](auto&) {}); }, ""},
      {"download with an empty id", [] { return make<user::StreamDownloadedFileRequest>([](auto&) {}); }, ""},
      {"download", [] { return make<user::StreamDownloadedFileRequest>([](auto& r) { r.set_id("f"); }); }, "0A 01 66"},
      {"after checkout", [] { return make<user::AfterStripeCheckoutRequest>([](auto& r) { r.set_id("s"); }); },
       "0A 01 73"},
      {"after checkout with an empty id", [] { return make<user::AfterStripeCheckoutRequest>([](auto&) {}); }, ""},
      {"noop", [] { return make<user::NoopRequest>([](auto&) {}); }, ""},
  });
}

TEST(FilesWire, MetricsIntervalNaNIsWritten) {
  user::StreamAccountMetricsRequest r;
  // A quiet NaN has the bits 0x7FC00000, written as 00 00 C0 7F; unlike the 0.0 interval in the
  // case above, it is written.
  r.set_interval(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(to_hex(r.SerializeAsString()), "15 00 00 C0 7F");
  user::StreamAccountMetricsRequest back;
  ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
  // NaN never equals itself, so the round trip is checked with isnan instead of comparing values.
  EXPECT_TRUE(std::isnan(back.interval()));
}

TEST(FilesWire, RepliesAreRead) {
  // The size 85 80 80 80 10 decodes to 5 + 2^32, and only the low 32 bits stay, giving 5. In the
  // full record 4096 is the varint 80 20, since 0x20*128 = 4096, and created_at nests seconds 7 as
  // 08 07. The Noop reply reads fields it does not declare without failing.
  expect_reads_as({
      {"file size beyond 32 bits keeps the low 32 bits",
       [] { return make<user::FileInfo>([](auto& f) { f.set_size(5); }); }, "10 85 80 80 80 10"},
      {"full file information",
       [] {
         return make<user::FindFileInfoResponse>([](auto& r) {
           auto* f = r.mutable_file_info();
           f->set_id("f1");
           f->set_size(4096);
           f->set_filename("a.bin");
           f->mutable_created_at()->set_seconds(7);
         });
       },
       "0A 12 0A 02 66 31 10 80 20 1A 05 61 2E 62 69 6E 22 02 08 07"},
      {"file information reply without a record", [] { return make<user::FindFileInfoResponse>([](auto&) {}); }, ""},
      {"file chunk holds raw bytes",
       [] { return make<user::StreamDownloadedFileResponse>([](auto& r) { r.set_chunk(std::string("\xff\x00", 2)); }); },
       "0A 02 FF 00"},
      {"checkout reply",
       [] {
         return make<user::AfterStripeCheckoutResponse>([](auto& r) {
           r.set_id("i");
           r.set_service_instance_id("s");
           r.set_success_url("u");
         });
       },
       "0A 01 69 12 01 73 1A 01 75"},
      {"checkout reply with fields missing", [] {
         return make<user::AfterStripeCheckoutResponse>([](auto& r) { r.set_success_url("u"); });
       },
       "1A 01 75"},
      {"account metrics item with 64-bit counters",
       [] {
         // Counters 4 and 5 are 64-bit: UINT64_MAX takes nine FF bytes then 01, and 2^40 is five
         // 80 bytes then 20, since 0x20*2^35 = 2^40.
         return make<user::StreamAccountMetricsResponse>([](auto& r) {
           r.set_device_count(1);
           r.set_online_device_count(2);
           r.set_online_cores_count(3);
           r.set_online_filesystem_bytes(UINT64_MAX);
           r.set_online_memory_bytes(uint64_t{1} << 40);
         });
       },
       "08 01 10 02 18 03 20 FF FF FF FF FF FF FF FF FF 01 28 80 80 80 80 80 20"},
      {"team metrics item", [] {
         // The team item uses the same numbers as the account item for these two counters.
         return make<user::StreamTeamMetricsResponse>([](auto& r) {
           r.set_online_filesystem_bytes(UINT64_MAX);
           r.set_online_memory_bytes(uint64_t{1} << 40);
         });
       },
       "20 FF FF FF FF FF FF FF FF FF 01 28 80 80 80 80 80 20"},
      {"metrics item with fields missing", [] { return make<user::StreamTeamMetricsResponse>([](auto&) {}); }, ""},
      {"noop reply with unknown fields", [] { return make<user::NoopResponse>([](auto&) {}); }, "08 01 12 01 61"},
  });
}

TEST(FilesWire, ErrorObjectsAreRead) {
  // meta is a map at field 6 (tag 32); each entry holds the key at 1 and an Any at 2, and the Any
  // holds type_url at 1 and value at 2. A key seen twice keeps the later entry, an entry without a
  // value gives a default Any, and one without a key is stored under the empty key.
  expect_reads_as({
      {"scalar members",
       [] {
         // status is a string, so 422 travels as the text bytes 34 32 32, not as a number.
         return make<user::ErrorObject>([](auto& e) {
           e.set_id("i");
           e.set_title("t");
           e.set_detail("d");
           e.set_status("422");
           e.set_code("c");
         });
       },
       "0A 01 69 12 01 74 1A 01 64 22 03 34 32 32 2A 01 63"},
      {"a repeated meta key keeps the later value",
       [] { return make<user::ErrorObject>([](auto& e) { (*e.mutable_meta())["k"] = AnyOf("b", ""); }); },
       "32 08 0A 01 6B 12 03 0A 01 61 32 08 0A 01 6B 12 03 0A 01 62"},
      {"meta entry without a value gives an empty Any",
       [] { return make<user::ErrorObject>([](auto& e) { (*e.mutable_meta())["k"]; }); }, "32 03 0A 01 6B"},
      {"meta entry without a key is filed under the empty key",
       [] { return make<user::ErrorObject>([](auto& e) { (*e.mutable_meta())[""] = AnyOf("", "\x01"); }); },
       "32 05 12 03 12 01 01"},
      {"two meta entries",
       [] {
         // The second Any has an empty type_url, so its value field 12 02 01 02 follows directly
         // inside the entry's 12 04.
         return make<user::ErrorObject>([](auto& e) {
           (*e.mutable_meta())["a"] = AnyOf("t", "");
           (*e.mutable_meta())["b"] = AnyOf("", std::string("\x01\x02", 2));
         });
       },
       "32 08 0A 01 61 12 03 0A 01 74 32 09 0A 01 62 12 04 12 02 01 02"},
  });
}

TEST(FilesWire, MalformedRepliesFail) {
  // Each case pairs a target message with bytes that must not parse: a filename at field 3 and a
  // meta key that both hold the non-UTF-8 byte FF, and a counter whose varint byte FF sets the
  // continuation bit with nothing after it.
  RejectCase cases[] = {
      {"file name that is not UTF-8", std::make_unique<user::FindFileInfoResponse>(), "0A 03 1A 01 FF"},
      {"meta key that is not UTF-8", std::make_unique<user::ErrorObject>(), "32 03 0A 01 FF"},
      {"truncated counter", std::make_unique<user::StreamTeamMetricsResponse>(), "18 FF"},
  };
  expect_rejected(cases);
}

}  // namespace
