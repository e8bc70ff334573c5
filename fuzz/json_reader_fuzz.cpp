// libFuzzer target for the JSON reader and writer. The first byte picks the record; the
// rest is the request body. A body that reads must write, and what is written must read.
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I src -I <gen> \
//     fuzz/json_reader_fuzz.cpp src/json/*.cpp <tarvex_proto objects> -lprotobuf

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "json/envelope.hpp"
#include "tarvex/user/v1/catalog.pb.h"
#include "tarvex/user/v1/chassis.pb.h"
#include "tarvex/user/v1/content.pb.h"
#include "tarvex/user/v1/devices.pb.h"
#include "tarvex/user/v1/hats.pb.h"
#include "tarvex/user/v1/lambdas.pb.h"
#include "tarvex/user/v1/teams.pb.h"

namespace {

namespace v1 = tarvex::user::v1;

std::unique_ptr<google::protobuf::Message> record(std::uint8_t which) {
  switch (which % 8) {
    case 0: return std::make_unique<v1::Device>();
    case 1: return std::make_unique<v1::Chassis>();
    case 2: return std::make_unique<v1::Lambda>();
    case 3: return std::make_unique<v1::DataSource>();
    case 4: return std::make_unique<v1::HatType>();
    case 5: return std::make_unique<v1::ServiceInstance>();
    case 6: return std::make_unique<v1::Invite>();
    default: return std::make_unique<v1::Tag>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto m = record(data[0]);
  const tarvex::json::Envelope env{"record", "JsonRecord"};
  const bool enveloped = (data[0] & 8) != 0;
  const bool read = enveloped ? !tarvex::json::read_envelope(body, env, *m) : !tarvex::json::read(body, *m);
  if (!read) return 0;
  std::string out;
  if (tarvex::json::write(out, *m)) std::abort();
  auto again = record(data[0]);
  if (tarvex::json::read(out, *again)) std::abort();
  return 0;
}
