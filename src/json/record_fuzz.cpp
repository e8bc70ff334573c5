// The record and envelope JSON readers over every message either service takes or gives.
// The first byte picks the record and the envelope form; the rest is the body. A body that
// reads must write, and what is written must read back to the same message.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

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
  if (enveloped) {
    fuzz::must(!json::write_envelope(out, env.key, *m), "a record that was read does not write");
  } else {
    fuzz::must(!json::write(out, *m), "a record that was read does not write");
  }
  auto again = make(type);
  const bool reread = enveloped ? !json::read_envelope(out, env, *again) : !json::read(out, *again);
  fuzz::must(reread, "a written record does not read");
  pb::util::DefaultFieldComparator cmp;
  cmp.set_treat_nan_as_equal(true);
  pb::util::MessageDifferencer diff;
  diff.set_field_comparator(&cmp);
  fuzz::must(diff.Compare(*m, *again), "a written record reads back as another message");
  return 0;
}
