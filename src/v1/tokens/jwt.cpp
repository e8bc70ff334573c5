/*
 * Signs and verifies compact HS256 tokens. sign joins the fixed header, the base64url claims and
 * an HMAC-SHA256 over both. verify splits a token at its last two dots, checks the header's alg,
 * compares the MAC in constant time, then decodes the claims and checks expiry with leeway and the
 * absence of any audience. Failures come back as short texts, not exceptions.
 */
#include "v1/tokens/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/base64.hpp"
#include "json/tokenizer.hpp"

namespace tarvex::v1::tokens::jwt {
namespace {

// Tokens carry no padding, and a text of impossible length that also holds a bad byte is
// refused for the byte: that is the "Base64 error: ..." a client of a token reads.
constexpr base64::Form kTokenForm{base64::kUrl, false, true};
// base64url of {"typ":"JWT","alg":"HS256"}, the only header this system writes.
constexpr std::string_view kHeader = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9";

// Returns the raw MAC, or an empty string when OpenSSL fails. An empty key is passed as a pointer
// to one zero byte with length 0, so HMAC never gets a null key pointer.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kNoKey = 0;
  const void* k = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), md, &len))
    return {};
  return std::string(reinterpret_cast<const char*>(md), len);
}

// The algorithms a token header may name; any other name is not a header at all.
constexpr std::string_view kAlgorithms[] = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                            "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};
constexpr json::FieldSpec kHeaderFields[] = {{"alg", json::FieldKind::Variant, kAlgorithms}};

// Whether the claims carry an audience (a text or a list of texts).
bool has_audience(std::string_view claims) {
  // Walks only the top-level members. An "aud" that is a text, or an array whose elements are all
  // texts (an empty array included), counts as an audience; any other "aud" value is skipped and
  // the walk goes on. Malformed JSON answers false.
  json::Tokenizer t(claims);
  if (t.skip_whitespace() != '{' || !t.enter()) return false;
  bool first = true;
  for (;;) {
    bool more = false;
    if (!t.next_member(first, more) || !more) return false;
    t.eat();
    std::string_view key;
    if (!t.parse_string(key)) return false;
    bool aud = key == "aud";
    if (!t.member_colon()) return false;
    int c = t.skip_whitespace();
    if (aud && c == '"') return true;
    if (aud && c == '[') {
      if (!t.enter()) return false;
      bool f = true, all_texts = true;
      for (;;) {
        bool m = false;
        if (!t.next_element(f, m)) return false;
        if (!m) break;
        if (t.skip_whitespace() != '"') all_texts = false;
        if (!t.skip_value()) return false;
      }
      // Example: "aud":[] and "aud":["a"] return here, while "aud":["a",1] falls through and
      // closes the array before the next member.
      if (all_texts) return true;
      if (!t.end_array()) return false;
      t.leave();
      continue;
    }
    if (!t.skip_value()) return false;
  }
}

}  // namespace

std::string base64url_encode(std::string_view bytes) { return base64::encode(bytes, kTokenForm); }

std::optional<std::string> base64url_decode(std::string_view text, std::string& error) {
  std::string out;
  if (const auto failure = base64::decode(text, kTokenForm, out)) {
    error = failure->text();
    return std::nullopt;
  }
  return out;
}

// The MAC covers "header.claims" exactly as it is written, dot included.
std::string sign(const Claims& claims, std::string_view key) {
  std::string token(kHeader);
  token.push_back('.');
  token.append(base64url_encode(write_claims(claims)));
  std::string mac = hmac_sha256(key, token);
  token.push_back('.');
  token.append(base64url_encode(mac));
  return token;
}

std::variant<Claims, std::string> verify(std::string_view token, std::string_view key, std::uint64_t now) {
  // Splitting at the last two dots leaves any earlier dots inside the header part.
  auto last = token.rfind('.');
  if (last == std::string_view::npos) return std::string("InvalidToken");
  auto middle = token.substr(0, last).rfind('.');
  if (middle == std::string_view::npos) return std::string("InvalidToken");
  std::string_view header_part = token.substr(0, middle);
  std::string_view claims_part = token.substr(middle + 1, last - middle - 1);
  std::string_view signature = token.substr(last + 1);

  std::string error;
  auto header = base64url_decode(header_part, error);
  if (!header) return "Base64 error: " + error;
  json::FieldValue alg[1];
  // The header must decode and name a listed algorithm. A listed one other than HS256 is
  // InvalidAlgorithm, while an unlisted one fails as a JSON error.
  if (auto err = json::read_document(*header, {"Header", kHeaderFields, false}, alg)) return "JSON error: " + *err;
  if (*alg[0].text != "HS256") return std::string("InvalidAlgorithm");

  // The signature is checked before the claims are decoded, so claims under a wrong key are never
  // parsed. The base64url texts are compared, in constant time once their lengths match.
  std::string expected = base64url_encode(hmac_sha256(key, token.substr(0, last)));
  if (expected.size() != signature.size() || CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) != 0)
    return std::string("InvalidSignature");

  auto payload = base64url_decode(claims_part, error);
  if (!payload) return "Base64 error: " + error;
  Claims claims;
  if (auto err = read_claims(*payload, claims)) return "JSON error: " + *err;
  // Example: with now 1000, exp 939 is expired and exp 940 passes. When now is 60 or less nothing
  // expires, which also keeps the subtraction from wrapping.
  if (now > kLeewaySeconds && claims.exp < now - kLeewaySeconds) return std::string("ExpiredSignature");
  // Checked last, so an expired token that also has an audience reports ExpiredSignature.
  if (has_audience(*payload)) return std::string("InvalidAudience");
  return claims;
}

}  // namespace tarvex::v1::tokens::jwt
