#pragma once
// Helpers shared by the byte-level protocol tests: a hand-rolled encoder,
// hex text in both directions, and checks of messages against their bytes.
// Every check takes the bytes as hex text, the way the tables write them;
// bytes built with the encoder go through to_hex() first.

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::testing::wire {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// --- Encoding ----------------------------------------------------------------
// Independent of the generated code, so that field numbers and wire types are
// checked against what a test writes down.

inline std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

inline std::string len_field(int field, std::string_view body) {
  return varint(static_cast<std::uint64_t>(field) << 3 | 2) + varint(body.size()) + std::string(body);
}

// A Timestamp field; zero parts are left out, as libprotobuf does.
inline std::string ts_field(int field, std::int64_t seconds, std::int32_t nanos) {
  std::string body;
  if (seconds != 0) body += varint(1 << 3 | 0) + varint(static_cast<std::uint64_t>(seconds));
  if (nanos != 0) body += varint(2 << 3 | 0) + varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(nanos)));
  return len_field(field, body);
}

// --- Hex text ----------------------------------------------------------------

// Takes the digits in pairs and skips everything else, so that tables may
// space and split the bytes as they like.
inline std::string from_hex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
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

// Upper case, one space between bytes: comparing this form shows in a failure
// which byte differs.
inline std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// --- Building messages -------------------------------------------------------

inline void set_ts(google::protobuf::Timestamp* ts, std::int64_t seconds, std::int32_t nanos) {
  ts->set_seconds(seconds);
  ts->set_nanos(nanos);
}

// The audit group many records end with: creation, deletion and update, each
// a time and a user. audit_bytes() is its encoding from field number `first`.
template <class Record>
void set_audit(Record& r) {
  set_ts(r.mutable_created_at(), 1700000001, 11);
  r.set_created_by_user_id("u-create");
  set_ts(r.mutable_deleted_at(), 1700000002, 22);
  r.set_deleted_by_user_id("u-delete");
  set_ts(r.mutable_updated_at(), 1700000003, 33);
  r.set_updated_by_user_id("u-update");
}

inline std::string audit_bytes(int first) {
  return ts_field(first, 1700000001, 11) + len_field(first + 1, "u-create") +
         ts_field(first + 2, 1700000002, 22) + len_field(first + 3, "u-delete") +
         ts_field(first + 4, 1700000003, 33) + len_field(first + 5, "u-update");
}

// A message of type M filled in by `fill`, for tables that mix message types.
template <class M, class F>
std::unique_ptr<Message> make(F fill) {
  auto m = std::make_unique<M>();
  fill(*m);
  return m;
}

// --- Reading -----------------------------------------------------------------

// Reads raw bytes the way the gateway reads a reply: fields the message does
// not declare are dropped, so a record read and sent again never carries them.
template <class M>
std::optional<M> parse_known(const std::string& bytes) {
  M m;
  if (!m.ParseFromString(bytes)) return std::nullopt;
  m.DiscardUnknownFields();
  return m;
}

// Whether a read drops undeclared fields before comparing. `drop` is how the
// gateway reads replies; `keep` also proves the bytes hold nothing else.
enum class Unknown { keep, drop };

// The bytes read into a message equal to `expected`.
inline void expect_reads(std::string_view hex, const Message& expected, Unknown unknown = Unknown::drop) {
  std::unique_ptr<Message> got(expected.New());
  ASSERT_TRUE(got->ParseFromString(from_hex(hex))) << hex;
  if (unknown == Unknown::drop) got->DiscardUnknownFields();
  EXPECT_TRUE(MessageDifferencer::Equals(*got, expected))
      << hex << "\n got: " << got->ShortDebugString() << "\n want: " << expected.ShortDebugString();
}

// Both directions: `built` encodes to exactly these bytes, and the bytes read
// back, unknown fields kept, into an equal message.
inline void expect_wire(const Message& built, std::string_view hex) {
  EXPECT_EQ(to_hex(built.SerializeAsString()), to_hex(from_hex(hex)));
  expect_reads(hex, built, Unknown::keep);
}

// --- Tables ------------------------------------------------------------------

// One row of a table that mixes message types.
struct MessageCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> build;
  std::string hex;
};

// One row of a table of a single message type.
template <class M>
struct WireCase {
  const char* name;
  std::function<void(M&)> build;
  std::string hex;
};

inline void expect_exact_wire(const std::vector<MessageCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_wire(*c.build(), c.hex);
  }
}

template <class M>
void expect_exact_wire(const std::vector<WireCase<M>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    M built;
    c.build(built);
    expect_wire(built, c.hex);
  }
}

// For bytes that libprotobuf would not write itself (other order, repeated or
// unknown fields, odd varints), so only reading is compared.
inline void expect_reads_as(const std::vector<MessageCase>& cases, Unknown unknown = Unknown::drop) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_reads(c.hex, *c.build(), unknown);
  }
}

template <class M>
void expect_reads_as(const std::vector<WireCase<M>>& cases, Unknown unknown = Unknown::drop) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    M built;
    c.build(built);
    expect_reads(c.hex, built, unknown);
  }
}

// Bytes that must fail to read at all, such as text that is not UTF-8 or a
// length past the end.
struct RejectCase {
  const char* name;
  std::unique_ptr<Message> msg;
  std::string hex;
};

inline void expect_rejected(std::span<const RejectCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.msg->ParseFromString(from_hex(c.hex)));
  }
}

// Bytes full of undeclared numbers: once unknown fields are dropped the read
// message equals `expected` and encodes as it does, so nothing foreign would
// be sent on.
struct UndeclaredCase {
  const char* name;
  std::unique_ptr<Message> expected;
  std::string hex;
};

inline void expect_undeclared_dropped(std::span<const UndeclaredCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> read(c.expected->New());
    ASSERT_TRUE(read->ParseFromString(from_hex(c.hex)));
    read->DiscardUnknownFields();
    EXPECT_TRUE(MessageDifferencer::Equals(*read, *c.expected)) << read->ShortDebugString();
    EXPECT_EQ(read->SerializeAsString(), c.expected->SerializeAsString());
  }
}

// --- Descriptors -------------------------------------------------------------

// JSON keys come from the descriptors' json_name: every field must have the key
// the REST interface uses, and no field may be missing or extra.
inline void expect_json_keys(const google::protobuf::Descriptor* d,
                             const std::vector<std::pair<int, const char*>>& keys) {
  SCOPED_TRACE(d->full_name());
  EXPECT_EQ(d->field_count(), static_cast<int>(keys.size()));
  for (const auto& [number, key] : keys) {
    const auto* f = d->FindFieldByNumber(number);
    ASSERT_NE(f, nullptr) << number;
    EXPECT_EQ(f->json_name(), key) << number;
  }
}

}  // namespace tarvex::testing::wire
