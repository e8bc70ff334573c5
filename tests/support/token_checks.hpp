#pragma once
// Token checks of our own for the token routes' tests: made and read here with OpenSSL
// and libxcrypt directly, so a fault in the gateway's signer cannot hide in both places.
#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "support/gateway.hpp"

namespace tarvex::testing {

inline std::string b64url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

inline std::optional<std::string> unb64url(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '=')
      return std::nullopt;
  }
  while (s.size() % 4) s.push_back('=');
  std::string out(s.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  while (pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

inline std::string hmac256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  static const unsigned char none = 0;
  HMAC(EVP_sha256(), key.empty() ? &none : static_cast<const void*>(key.data()), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// A compact token from raw header and claims JSON.
inline std::string make_token(std::string_view header, std::string_view claims, std::string_view key) {
  std::string signing = b64url(header) + "." + b64url(claims);
  return signing + "." + b64url(hmac256(key, signing));
}

struct DecodedToken {
  std::string header;
  std::string claims;
  bool signed_with_key = false;
};

// The parts of a compact token, and whether its signature is the HMAC under `key`.
inline std::optional<DecodedToken> decode_token(std::string_view token, std::string_view key) {
  auto d1 = token.find('.');
  auto d2 = token.rfind('.');
  if (d1 == std::string_view::npos || d1 == d2) return std::nullopt;
  auto h = unb64url(token.substr(0, d1));
  auto c = unb64url(token.substr(d1 + 1, d2 - d1 - 1));
  if (!h || !c) return std::nullopt;
  return DecodedToken{*h, *c, token.substr(d2 + 1) == b64url(hmac256(key, token.substr(0, d2)))};
}

inline long long unix_now() { return static_cast<long long>(std::time(nullptr)); }

// A bcrypt hash of `password` with the lowest cost, so tests stay quick.
inline std::string bcrypt_hash(const std::string& password, const char* prefix = "$2b$") {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn(prefix, 4, nullptr, 0, salt, sizeof salt)) throw std::runtime_error("crypt_gensalt_rn");
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* out = crypt_rn(password.c_str(), salt, &data, sizeof data);
  if (!out || out[0] == '*') throw std::runtime_error("crypt_rn");
  return out;
}

// What the gateway logged from `mark` (a size of its stderr) on, once every line of the
// requests before this call is in: a GET /v1/info behind them is the fence.
inline std::string log_since(Gateway& gw, size_t mark) {
  gw.get("/v1/info");
  const std::string fence = "TRACE tarvex_rest_server_new::v1::info] get()";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::string err = gw.process->err();
    std::string tail = mark <= err.size() ? err.substr(mark) : std::string();
    auto at = tail.find(fence);
    if (at != std::string::npos) return tail.substr(0, tail.rfind('\n', at) + 1);
    if (std::chrono::steady_clock::now() > deadline) return tail;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline std::vector<std::string> methods(const std::vector<RecordedCall>& calls) {
  std::vector<std::string> out;
  for (auto& c : calls) out.push_back(c.method.substr(c.method.rfind('/') + 1));
  return out;
}

}  // namespace tarvex::testing
