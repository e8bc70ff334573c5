// HS256 tokens: the signed form, and every rule of verification with its text.
#include "v1/tokens/jwt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

#include "v1/tokens/records.hpp"

namespace tarvex::v1::tokens {
namespace {

// Computes the raw HMAC-SHA256 of data under key through OpenSSL, separately from jwt::sign, so
// the tests check signatures against a second computation. HMAC writes the digest length into len,
// 32 bytes for SHA-256, and the returned string holds those raw bytes, not text.
std::string hmac(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// A token from raw header and claims JSON, signed as given.
std::string make(const std::string& header, const std::string& claims, const std::string& key) {
  // The header and claims are encoded exactly as given, so a test can put malformed, incomplete or
  // duplicate-field JSON under a correct signature and reach the checks that run after the
  // signature.
  std::string signing = jwt::base64url_encode(header) + "." + jwt::base64url_encode(claims);
  // The signature covers the encoded signing input, header dot claims, and not the raw JSON.
  return signing + "." + jwt::base64url_encode(hmac(key, signing));
}

// The key shared by sign, make and verify throughout; a token made with any other key must be
// refused as InvalidSignature.
const std::string kKey = "s3cr\xC3\xA9t";
// The header jwt::sign must write byte for byte, with typ before alg; JwtSign compares the decoded
// header against it.
const std::string kHs256 = R"({"typ":"JWT","alg":"HS256"})";
// A fixed clock passed to verify, so every expiry case is measured from it and not from the system
// time.
constexpr std::uint64_t kNow = 1700000000;

// Claims JSON with exp first and user set to acc-1. extra goes in before the closing brace and
// must begin with a comma: claims_at(5, R"(,"aud":"x")") gives {"exp":5,"user":"acc-1","aud":"x"}.
std::string claims_at(std::uint64_t exp, const std::string& extra = "") {
  return "{\"exp\":" + std::to_string(exp) + ",\"user\":\"acc-1\"" + extra + "}";
}

TEST(Base64Url, DecodesStrictlyWithoutPadding) {
  std::string err;
  // Two symbols carry 12 bits: 8 become the byte and the 4 left over must be zero.
  EXPECT_EQ(jwt::base64url_decode("QQ", err), "A");
  // In the URL alphabet '-' is 62 and '_' is 63, so "-_8" is 62, 63, 60, that is 111110 111111
  // 111100, which gives 0xFB 0xFF with two zero bits left over.
  EXPECT_EQ(jwt::base64url_decode("-_8", err), "\xFB\xFF");
  EXPECT_EQ(jwt::base64url_decode("", err), "");
  struct Case {
    std::string in, text;
  };
  // Nonzero leftover bits in "QR", a lone symbol, '=' padding, '+' and '.' are all refused, each
  // with its exact text. err is reused and is checked only after a failure.
  for (const auto& c : std::vector<Case>{{"QR", "Invalid last symbol 82, offset 1."},
                                         {"Q", "Encoded text cannot have a 6-bit remainder."},
                                         {"QQ==", "Invalid byte 61, offset 2."},
                                         {"a+b", "Invalid byte 43, offset 1."},
                                         {"ab.c", "Invalid byte 46, offset 2."}}) {
    EXPECT_FALSE(jwt::base64url_decode(c.in, err).has_value()) << c.in;
    EXPECT_EQ(err, c.text) << c.in;
  }
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xFF\xFE\x00\x01"}) {
    EXPECT_EQ(jwt::base64url_decode(jwt::base64url_encode(s), err), s);
  }
}

TEST(JwtSign, HeaderClaimsAndSignatureAreExact) {
  // The quote in user shows that sign escapes it inside the claims JSON.
  std::string token = jwt::sign(Claims{1700028800, "a\"b"}, kKey);
  // A signed token has exactly two dots, so the text between the first and the last one is the
  // claims.
  auto dot1 = token.find('.');
  auto dot2 = token.rfind('.');
  std::string err;
  EXPECT_EQ(jwt::base64url_decode(token.substr(0, dot1), err), kHs256);
  EXPECT_EQ(jwt::base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1), err), R"({"exp":1700028800,"user":"a\"b"})");
  // The signature is recomputed with this file's own HMAC over header.claims and compared in its
  // encoded form.
  EXPECT_EQ(token.substr(dot2 + 1), jwt::base64url_encode(hmac(kKey, token.substr(0, dot2))));
  EXPECT_EQ(token.find('='), std::string::npos);
}

