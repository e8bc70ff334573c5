#include "backend/wire.hpp"

#include "core/text.hpp"

#include <cstdint>
#include <vector>

namespace tarvex::backend {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

constexpr int kMaxDepth = 100;

enum WireType : int { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

const char* wire_name(int w) {
  switch (w) {
    case kVarint: return "Varint";
    case kFixed64: return "SixtyFourBit";
    case kLen: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    case kFixed32: return "ThirtyTwoBit";
  }
  return "Unknown";
}

int expected_wire(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64: return kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32: return kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return kLen;
    case FieldDescriptor::TYPE_GROUP: return kStartGroup;
    default: return kVarint;
  }
}

struct Reader {
  const unsigned char* p;
  const unsigned char* end;

  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p == end) return false;
      unsigned char b = *p++;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
};

struct Failure {
  std::vector<std::string> pairs;  // innermost first
  std::string cause;
};

// Field number 0 and numbers past 2^29 - 1 are no field at all, inside a group as well.
bool valid_number(uint64_t number, Failure& fail) {
  if (number != 0 && number <= 536870911) return true;
  fail.cause = "invalid tag value: " + std::to_string(number);
  return false;
}

// Skips one value of wire type `w` whose tag was already read; groups nest.
bool skip(Reader& r, int w, uint32_t number, Failure& fail, int depth) {
  uint64_t v;
  switch (w) {
    case kVarint:
      if (!r.varint(v)) return fail.cause = "invalid varint", false;
      return true;
    case kFixed64:
      if (r.end - r.p < 8) return fail.cause = "buffer underflow", false;
      r.p += 8;
      return true;
    case kFixed32:
      if (r.end - r.p < 4) return fail.cause = "buffer underflow", false;
      r.p += 4;
      return true;
    case kLen:
      if (!r.varint(v)) return fail.cause = "invalid varint", false;
      if (v > static_cast<uint64_t>(r.end - r.p)) return fail.cause = "buffer underflow", false;
      r.p += v;
      return true;
    case kStartGroup: {
      if (depth >= kMaxDepth) return fail.cause = "recursion limit reached", false;
      for (;;) {
        uint64_t tag;
        if (!r.varint(tag)) return fail.cause = "unexpected end of group", false;
        int inner = static_cast<int>(tag & 7);
        if (!valid_number(tag >> 3, fail)) return false;
        uint32_t n = static_cast<uint32_t>(tag >> 3);
        if (inner == kEndGroup) {
          if (n != number) return fail.cause = "unexpected end group tag", false;
          return true;
        }
        if (inner > 5) return fail.cause = "invalid wire type value: " + std::to_string(inner), false;
        if (!skip(r, inner, n, fail, depth + 1)) return false;
      }
    }
    case kEndGroup: return fail.cause = "unexpected end group tag", false;
  }
  fail.cause = "invalid wire type value: " + std::to_string(w);
  return false;
}

bool check_message(Reader r, const Descriptor* d, Failure& fail, int depth);

std::string pair_name(const Descriptor* d, const FieldDescriptor* f) {
  std::string s(d->name());
  s.push_back('.');
  // A oneof member reports the oneof it belongs to.
  const auto* oneof = f->real_containing_oneof();
  s.append(oneof ? oneof->name() : f->name());
  return s;
}

bool check_packed(Reader r, const FieldDescriptor* f, Failure& fail) {
  int w = expected_wire(f);
  while (r.p < r.end) {
    uint64_t v;
    if (w == kVarint) {
      if (!r.varint(v)) return fail.cause = "invalid varint", false;
    } else {
      long size = w == kFixed64 ? 8 : 4;
      if (r.end - r.p < size) return fail.cause = "buffer underflow", false;
      r.p += size;
    }
  }
  return true;
}

bool check_field(Reader& r, const FieldDescriptor* f, int w, Failure& fail,
                 int depth) {
  int want = expected_wire(f);
  bool packable = f->is_repeated() && f->is_packable();
  if (w != want && !(packable && w == kLen)) {
    fail.cause = std::string("invalid wire type: ") + wire_name(w) + " (expected " + wire_name(want) + ")";
    return false;
  }
  if (w != kLen) return skip(r, w, static_cast<uint32_t>(f->number()), fail, depth);
  uint64_t len;
  if (!r.varint(len)) return fail.cause = "invalid varint", false;
  if (len > static_cast<uint64_t>(r.end - r.p)) return fail.cause = "buffer underflow", false;
  Reader sub{r.p, r.p + len};
  r.p += len;
  if (packable && want != kLen) return check_packed(sub, f, fail);
  switch (f->type()) {
    case FieldDescriptor::TYPE_STRING:
      if (!text::valid_utf8({reinterpret_cast<const char*>(sub.p), static_cast<size_t>(len)})) {
        fail.cause = "invalid string value: data is not UTF-8 encoded";
        return false;
      }
      return true;
    case FieldDescriptor::TYPE_MESSAGE:
      if (depth + 1 >= kMaxDepth) return fail.cause = "recursion limit reached", false;
      return check_message(sub, f->message_type(), fail, depth + 1);
    default: return true;
  }
}

bool check_message(Reader r, const Descriptor* d, Failure& fail, int depth) {
  while (r.p < r.end) {
    uint64_t tag;
    if (!r.varint(tag)) return fail.cause = "invalid varint", false;
    int w = static_cast<int>(tag & 7);
    uint64_t number = tag >> 3;
    if (!valid_number(number, fail)) return false;
    if (w > 5) return fail.cause = "invalid wire type value: " + std::to_string(w), false;
    const FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(number));
    if (!f) {
      if (!skip(r, w, static_cast<uint32_t>(number), fail, depth)) return false;
      continue;
    }
    if (!check_field(r, f, w, fail, depth)) {
      fail.pairs.push_back(pair_name(d, f));
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> check_wire(std::string_view bytes, const Descriptor* type) {
  Failure fail;
  Reader r{reinterpret_cast<const unsigned char*>(bytes.data()),
           reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()};
  if (check_message(r, type, fail, 0)) return std::nullopt;
  std::string out;
  for (auto& p : fail.pairs) {
    out.append(p);
    out.append(": ");
  }
  out.append(fail.cause);
  return out;
}

}  // namespace tarvex::backend
