// Wire form of HATs, HAT types and their requests and replies.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "tarvex/user/v1/hats.pb.h"
#include "tarvex/user/v1/hats_rpc.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::util::MessageDifferencer;
using namespace tarvex::user::v1;

std::string Bytes(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Reads a reply the way the gateway does: fields it does not declare are
// dropped, so a record read and sent again never carries them.
template <class M>
std::optional<M> Read(const std::string& bytes) {
  M m;
  if (!m.ParseFromString(bytes)) return std::nullopt;
  m.DiscardUnknownFields();
  return m;
}

template <class M>
void ExpectReads(const std::string& hex, const M& expected) {
  auto got = Read<M>(Bytes(hex));
  ASSERT_TRUE(got.has_value()) << hex;
  EXPECT_TRUE(MessageDifferencer::Equals(*got, expected))
      << hex << "\n got: " << got->ShortDebugString()
      << "\n want: " << expected.ShortDebugString();
}

// Both directions: the built message encodes to exactly these bytes and the
// bytes read back to the same message.
template <class M>
void ExpectWire(const M& built, const std::string& hex) {
  EXPECT_EQ(Hex(built.SerializeAsString()), Hex(Bytes(hex)));
  ExpectReads(hex, built);
}

template <class M>
struct WireCase {
  const char* name;
  std::function<void(M&)> fill;
  const char* hex;
};

template <class M>
void RunWireCases(const std::vector<WireCase<M>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    M m;
    c.fill(m);
    ExpectWire(m, c.hex);
  }
}

TEST(HatWire, RecordEncodings) {
  RunWireCases<Hat>({
      {"default hat is empty", [](Hat&) {}, ""},
      {"device id alone", [](Hat& h) { h.set_device_id("d1"); }, "12 02 64 31"},
      {"empty device id is left out", [](Hat& h) { h.set_device_id(""); }, ""},
      {"empty hat type id is written", [](Hat& h) { h.set_hat_type_id(""); }, "1A 00"},
      {"audit group in number order",
       [](Hat& h) {
         h.set_id("h");
         h.set_description("");
         h.mutable_created_at();
         h.set_created_by_user_id("c");
         h.mutable_deleted_at();
         h.set_deleted_by_user_id("");
         h.mutable_updated_at()->set_seconds(1);
         h.set_updated_by_user_id("u");
       },
       "0A 01 68 22 00 2A 00 32 01 63 3A 00 42 00 4A 02 08 01 52 01 75"},
  });
}

TEST(HatTypeWire, RecordEncodings) {
  RunWireCases<HatType>({
      {"default hat type is empty", [](HatType&) {}, ""},
      {"present capabilities", [](HatType& t) { t.mutable_capabilities(); }, "32 00"},
      {"optional strings written when empty",
       [](HatType& t) {
         t.set_manufacturer("");
         t.set_model("");
         t.set_part_number("");
         t.set_url("");
       },
       "12 00 1A 00 22 00 2A 00"},
      {"audit fields then the image file id",
       [](HatType& t) {
         t.mutable_created_at();
         t.set_created_by_user_id("c");
         t.mutable_deleted_at();
         t.mutable_updated_at();
         t.set_updated_by_user_id("");
         t.set_image_file_info_id("f");
       },
       "3A 00 42 01 63 4A 00 52 00 5A 00 62 01 66"},
  });
}

TEST(HatTypeWire, CapabilitiesContentIsSkipped) {
  HatType present;
  present.mutable_capabilities();
  ExpectReads("32 05 08 01 12 01 61", present);
  EXPECT_EQ(Hex(Read<HatType>(Bytes("32 05 08 01 12 01 61"))->SerializeAsString()), "32 00");
}