// Several cases carry two faults, so the expected text pins which check comes first. A bad
// signature wins over an expired exp, and an expired exp wins over an audience.
TEST(JwtVerify, RefusalsInCheckOrder) {
  // sig is reused below on a payload whose exp differs by one second, so a signature that is well
  // formed but belongs to another token is refused.
  const std::string good = make(kHs256, claims_at(kNow + 100), kKey);
  const std::string sig = good.substr(good.rfind('.') + 1);
  struct Case {
    std::string name, token, text;
  };
  // Fewer than two dots, or a blank token, gives InvalidToken. With more dots the token splits at
  // its last two, so "a.b.c.d" leaves "a.b" as the header and the '.' at offset 1 is refused. "61
  // seconds past" is refused while 60 is accepted in the next test.
  const std::vector<Case> cases = {
      {"no dot", "abc", "InvalidToken"},
      {"one dot", "abc.def", "InvalidToken"},
      {"blank", " ", "InvalidToken"},
      {"extra dot stays in the header", "a.b.c.d", "Base64 error: Invalid byte 46, offset 1."},
      {"header not json", make("nope", claims_at(kNow), kKey), "JSON error: expected ident at line 1 column 2"},
      {"header without alg", make(R"({"typ":"JWT"})", claims_at(kNow), kKey),
       "JSON error: missing field `alg` at line 1 column 13"},
      {"unknown algorithm", make(R"({"alg":"HS999"})", claims_at(kNow), kKey),
       "JSON error: unknown variant `HS999`, expected one of `HS256`, `HS384`, `HS512`, `ES256`, `ES384`, `RS256`, "
       "`RS384`, `RS512`, `PS256`, `PS384`, `PS512`, `EdDSA` at line 1 column 14"},
      {"duplicate alg", make(R"({"alg":"HS256","alg":"HS256"})", claims_at(kNow), kKey),
       "JSON error: duplicate field `alg` at line 1 column 20"},
      {"HS384 with the right key", make(R"({"typ":"JWT","alg":"HS384"})", claims_at(kNow + 100), kKey),
       "InvalidAlgorithm"},
      {"HS512", make(R"({"alg":"HS512"})", claims_at(kNow + 100), kKey), "InvalidAlgorithm"},
      {"other key", make(kHs256, claims_at(kNow + 100), "other"), "InvalidSignature"},
      {"empty key against a real one", make(kHs256, claims_at(kNow + 100), ""), "InvalidSignature"},
      {"signature cut short", good.substr(0, good.size() - 1), "InvalidSignature"},
      {"signature of another token", make(kHs256, claims_at(kNow + 101), kKey).substr(0, good.rfind('.')) + "." + sig,
       "InvalidSignature"},
      {"expired and badly signed: the signature decides", make(kHs256, claims_at(kNow - 1000), "x"),
       "InvalidSignature"},
      {"claims without user", make(kHs256, R"({"exp":1})", kKey),
       "JSON error: missing field `user` at line 1 column 9"},
      {"exp as text", make(kHs256, R"({"exp":"1","user":"u"})", kKey),
       "JSON error: invalid type: string \"1\", expected u64 at line 1 column 10"},
      {"negative exp", make(kHs256, R"({"exp":-1,"user":"u"})", kKey),
       "JSON error: invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {"user as number", make(kHs256, R"({"exp":1,"user":5})", kKey),
       "JSON error: invalid type: integer `5`, expected a string at line 1 column 17"},
      {"claims twice", make(kHs256, R"({"exp":1,"exp":2,"user":"u"})", kKey),
       "JSON error: duplicate field `exp` at line 1 column 14"},
      {"61 seconds past", make(kHs256, claims_at(kNow - 61), kKey), "ExpiredSignature"},
      {"audience text", make(kHs256, claims_at(kNow + 100, R"(,"aud":"x")"), kKey), "InvalidAudience"},
      {"audience list", make(kHs256, claims_at(kNow + 100, R"(,"aud":["a","b"])"), kKey), "InvalidAudience"},
      {"expired with audience: expiry first", make(kHs256, claims_at(kNow - 100, R"(,"aud":"x")"), kKey),
       "ExpiredSignature"},
  };
  // verify returns a variant holding either Claims or the refusal text. The ASSERT stops the test
  // before std::get could throw on a token that was unexpectedly accepted.
  for (const auto& c : cases) {
    auto r = jwt::verify(c.token, kKey, kNow);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.name;
    EXPECT_EQ(std::get<std::string>(r), c.text) << c.name;
  }
}

