// The WebSocket AuthMsg reader. A token taken from a message must come back unchanged when
// it is written into a fresh AuthMsg, in both the object and the array form.
#include "fuzz/check.hpp"
#include "json/primitives.hpp"
#include "pattern/ws_common.hpp"

using namespace tarvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto token = v1::ws_common::parse_auth_msg(fuzz::text(data, size));
  if (!token) return 0;
  std::string value;
  json::write_string(value, "Bearer " + *token);
  for (const std::string& msg : {"{\"authorization\":" + value + "}", "[" + value + "]"}) {
    auto again = v1::ws_common::parse_auth_msg(msg);
    fuzz::must(again && *again == *token, "a written AuthMsg gives another token");
  }
  return 0;
}
