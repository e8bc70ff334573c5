// The query parser and every resource's filter reader. A pair's key and value are decoded
// on their own, so neither holds a raw "&"; `get` gives the first pair of a key; a filter
// that reads must be a message libprotobuf can write and read back unchanged.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>

#include "backend/client.hpp"
#include "base/text.hpp"
#include "fuzz/check.hpp"
#include "pattern/query.hpp"
#include "v1/handlers.hpp"

using namespace tarvex;
namespace pb = google::protobuf;

namespace {

const resource::Resource* const kResources[] = {
    &v1::api_keys::kResource, &v1::applications::kResource, &v1::chasses::kResource,
    &v1::chassis_types::kResource, &v1::data_sources::kResource, &v1::facilities::kResource,
    &v1::invites::kResource, &v1::lambda_trigger_types::kResource, &v1::lambdas::kResource,
    &v1::linked_accounts::kResource, &v1::plans::kResource, &v1::roles::kResource,
    &v1::service_instances::kResource, &v1::services::kResource, &v1::ssh_keys::kResource,
    &v1::tags::kResource, &v1::teams::kResource, &v1::templates::kResource, &v1::users::kResource,
};

// The filter message of Find<Xs>: field 1 of its request, on whichever service serves it.
const pb::Descriptor* filter_type(const resource::Resource& r) {
  const auto* pool = pb::DescriptorPool::generated_pool();
  for (auto service : {backend::kUserService, backend::kStoreService}) {
    const auto* s = pool->FindServiceByName(std::string(service));
    if (!s) continue;
    if (const auto* m = s->FindMethodByName("Find" + std::string(r.plural)))
      if (const auto* f = m->input_type()->FindFieldByNumber(1); f && f->message_type()) return f->message_type();
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view raw = fuzz::text(data + 1, size - 1);
  query::Query q(raw);
  for (const auto& [k, v] : q.pairs()) {
    fuzz::must(!k.empty(), "a pair without a key");
    // A repaired byte becomes U+FFFD: three bytes at most for each one read.
    fuzz::must(k.size() <= 3 * raw.size() && v.size() <= 3 * raw.size(), "a decoded pair outgrew the query");
    fuzz::must(text::valid_utf8(k) && text::valid_utf8(v), "a pair is not UTF-8");
    auto got = q.get(k);
    fuzz::must(got.has_value(), "a key that was read is not found");
    for (const auto& [k2, v2] : q.pairs())
      if (k2 == k) {
        fuzz::must(*got == v2, "get does not give the first pair of its key");
        break;
      }
  }

  const auto& r = *kResources[data[0] % std::size(kResources)];
  const auto* type = filter_type(r);
  if (!type) return 0;
  std::unique_ptr<pb::Message> filter(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
  http::Request req;
  req.query = raw;
  req.has_query = true;
  resource::parse_filter(r, req, *filter);
  std::string bytes;
  fuzz::must(filter->SerializeToString(&bytes), "a filter does not serialize");
  std::unique_ptr<pb::Message> again(filter->New());
  fuzz::must(again->ParseFromString(bytes), "a serialized filter does not parse");
  fuzz::must(pb::util::MessageDifferencer::Equals(*filter, *again), "a filter changes through the wire");
  return 0;
}
