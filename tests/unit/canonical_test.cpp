// The wire check's canonical verdict against libprotobuf itself, on a message with every
// kind of field: bytes called canonical are exactly what libprotobuf writes for them, and
// the JSON written from any valid encoding (made canonical first when it is not) is the
// JSON of the parsed message.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "backend/client.hpp"
#include "forms.pb.h"
#include "backend/wire.hpp"
#include "json/codec.hpp"
#include "protocol/wire.hpp"

namespace tarvex::testing {
namespace {

namespace pb = google::protobuf;
using wire::len_field;
using wire::varint;

// The fixture answers the same bytes in two ways: through the wire check and the JSON writer, and
// through libprotobuf's parse. Tests compare the two results.
class Forms : public ::testing::Test {
 protected:
  static inline const pb::Descriptor* type = forms::M::descriptor();

  static std::unique_ptr<pb::Message> make() { return std::make_unique<forms::M>(); }

  // What the gateway answers from these bytes, or the writer's refusal.
  static std::string from_bytes(const std::string& bytes, bool* canonical = nullptr) {
    // Each stage's failure comes back as text with its own prefix, so comparing two answers also
    // compares the stage that refused them.
    backend::RawReply raw{grpc::Slice(bytes)};
    if (auto e = backend::check_wire(bytes, type, &raw.canonical)) return "wire: " + *e;
    // The canonical flag is passed out only when check_wire accepts the bytes. On a wire error the
    // caller's value is left as it was.
    if (canonical) *canonical = raw.canonical;
    if (auto e = backend::make_canonical(raw, forms::M::default_instance())) return "parse: " + e->message();
    Buffer out;
    if (auto e = json::write(out, raw.bytes(), type, raw.bytes())) return "refused: " + *e;
    return out.str();
  }
  // What parsing and writing the message answers.
  static std::string from_message(const std::string& bytes) {
    auto m = make();
    // A parse failure yields "parse failed". No from_bytes answer can equal that text, because
    // each of its failures carries a prefix ending in a colon.
    if (!m->ParseFromString(bytes)) return "parse failed";
    // Unknown fields are dropped here, so they never reach the JSON written from the message.
    m->DiscardUnknownFields();
    Buffer out;
    if (auto e = json::write(out, *m)) return "refused: " + *e;
    return out.str();
  }
};

// A tag is the field number shifted left three bits with the wire type in the low bits. For
// example, field 9 with wire type 2 gives 9<<3|2 = 74, which fits in one varint byte.
std::string tag(int field, int wire_type) { return varint(static_cast<std::uint64_t>(field) << 3 | wire_type); }
std::string num(int field, std::uint64_t v) { return tag(field, 0) + varint(v); }
// Writes v little-endian in `size` bytes after the tag. The cases use wire type 1 with 8 bytes for
// 64-bit fixed values.
std::string fixed(int field, int wire_type, std::uint64_t v, int size) {
  std::string out = tag(field, wire_type);
  for (int i = 0; i < size; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}
// A map entry is its key and value, already encoded as fields 1 and 2, joined and wrapped as one
// length-delimited field.
std::string entry(int field, const std::string& key, const std::string& value) { return len_field(field, key + value); }

// Forms the routes cannot carry: packed lists, maps, numbers of every width.
TEST_F(Forms, NonCanonicalFormsAnswerAsTheCanonicalOne) {
  // The packed form of field 12 is a single length-delimited block. Here -5, written as a 64-bit
  // varint, takes ten bytes.
  const std::string ints = len_field(12, varint(1) + varint(300) + varint(static_cast<std::uint64_t>(-5)));
  // name_entry is an entry of map field 16 with key "k" and value 7.
  const std::string name_entry = entry(16, len_field(1, "k"), num(2, 7));
  struct Case {
    const char* name;
    std::string canonical, other;
  };
  const std::vector<Case> cases = {
      {"a packed list unpacked", ints, num(12, 1) + num(12, 300) + num(12, static_cast<std::uint64_t>(-5))},
      {"a packed list in two blocks", ints,
       len_field(12, varint(1)) + len_field(12, varint(300) + varint(static_cast<std::uint64_t>(-5)))},
      {"packed and unpacked elements mixed", ints,
       len_field(12, varint(1) + varint(300)) + num(12, static_cast<std::uint64_t>(-5))},
      {"an empty packed block", ints, len_field(12, "") + ints},
      {"an unpacked list packed", num(14, 1) + num(14, 2), len_field(14, varint(1) + varint(2))},
      {"a negative int32 in five bytes", num(1, static_cast<std::uint64_t>(-2)), num(1, 0xFFFFFFFE)},
      {"an int32 with bits above 32", num(1, 5), num(1, 5 | (std::uint64_t{1} << 40))},
      {"a uint32 with bits above 32", num(3, 9), num(3, 9 | (std::uint64_t{1} << 33))},
      {"a sint32 with bits above 32", num(4, 3), num(4, 3 | (std::uint64_t{1} << 32))},
      {"an enum in five bytes", num(8, static_cast<std::uint64_t>(-1)), num(8, 0xFFFFFFFF)},
      {"a bool as 2", num(5, 1), num(5, 2)},
      {"zero sent for a plain number", "", num(2, 0)},
      {"+0.0 sent for a plain double", "", fixed(6, 1, 0, 8)},
      {"an empty plain string sent", "", len_field(9, "")},
      {"a map entry twice, the last wins", name_entry, entry(16, len_field(1, "k"), num(2, 1)) + name_entry},
      {"a map entry value before its key", name_entry, entry(16, num(2, 7), len_field(1, "k"))},
      {"a map entry with an unknown field", name_entry, entry(16, len_field(1, "k") + num(5, 1), num(2, 7))},
      {"a map key twice, once left out", entry(16, len_field(1, ""), num(2, 7)),
       entry(16, "", num(2, 1)) + entry(16, len_field(1, ""), num(2, 7))},
      {"an int map key twice, once left out", entry(17, num(1, 0), len_field(2, num(1, 4))),
       entry(17, num(1, 0), "") + entry(17, "", len_field(2, num(1, 4)))},
      {"a map value in two parts", entry(17, num(1, 3), len_field(2, num(1, 4) + len_field(3, "x") + len_field(3, "y"))),
       entry(17, num(1, 3) + len_field(2, num(1, 4) + len_field(3, "x")), len_field(2, len_field(3, "y")))},
      {"both oneof members", len_field(19, "x"), num(20, 4) + len_field(19, "x")},
      {"both oneof members in number order", num(20, 4), len_field(19, "x") + num(20, 4)},
      {"the oneof member at its default twice", num(20, 0), num(20, 9) + num(20, 0)},
      {"an optional field twice", num(18, 0), num(18, 1) + num(18, 0)},
      {"a fixed field at its default", "", fixed(23, 1, 0, 8)},
  };
  // The canonical bytes must be flagged canonical and answer as libprotobuf does. The other bytes
  // must give that same answer while being flagged not canonical. The flag is set to the opposite
  // value before each call, so a call that leaves it untouched fails the check.
  for (const Case& c : cases) {
    bool canonical = false;
    const std::string expected = from_bytes(c.canonical, &canonical);
    EXPECT_TRUE(canonical) << c.name;
    EXPECT_EQ(from_message(c.canonical), expected) << c.name;
    canonical = true;
    EXPECT_EQ(from_bytes(c.other, &canonical), expected) << c.name;
    EXPECT_FALSE(canonical) << c.name;
  }
}

// Tags and lengths in more bytes than they need: the check passes exactly the forms that
// libprotobuf reads (at most five bytes each, a length under 2 GiB), at every depth.
TEST_F(Forms, LongTagsAndLengthsAsLibprotobufReadsThem) {
  // `v` in exactly `n` bytes.
  const auto padded = [](std::uint64_t v, int n) {
    // Each byte carries seven bits, lowest first, with the continuation bit on every byte but the
    // last. Extra bytes carry zeros; for example, padded(2, 3) is 0x82 0x80 0x00.
    std::string out;
    for (int i = 0; i < n; ++i, v >>= 7) out.push_back(static_cast<char>((v & 0x7F) | (i + 1 < n ? 0x80 : 0)));
    return out;
  };
  std::vector<std::pair<std::string, std::string>> cases;
  // n runs past five bytes, so the cases include both forms libprotobuf accepts and forms it
  // refuses.
  for (int n = 1; n <= 10; ++n) {
    const std::string at = std::to_string(n) + " bytes";
    // 9<<3|2 is field 9, length-delimited, followed by a two-byte value.
    cases.emplace_back("a tag in " + at, padded(9 << 3 | 2, n) + varint(2) + "ab");
    cases.emplace_back("an unknown field's tag in " + at, padded(100 << 3 | 0, n) + varint(1));
    cases.emplace_back("a length in " + at, tag(9, 2) + padded(2, n) + "ab");
    cases.emplace_back("a zero length in " + at, tag(9, 2) + padded(0, n));
    cases.emplace_back("a packed list's length in " + at, tag(12, 2) + padded(1, n) + varint(7));
    cases.emplace_back("an unknown field's length in " + at, tag(100, 2) + padded(1, n) + "z");
    cases.emplace_back("a message's length in " + at, tag(11, 2) + padded(2, n) + num(1, 5));
    cases.emplace_back("an inner length in " + at, len_field(11, tag(2, 2) + padded(1, n) + "x"));
    cases.emplace_back("an inner tag in " + at, len_field(15, padded(1 << 3, n) + varint(4)));
    // Wire types 3 and 4 open and close a group of field 100, with an inner tag in between.
    cases.emplace_back("a tag in a group in " + at, tag(100, 3) + padded(1 << 3, n) + varint(1) + tag(100, 4));
  }
  // Five bytes whose last carries a length of 2 GiB or more.
  cases.emplace_back("a length of 2 GiB", tag(9, 2) + std::string("\x80\x80\x80\x80\x08", 5));
  for (const auto& [name, bytes] : cases) {
    const bool read = make()->ParseFromString(bytes);
    // check_wire must return an error exactly when libprotobuf refuses the bytes. When libprotobuf
    // reads them, both paths must give the same answer.
    EXPECT_EQ(!backend::check_wire(bytes, type), read) << name;
    if (read) {
      EXPECT_EQ(from_bytes(bytes), from_message(bytes)) << name;
    }
  }
}

// Map entries as other writers send them, a key or a value at its default left out: the
// writer walks them as they stand.
TEST_F(Forms, MapEntriesWithoutTheirDefaults) {
  struct Case {
    const char* name;
    std::string libprotobuf, other;
  };
  const std::vector<Case> cases = {
      {"no key", entry(16, len_field(1, ""), num(2, 7)), entry(16, "", num(2, 7))},
      {"no value", entry(16, len_field(1, "k"), num(2, 0)), entry(16, len_field(1, "k"), "")},
      {"neither", entry(16, len_field(1, ""), num(2, 0)), entry(16, "", "")},
      {"no int key", entry(17, num(1, 0), len_field(2, num(1, 4))), entry(17, "", len_field(2, num(1, 4)))},
      {"no message value", entry(17, num(1, 2), len_field(2, "")), entry(17, num(1, 2), "")},
  };
  // Each entry with a default left out must answer like the entry with the default written, and
  // must still be flagged canonical.
  for (const Case& c : cases) {
    bool canonical = false;
    EXPECT_EQ(from_bytes(c.other, &canonical), from_message(c.libprotobuf)) << c.name;
    EXPECT_TRUE(canonical) << c.name;
  }
}

TEST_F(Forms, MapEntriesKeepTheirOrderAndKeysAreCompared) {
  // Maps have no defined order; written from the bytes, they keep the order of the wire.
  const std::string three = entry(16, len_field(1, "b"), num(2, 1)) + entry(16, len_field(1, "a"), num(2, 2)) +
                            entry(16, len_field(1, "c"), num(2, 3));
  bool canonical = false;
  const std::string answer = from_bytes(three, &canonical);
  // The keys b, a, c appear in the JSON in wire order, not sorted.
  EXPECT_NE(answer.find(R"("byName":{"b":1,"a":2,"c":3})"), std::string::npos) << answer;
  EXPECT_TRUE(canonical);
  // Past the first sixteen keys they are compared another way.
  std::string many, again;
  // Forty distinct keys, k0 to k39, with no repeats, so these bytes are canonical.
  for (int i = 0; i < 40; ++i) many += entry(16, len_field(1, "k" + std::to_string(i)), num(2, 1));
  EXPECT_FALSE(from_bytes(many, &canonical).empty());
  EXPECT_TRUE(canonical);
  // A repeat of k3 (one of the first sixteen keys) and a repeat of k39 (past them) must each be
  // flagged as not canonical.
  from_bytes(many + entry(16, len_field(1, "k3"), num(2, 2)), &canonical);
  EXPECT_FALSE(canonical);
  from_bytes(many + entry(16, len_field(1, "k39"), num(2, 2)), &canonical);
  EXPECT_FALSE(canonical);
}

// Random messages and random changes to their encoding.
class Mutator {
 public:
  // The generator is seeded, so a given seed always yields the same messages and changes.
  explicit Mutator(unsigned seed) : rng_(seed) {}

  void fill(pb::Message& m, int depth = 0) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      // Each field is left unset with chance 1/3. A map that is not skipped then gets no entry
      // with chance 1/2, and a repeated field gets 0 to 3 elements.
      if (pick(3) == 0) continue;
      if (f->is_map()) {
        if (pick(2)) continue;  // one entry at most: libprotobuf's own order would vary
        pb::Message* e = r->AddMessage(&m, f);
        fill(*e, depth + 1);
        continue;
      }
      const int n = f->is_repeated() ? static_cast<int>(pick(4)) : 1;
      for (int k = 0; k < n; ++k) set(m, f, depth);
    }
  }

