// The client layer's wire check on reply bytes, against every reply type of both services.
// The first two bytes pick the reply. Bytes the check passes must be bytes libprotobuf
// reads (decode_reply agrees with it), and whatever libprotobuf itself writes must pass.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>

#include <memory>
#include <vector>

#include "backend/client.hpp"
#include "backend/wire.hpp"
#include "fuzz/check.hpp"

using namespace tarvex;
namespace pb = google::protobuf;

namespace {

const std::vector<const pb::Descriptor*>& replies() {
  static const auto all = [] {
    std::vector<const pb::Descriptor*> out;
    for (auto service : {backend::kUserService, backend::kStoreService}) {
      const auto* s = pb::DescriptorPool::generated_pool()->FindServiceByName(std::string(service));
      if (!s) continue;
      for (int i = 0; i < s->method_count(); ++i) out.push_back(s->method(i)->output_type());
    }
    return out;
  }();
  return all;
}

}  // namespace

// libprotobuf logs every string that is not UTF-8; here that is most inputs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pb::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || replies().empty()) return 0;
  const auto* type = replies()[(data[0] | data[1] << 8) % replies().size()];
  const std::string_view bytes = fuzz::text(data + 2, size - 2);
  const auto* proto = pb::MessageFactory::generated_factory()->GetPrototype(type);
  std::unique_ptr<pb::Message> m(proto->New());
  const bool checked = !backend::check_wire(bytes, type);
  const bool parsed = m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  if (checked) fuzz::must(parsed, "the wire check passed bytes libprotobuf cannot read");

  std::unique_ptr<pb::Message> out(proto->New());
  auto err = backend::decode_reply(bytes, *out);
  fuzz::must(!err == (checked && parsed), "decode_reply disagrees with the wire check");

  if (parsed) {
    // What libprotobuf writes of what it read, unknown fields left out as decode_reply does.
    m->DiscardUnknownFields();
    const std::string written = m->SerializeAsString();
    fuzz::must(!backend::check_wire(written, type), "the wire check refused bytes libprotobuf wrote");
  }
  return 0;
}