// Expiry allows 60 seconds of leeway. nbf and unknown claims are not checked, claims may come as
// an [exp, user] array, and only a text or list aud is refused.
TEST(JwtVerify, AcceptsWithinTheLeeway) {
  struct Case {
    std::string name, claims;
  };
  const std::vector<Case> cases = {
      {"valid for long", claims_at(kNow + 28800)},
      {"30 seconds past", claims_at(kNow - 30)},
      {"60 seconds past", claims_at(kNow - 60)},
      {"nbf in the future is ignored", claims_at(kNow + 100, ",\"nbf\":" + std::to_string(kNow + 5000))},
      {"unknown claims are ignored", claims_at(kNow + 100, R"(,"iss":"x","deep":[[{"a":null}]])")},
      {"array form", "[" + std::to_string(kNow) + ",\"acc-1\"]"},
      {"aud of another kind is no audience", claims_at(kNow, R"(,"aud":5)")},
  };
  for (const auto& c : cases) {
    auto r = jwt::verify(make(kHs256, c.claims, kKey), kKey, kNow);
    // The streamed std::get runs only when the assertion fails, and the variant then holds the
    // refusal text.
    ASSERT_TRUE(std::holds_alternative<Claims>(r)) << c.name << ": " << std::get<std::string>(r);
    EXPECT_EQ(std::get<Claims>(r).user, "acc-1") << c.name;
  }
  // Our own tokens verify under our own key.
  auto own = jwt::verify(jwt::sign(Claims{kNow + 28800, "id"}, kKey), kKey, kNow);
  // A token from sign verifies under the same key and returns its exp unchanged.
  ASSERT_TRUE(std::holds_alternative<Claims>(own));
  EXPECT_EQ(std::get<Claims>(own).exp, kNow + 28800);
}

TEST(TokenRecords, BodyReadersTexts) {
  struct Case {
    std::string body, text;
  };
  const std::vector<Case> jwt_cases = {
      {R"({"token":"a"})", "missing field `refresh_token` at line 1 column 13"},
      {R"({})", "missing field `token` at line 1 column 2"},
      {R"({"token":"a","token":"b","refresh_token":"c"})", "duplicate field `token` at line 1 column 20"},
      {R"({"token":null,"refresh_token":"c"})", "invalid type: null, expected a string at line 1 column 13"},
      {R"(["a"])", "invalid length 1, expected struct JsonJwtToken with 2 elements at line 1 column 5"},
      {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {R"(["a","b",])", "trailing comma at line 1 column 10"},
      {R"("x")", "invalid type: string \"x\", expected struct JsonJwtToken at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct JsonJwtToken at line 1 column 4"},
      {R"({"token":"a","refresh_token":"b"} x)", "trailing characters at line 1 column 35"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n\"token\": 1", "invalid type: integer `1`, expected a string at line 2 column 10"},
  };
  for (const auto& c : jwt_cases) {
    JsonJwtToken t;
    // An empty optional means the body was read into t.
    auto err = read_jwt_token(c.body, t);
    ASSERT_TRUE(err.has_value()) << c.body;
    EXPECT_EQ(*err, c.text) << c.body;
  }
  JsonJwtToken t;
  // Unknown fields, even nested ones, are skipped, and the fields may come in any order.
  EXPECT_FALSE(read_jwt_token(R"({"x":{"y":[1,2,{"z":null}]},"refresh_token":"r","token":"t"})", t));
  EXPECT_EQ(t.token, "t");
  EXPECT_EQ(t.refresh_token, "r");

  // JsonOAuthParams also reads from an array, which must have four elements.
  const std::vector<Case> oauth_cases = {
      {R"({"code":null,"code":"x"})", "duplicate field `code` at line 1 column 19"},
      {R"([null,null,null])", "invalid length 3, expected struct JsonOAuthParams with 4 elements at line 1 column 16"},
      {R"({"username":5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"(true)", "invalid type: boolean `true`, expected struct JsonOAuthParams at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
  };
  for (const auto& c : oauth_cases) {
    JsonOAuthParams p;
    auto err = read_oauth_params(c.body, p);
    ASSERT_TRUE(err.has_value()) << c.body;
    EXPECT_EQ(*err, c.text) << c.body;
  }
  JsonOAuthParams p;
  // In the array form null leaves code and username empty, while an empty string still sets
  // password.
  ASSERT_FALSE(read_oauth_params(R"([null,"id","",null])", p));
  EXPECT_FALSE(p.code);
  EXPECT_EQ(p.client_id, "id");
  EXPECT_EQ(p.password, "");
  EXPECT_FALSE(p.username);
}

TEST(TokenRecords, WritersEscape) {
  EXPECT_EQ(write_oauth_error("invalid_grant", "Unknown refresh token"),
            R"({"error":"invalid_grant","error_description":"Unknown refresh token"})");
  EXPECT_EQ(write_oauth_error("", ""), R"({"error":"","error_description":""})");
  EXPECT_EQ(write_oauth_error("e", "a\"b\\c\x01"), R"({"error":"e","error_description":"a\"b\\c\u0001"})");
  // Fields come out in a fixed order: token before refresh_token, error before error_description.
  EXPECT_EQ(write_jwt_token({"t", "r"}), R"({"token":"t","refresh_token":"r"})");
}

}  // namespace
}  // namespace tarvex::v1::tokens
