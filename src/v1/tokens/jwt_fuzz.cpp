// The token service's readers and its JWT verifier. The first byte picks what is fed:
//   0: a token to verify (bytes 1-8 the clock); what passes is unexpired and signs again
//      to a token that verifies to the same claims;
//   1: the claims and token-pair readers; what reads writes and reads back the same;
//   2: base64url; encoding any bytes decodes back to them, a decoded text re-encodes;
//   3: claims we sign (bytes 1-8 exp, the rest the user) verify to themselves.
#include <cstring>

#include "base/text.hpp"
#include "fuzz/check.hpp"
#include "v1/tokens/jwt.hpp"

using namespace tarvex;
namespace tk = tarvex::v1::tokens;

namespace {

constexpr std::string_view kKey = "fuzz-key";

std::uint64_t word(std::string_view& in) {
  std::uint64_t v = 0;
  const size_t n = std::min<size_t>(8, in.size());
  std::memcpy(&v, in.data(), n);
  in.remove_prefix(n);
  return v;
}

void verify_case(std::string_view in) {
  const std::uint64_t now = word(in) % (std::uint64_t{1} << 40);
  auto r = tk::jwt::verify(in, kKey, now);
  if (auto* c = std::get_if<tk::Claims>(&r)) {
    fuzz::must(now <= tk::jwt::kLeewaySeconds || c->exp >= now - tk::jwt::kLeewaySeconds, "an expired token passed");
    auto again = tk::jwt::verify(tk::jwt::sign(*c, kKey), kKey, now);
    auto* c2 = std::get_if<tk::Claims>(&again);
    fuzz::must(c2 && c2->exp == c->exp && c2->user == c->user, "accepted claims do not sign to a token that passes");
    fuzz::must(std::holds_alternative<std::string>(tk::jwt::verify(in, "another-key", now)), "a token passed under another key");
  }
}

void records_case(std::string_view in) {
  tk::Claims c;
  if (!tk::read_claims(in, c)) {
    tk::Claims c2;
    fuzz::must(!tk::read_claims(tk::write_claims(c), c2), "written claims do not read");
    fuzz::must(c2.exp == c.exp && c2.user == c.user, "claims change through writing");
  }
  tk::JsonJwtToken t;
  if (!tk::read_jwt_token(in, t)) {
    tk::JsonJwtToken t2;
    fuzz::must(!tk::read_jwt_token(tk::write_jwt_token(t), t2), "a written token pair does not read");
    fuzz::must(t2.token == t.token && t2.refresh_token == t.refresh_token, "a token pair changes through writing");
  }
  tk::JsonOAuthParams p;
  if (!tk::read_oauth_params(in, p))
    for (const auto* f : {&p.code, &p.client_id, &p.password, &p.username})
      fuzz::must(!*f || text::valid_utf8(**f), "a read parameter is not UTF-8");
}

void base64_case(std::string_view in) {
  std::string error;
  auto back = tk::jwt::base64url_decode(tk::jwt::base64url_encode(in), error);
  fuzz::must(back && *back == in, "encoded bytes do not decode to themselves");
  if (auto d = tk::jwt::base64url_decode(in, error)) {
    auto again = tk::jwt::base64url_decode(tk::jwt::base64url_encode(*d), error);
    fuzz::must(again && *again == *d, "decoded bytes do not re-encode");
  } else {
    fuzz::must(!error.empty(), "a refused text has no reason");
  }
}

void sign_case(std::string_view in) {
  tk::Claims c;
  c.exp = word(in);
  if (!text::valid_utf8(in)) return;
  c.user = std::string(in);
  const std::uint64_t now = c.exp > 1000 ? c.exp - 1000 : 0;
  auto r = tk::jwt::verify(tk::jwt::sign(c, kKey), kKey, now);
  auto* c2 = std::get_if<tk::Claims>(&r);
  fuzz::must(c2 && c2->exp == c.exp && c2->user == c.user, "a signed token does not verify to its claims");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = fuzz::text(data + 1, size - 1);
  switch (data[0] & 3) {
    case 0: verify_case(in); break;
    case 1: records_case(in); break;
    case 2: base64_case(in); break;
    default: sign_case(in); break;
  }
  return 0;
}