TEST(HatRequestsWire, Encodings) {
  ExpectWire(FindHatsRequest(), "");

  FindHatTypesRequest types;
  types.mutable_filter();
  ExpectWire(types, "0A 00");
  ExpectWire(FindHatTypesRequest(), "");

  CreateHatRequest create;
  create.mutable_hat()->set_device_id("d1");
  ExpectWire(create, "0A 04 12 02 64 31");
  UpdateHatRequest update;
  update.mutable_hat();
  ExpectWire(update, "0A 00");
  ValidateHatRequest validate;
  validate.mutable_hat();
  ExpectWire(validate, "0A 00");

  CreateHatTypeRequest create_type;
  create_type.mutable_hat_type()->mutable_capabilities();
  ExpectWire(create_type, "0A 02 32 00");
  UpdateHatTypeRequest update_type;
  update_type.mutable_hat_type();
  ExpectWire(update_type, "0A 00");
  ValidateHatTypeRequest validate_type;
  validate_type.mutable_hat_type();
  ExpectWire(validate_type, "0A 00");

  for (const char* id : {"", "h1"}) {
    SCOPED_TRACE(id);
    const std::string want = *id ? "0A 02 68 31" : "";
    FindHatRequest find;
    find.set_id(id);
    ExpectWire(find, want);
    DeleteHatRequest del;
    del.set_id(id);
    ExpectWire(del, want);
    FindHatTypeRequest find_type;
    find_type.set_id(id);
    ExpectWire(find_type, want);
    DeleteHatTypeRequest del_type;
    del_type.set_id(id);
    ExpectWire(del_type, want);
  }
}

TEST(HatRepliesWire, ChangedDeviceSitsAtItsOwnNumber) {
  CreateHatResponse create;
  create.mutable_hat();
  create.mutable_changed_device();
  ExpectReads("0A 00 12 00", create);

  UpdateHatResponse update;
  update.mutable_hat()->set_id("h");
  update.mutable_changed_device()->set_name("A");
  ExpectReads("0A 03 0A 01 68 12 04 A2 01 01 41", update);

  ExpectReads("", DeleteHatResponse());
  DeleteHatResponse deleted;
  deleted.mutable_changed_device()->set_name("A");
  ExpectReads("0A 04 A2 01 01 41", deleted);

  FindHatResponse find;
  find.mutable_hat();
  ExpectReads("0A 00", find);

  FindHatsResponse list;
  list.add_hats()->set_id("a");
  list.add_hats();
  ExpectReads("0A 03 0A 01 61 0A 00", list);

  ValidateHatResponse errors;
  errors.add_errors()->set_code("c");
  ExpectReads("0A 03 2A 01 63", errors);
}

TEST(HatRepliesWire, HatTypeReplies) {
  // An empty reply skips whatever well-formed fields arrive.
  ExpectReads("0A 02 68 31 10 01", DeleteHatTypeResponse());

  FindHatTypesResponse list;
  list.add_hat_types()->mutable_capabilities();
  list.add_hat_types();
  ExpectReads("0A 02 32 00 0A 00", list);

  HatType t;
  t.set_id("t");
  FindHatTypeResponse find;
  *find.mutable_hat_type() = t;
  ExpectReads("0A 03 0A 01 74", find);
  CreateHatTypeResponse create;
  *create.mutable_hat_type() = t;
  ExpectReads("0A 03 0A 01 74", create);
  UpdateHatTypeResponse update;
  *update.mutable_hat_type() = t;
  ExpectReads("0A 03 0A 01 74", update);

  ValidateHatTypeResponse errors;
  errors.add_errors();
  ExpectReads("0A 00", errors);
}

void ExpectJsonKeys(const Descriptor* d, const std::vector<std::pair<int, const char*>>& keys) {
  SCOPED_TRACE(d->full_name());
  EXPECT_EQ(d->field_count(), static_cast<int>(keys.size()));
  for (const auto& [number, key] : keys) {
    const auto* f = d->FindFieldByNumber(number);
    ASSERT_NE(f, nullptr) << number;
    EXPECT_EQ(f->json_name(), key) << number;
  }
}

TEST(HatJsonNames, MatchRestKeys) {
  ExpectJsonKeys(Hat::descriptor(), {{1, "id"},
                                     {2, "deviceId"},
                                     {3, "hatTypeId"},
                                     {4, "description"},
                                     {5, "createdAt"},
                                     {6, "createdByUserId"},
                                     {7, "deletedAt"},
                                     {8, "deletedByUserId"},
                                     {9, "updatedAt"},
                                     {10, "updatedByUserId"}});
  ExpectJsonKeys(HatType::descriptor(), {{1, "id"},
                                         {2, "manufacturer"},
                                         {3, "model"},
                                         {4, "partNumber"},
                                         {5, "url"},
                                         {6, "capabilities"},
                                         {7, "createdAt"},
                                         {8, "createdByUserId"},
                                         {9, "deletedAt"},
                                         {10, "updatedAt"},
                                         {11, "updatedByUserId"},
                                         {12, "imageFileInfoId"}});
  ExpectJsonKeys(HatCapabilities::descriptor(), {});
  ExpectJsonKeys(HatTypeFilter::descriptor(), {});
}

}  // namespace
