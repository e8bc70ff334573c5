// The record and envelope JSON readers over every message either service takes or gives.
// The first byte picks the record and the envelope form; the rest is the body. A body that
// reads must write, and what is written must read back to the same message. NaN and the
// infinities are written as null, which reads as absent or not at all: a message holding one
// goes round with each of them replaced by the largest finite value of its sign.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "backend/client.hpp"
#include "fuzz/check.hpp"
#include "json/codec.hpp"
#include "json/envelope.hpp"

using namespace tarvex;
namespace pb = google::protobuf;

namespace {

void collect(const pb::Descriptor* d, std::set<std::string>& seen, std::vector<const pb::Descriptor*>& out) {
  if (!seen.insert(d->full_name()).second) return;
  out.push_back(d);
  for (int i = 0; i < d->field_count(); ++i)
    if (const auto* m = d->field(i)->message_type()) collect(m, seen, out);
}

// Every request and reply of both services and every message inside them, in a fixed order.
const std::vector<const pb::Descriptor*>& records() {
  static const auto all = [] {
    std::vector<const pb::Descriptor*> out;
    std::set<std::string> seen;
    for (auto service : {backend::kUserService, backend::kStoreService}) {
      const auto* s = pb::DescriptorPool::generated_pool()->FindServiceByName(std::string(service));
      if (!s) continue;
      for (int i = 0; i < s->method_count(); ++i) {
        collect(s->method(i)->input_type(), seen, out);
        collect(s->method(i)->output_type(), seen, out);
      }
    }
    return out;
  }();
  return all;
}

std::unique_ptr<pb::Message> make(const pb::Descriptor* d) {
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

template <class T>
bool make_finite(T& v) {
  if (std::isfinite(v)) return false;
  v = std::copysign(std::numeric_limits<T>::max(), v);
  return true;
}

// Whether m held a value written as null, at any depth; each is made finite.
bool make_finite(pb::Message& m) {
  const auto* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  bool found = false;
  for (const auto* fd : fields) {
    const bool many = fd->is_repeated();
    const int n = many ? r->FieldSize(m, fd) : 1;
    for (int i = 0; i < n; ++i) {
      switch (fd->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
          double v = many ? r->GetRepeatedDouble(m, fd, i) : r->GetDouble(m, fd);
          if (!make_finite(v)) break;
          found = true;
          many ? r->SetRepeatedDouble(&m, fd, i, v) : r->SetDouble(&m, fd, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_FLOAT: {
          float v = many ? r->GetRepeatedFloat(m, fd, i) : r->GetFloat(m, fd);
          if (!make_finite(v)) break;
          found = true;
          many ? r->SetRepeatedFloat(&m, fd, i, v) : r->SetFloat(&m, fd, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_MESSAGE:
          found |= make_finite(many ? *r->MutableRepeatedMessage(&m, fd, i) : *r->MutableMessage(&m, fd));
          break;
        default:
          break;
      }
    }
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto& all = records();
  const auto* type = all[(data[0] | data[1] << 8) % all.size()];
  const bool enveloped = data[1] & 0x80;
  const std::string_view body = fuzz::text(data + 2, size - 2);
  auto m = make(type);
  const json::Envelope env{"record", "JsonRecord"};
  const bool read = enveloped ? !json::read_envelope(body, env, *m) : !json::read(body, *m);
  if (!read) return 0;
  std::string out;
  auto write = [&](const pb::Message& w) {
    out.clear();
    const auto failure = enveloped ? json::write_envelope(out, env.key, w) : json::write(out, w);
    return !failure;
  };
  fuzz::must(write(*m), "a record that was read does not write");
  auto sent = make(type);
  sent->CopyFrom(*m);
  if (make_finite(*sent)) fuzz::must(write(*sent), "a record made finite does not write");
  auto again = make(type);
  const bool reread = enveloped ? !json::read_envelope(out, env, *again) : !json::read(out, *again);
  fuzz::must(reread, "a written record does not read");
  fuzz::must(pb::util::MessageDifferencer::Equals(*sent, *again),
             "a written record reads back as another message");
  return 0;
}
