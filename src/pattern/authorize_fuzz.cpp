// `authorize` and the metadata check on an authorization header as it arrives. Credentials
// taken must be the header's bytes after the scheme; what the metadata check lets through
// must be exactly "scheme credentials" and hold only visible ASCII and blanks.
#include "backend/client.hpp"
#include "fuzz/check.hpp"
#include "pattern/authorize.hpp"

using namespace tarvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value = fuzz::text(data, size);
  http::Request req;
  req.head.insert("authorization", value);
  auto creds = authorize::authorize(req);
  if (!creds) return 0;
  const std::string joined = creds->scheme + " " + creds->credentials;
  fuzz::must(creds->scheme == "Bearer" || creds->scheme == "Basic", "an unknown scheme was taken");
  fuzz::must(joined == req.header("authorization"), "credentials differ from the header");
  auto meta = backend::authorization_value(*creds);
  bool visible = true;
  for (unsigned char c : joined) visible = visible && c >= 0x20 && c <= 0x7e;
  fuzz::must(meta.ok() == visible, "the metadata check judged a value wrongly");
  if (meta) fuzz::must(*meta == joined, "the metadata value differs from the credentials");
  return 0;
}