  // An encoding of the same message, changed in one to three ways.
  std::string change(const std::string& bytes) {
    // The bytes are split into top-level fields, and 1 to 3 edits are applied in turn; later edits
    // see the results of earlier ones.
    std::vector<std::string> fields = split(bytes);
    const int changes = 1 + static_cast<int>(pick(3));
    for (int c = 0; c < changes; ++c) {
      // Case 0 swaps neighbours, 1 duplicates a field, 2 inserts an unknown field numbered 100 to
      // 149, 3 lengthens a tag, 4 appends a default field, 5 cuts a delimited value in two, and 6
      // shuffles all the fields.
      switch (pick(7)) {
        case 0:
          if (fields.size() > 1) {
            // Picking from size - 1 keeps i + 1 within range.
            const size_t i = pick(fields.size() - 1);
            std::swap(fields[i], fields[i + 1]);
          }
          break;
        case 1:
          if (!fields.empty()) {
            const size_t i = pick(fields.size());
            fields.insert(fields.begin() + static_cast<long>(i), fields[i]);
          }
          break;
        case 2: {
          const int number = 100 + static_cast<int>(pick(50));
          std::string unknown = pick(2) ? num(number, pick(1000)) : len_field(number, "zz");
          fields.insert(fields.begin() + static_cast<long>(pick(fields.size() + 1)), unknown);
          break;
        }
        case 3:
          if (!fields.empty()) {  // the tag in one byte more
            std::string& f = fields[pick(fields.size())];
            size_t n = 0;
            while (static_cast<unsigned char>(f[n]) & 0x80) ++n;
            f[n] = static_cast<char>(f[n] | 0x80);
            f.insert(n + 1, 1, '\0');
          }
          break;
        case 4:  // a plain field at its default
          // Either a varint field numbered 1 to 5 set to 0, or an empty string for field 9.
          fields.push_back(pick(2) ? num(1 + static_cast<int>(pick(5)), 0) : len_field(9, ""));
          break;
        case 5:
          if (!fields.empty()) {  // a delimited value cut in two parts
            const size_t i = pick(fields.size());
            std::string a, b;
            if (halves(fields[i], a, b)) {
              fields[i] = b;
              fields.insert(fields.begin() + static_cast<long>(i), a);
            }
          }
          break;
        default:
          // The shuffle draws from rng_, so it is reproducible from the seed as well.
          if (fields.size() > 1) std::shuffle(fields.begin(), fields.end(), rng_);
          break;
      }
    }
    std::string out;
    for (auto& f : fields) out += f;
    return out;
  }

