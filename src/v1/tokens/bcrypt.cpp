#include "v1/tokens/bcrypt.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <thread>

namespace tarvex::v1::tokens::bcrypt {
namespace {

constexpr std::size_t kKeyBytes = 72;

bool bcrypt_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
}

// crypt also takes DES and other schemes; only the bcrypt shape is a stored password here.
std::string shape_fault(std::string_view h) {
  if (h.empty()) return "invalid bcrypt hash: empty";
  if (h.size() != 60) return "invalid bcrypt hash: wrong length";
  if (!(h.starts_with("$2a$") || h.starts_with("$2b$") || h.starts_with("$2y$")))
    return "invalid bcrypt hash: unknown prefix";
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9' || h[6] != '$') return "invalid bcrypt hash: invalid cost";
  int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return "invalid bcrypt hash: invalid cost";
  if (!std::all_of(h.begin() + 7, h.end(), bcrypt_char)) return "invalid bcrypt hash: invalid encoding";
  return {};
}

// Never destroyed: workers may still hand it work while the process exits.
boost::asio::thread_pool& pool() {
  static auto* p = new boost::asio::thread_pool(std::max(2u, std::thread::hardware_concurrency() / 2));
  return *p;
}

}  // namespace

Verdict verify(std::string_view password, std::string_view hash) {
  Verdict v;
  v.fault = shape_fault(hash);
  if (!v.fault.empty()) return v;
  // bcrypt reads 72 bytes at most, so a longer password is that password: the library
  // refuses one of 512 bytes or more outright, as if the hash were at fault.
  const std::string_view key = password.substr(0, kKeyBytes);
  // The library reads the phrase as a C string, so a NUL would hide the bytes after it:
  // no hash it can check was made from such a password.
  if (key.find('\0') != std::string_view::npos) {
    v.usable = true;
    return v;
  }
  std::string phrase(key);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string setting(hash);
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (!out || out[0] == '*') {
    v.fault = "invalid bcrypt hash: salt or hash not accepted";
  } else {
    v.usable = true;
    v.match = std::strlen(out) == hash.size() && CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  }
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(phrase.data(), phrase.size());
  return v;
}

boost::asio::awaitable<Verdict> verify_off_loop(std::string password, std::string hash) {
  namespace asio = boost::asio;
  // The completion handler travels with the work and comes back inside the result post,
  // so it is only ever touched, and finally destroyed, on the caller's own thread.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Verdict)>(
      [](auto handler, std::string password, std::string hash) {
        asio::post(
            pool(), [handler = std::move(handler), password = std::move(password), hash = std::move(hash)]() mutable {
              Verdict v = verify(password, hash);
              OPENSSL_cleanse(password.data(), password.size());
              auto ex = asio::get_associated_executor(handler);
              asio::post(
                  ex, [handler = std::move(handler), v = std::move(v)]() mutable { std::move(handler)(std::move(v)); });
            });
      },
      asio::use_awaitable, std::move(password), std::move(hash));
}

}  // namespace tarvex::v1::tokens::bcrypt