 private:
  // Returns a uniform value from 0 to n - 1. Every call site guards its sizes so that n is at
  // least 1.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void set(pb::Message& m, const pb::FieldDescriptor* f, int depth) {
    const pb::Reflection* r = m.GetReflection();
    const bool rep = f->is_repeated();
    // The values straddle the one-to-two-byte varint boundary (127, 128) and reach the int32
    // extremes. The int64 case multiplies them by 1000003 to go past 32 bits.
    static const std::int64_t kInts[] = {0, 1, -1, 127, 128, 300, -300, std::numeric_limits<std::int32_t>::min(),
                                         std::numeric_limits<std::int32_t>::max()};
    const std::int64_t i = kInts[pick(std::size(kInts))];
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32:
        rep ? r->AddInt32(&m, f, static_cast<std::int32_t>(i)) : r->SetInt32(&m, f, static_cast<std::int32_t>(i));
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        rep ? r->AddInt64(&m, f, i * 1000003) : r->SetInt64(&m, f, i * 1000003);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        // A negative value cast to uint32 wraps; for example, -1 becomes 4294967295.
        rep ? r->AddUInt32(&m, f, static_cast<std::uint32_t>(i)) : r->SetUInt32(&m, f, static_cast<std::uint32_t>(i));
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        rep ? r->AddUInt64(&m, f, static_cast<std::uint64_t>(i)) : r->SetUInt64(&m, f, static_cast<std::uint64_t>(i));
        break;
      case pb::FieldDescriptor::CPPTYPE_BOOL: rep ? r->AddBool(&m, f, pick(2)) : r->SetBool(&m, f, pick(2)); break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
        // -0.0 differs from 0.0 in its bit pattern, so the two can be encoded differently.
        static const double kDoubles[] = {0.0, -0.0, 1.5, -2.25e300, 1e-7, std::numeric_limits<double>::infinity()};
        const double v = kDoubles[pick(std::size(kDoubles))];
        rep ? r->AddDouble(&m, f, v) : r->SetDouble(&m, f, v);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_FLOAT: {
        static const float kFloats[] = {0.0f, -0.0f, 0.1f, 3e38f};
        const float v = kFloats[pick(std::size(kFloats))];
        rep ? r->AddFloat(&m, f, v) : r->SetFloat(&m, f, v);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_ENUM: {
        // Mostly named values; now and then one that fails the write on both paths.
        const int v = pick(8) == 0 ? 5 : static_cast<int>(pick(3));
        rep ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        static const char* kTexts[] = {"", "a", "line\nfeed", "quote\"", "\xc3\xa9t\xc3\xa9", "a longer text of some bytes"};
        const std::string v = kTexts[pick(std::size(kTexts))];
        rep ? r->AddString(&m, f, v) : r->SetString(&m, f, v);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
        // Message fields below depth 2 are left empty, which bounds the nesting.
        if (depth > 2) break;
        pb::Message* sub = rep ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
        if (f->message_type()->full_name() == "google.protobuf.Timestamp") {
          const auto* d = f->message_type();
          // Seconds fall in [0, 4e9). Nanos is -1 one time in six, which is below Timestamp's
          // range; otherwise it is 0, 1000 or 2000.
          sub->GetReflection()->SetInt64(sub, d->FindFieldByNumber(1), static_cast<std::int64_t>(pick(4'000'000'000)));
          sub->GetReflection()->SetInt32(sub, d->FindFieldByNumber(2), pick(6) == 0 ? -1 : static_cast<int>(pick(3)) * 1000);
        } else {
          fill(*sub, depth + 1);
        }
        break;
      }
    }
  }

  // The top-level fields of well-formed bytes, each with its tag.
  static std::vector<std::string> split(const std::string& bytes) {
    // Each tag is read, and its value is skipped by wire type: a varint is read, type 1 skips 8
    // bytes, type 5 skips 4, and any other type reads a length prefix and skips that many bytes.
    std::vector<std::string> out;
    size_t at = 0;
    while (at < bytes.size()) {
      const size_t start = at;
      std::uint64_t tag = read(bytes, at);
      switch (tag & 7) {
        case 0: read(bytes, at); break;
        case 1: at += 8; break;
        case 5: at += 4; break;
        default: at += read(bytes, at); break;
      }
      out.push_back(bytes.substr(start, at - start));
    }
    return out;
  }
  // Decodes a varint seven bits at a time starting at `at`, and leaves `at` just past its last
  // byte.
  static std::uint64_t read(const std::string& b, size_t& at) {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const auto c = static_cast<unsigned char>(b[at++]);
      v |= std::uint64_t{c & 0x7Fu} << shift;
      if (c < 0x80) return v;
    }
  }
  // A delimited field whose value holds whole fields, cut in two between them (or packed
  // numbers cut between elements: both are varints or fixed-width runs).
  bool halves(const std::string& field, std::string& a, std::string& b) {
    size_t at = 0;
    const std::uint64_t t = read(field, at);
    // Only length-delimited fields can be cut.
    if ((t & 7) != 2) return false;
    const size_t len = read(field, at);
    const std::string value = field.substr(at, len);
    const int number = static_cast<int>(t >> 3);
    std::vector<std::string> parts;
    // Fields 12, 13 and 22 are cut between packed elements: 8-byte elements for 22, varints for 12
    // and 13. Fields 11, 15 and 21 are split into the fields of their nested message.
    if (number == 12 || number == 13 || number == 22) {
      for (size_t p = 0; p < value.size();) {
        const size_t s = p;
        if (number == 22) {
          p += 8;
        } else {
          read(value, p);
        }
        parts.push_back(value.substr(s, p - s));
      }
    } else if (number == 11 || number == 15 || number == 21) {
      parts = split(value);
    } else {
      return false;
    }
    // At least two parts are needed. The cut falls in [1, size - 1], so neither half is empty.
    if (parts.size() < 2) return false;
    const size_t cut = 1 + pick(parts.size() - 1);
    std::string first, second;
    for (size_t i = 0; i < parts.size(); ++i) (i < cut ? first : second) += parts[i];
    a = len_field(number, first);
    b = len_field(number, second);
    return true;
  }

  std::mt19937 rng_;
};

TEST_F(Forms, RandomMessagesInRandomEncodings) {
  // A fixed seed makes all 3000 rounds repeat exactly from run to run.
  Mutator mutator(20240611);
  int flagged = 0, changed = 0;
  for (int round = 0; round < 3000; ++round) {
    auto m = make();
    mutator.fill(*m);
    const std::string bytes = m->SerializeAsString();
    bool canonical = false;
    const std::string expected = from_message(bytes);
    // libprotobuf's own encoding must be flagged canonical and answer the same on both paths.
    ASSERT_EQ(from_bytes(bytes, &canonical), expected) << m->DebugString();
    ASSERT_TRUE(canonical) << m->DebugString();

    const std::string other = mutator.change(bytes);
    // No change may make the bytes fail the wire check.
    ASSERT_FALSE(backend::check_wire(other, type)) << m->DebugString();
    canonical = false;
    const std::string answer = from_bytes(other, &canonical);
    ASSERT_EQ(answer, from_message(other)) << m->DebugString();
    // Bytes still flagged canonical after a change must be exactly what libprotobuf writes when it
    // reparses them.
    if (canonical) {
      auto again = make();
      ASSERT_TRUE(again->ParseFromString(other));
      ASSERT_EQ(again->SerializeAsString(), other) << "called canonical: " << m->DebugString();
    } else {
      ++flagged;
    }
    // A change can leave the bytes as they were, for example by swapping two identical fields, so
    // only real changes are counted.
    changed += other != bytes;
  }
  // Most changes leave the canonical form; the check must have seen them.
  EXPECT_GT(flagged, changed / 2);
}

}  // namespace
}  // namespace tarvex::testing
