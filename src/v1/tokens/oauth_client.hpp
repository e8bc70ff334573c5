#pragma once
// The OAuth2 sign-in client for GitHub and GitLab: an HTTPS client on the caller's
// executor (system roots, peer and host-name verification), the provider endpoints, and
// the authorization-code exchange followed by the user lookup.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/url.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tarvex::v1::tokens::oauth {

// The provider's user as the sign-in reports it.
struct IdpUser {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> email;
};

// The outcome of a provider sign-in; only a completed one carries a user.
struct IdpSignInResult {
  enum class Kind { Completed, ExchangeFailed, LookupFailed };
  Kind kind = Kind::ExchangeFailed;
  IdpUser user;
};

struct HttpsResponse {
  unsigned status = 0;
  std::string body;
};

// The connections of one sign-in: a request to the host and port of the one before goes
// over its connection while the provider keeps it open. Every client shares one TLS context.
class HttpsClient {
 public:
  // Builds the shared context, with the system's roots, once for the process; later calls,
  // and make(), use it. Loading the roots takes tens of milliseconds: whoever calls first pays.
  static void prepare();

  // nullopt and `error` set when no TLS context with the system's roots could be made.
  static std::optional<HttpsClient> make(std::chrono::milliseconds connect_limit,
                                         std::chrono::milliseconds request_limit, std::string& error);
  HttpsClient(HttpsClient&&) noexcept;
  HttpsClient& operator=(HttpsClient&&) noexcept;
  ~HttpsClient();

  // One request. nullopt when it could not be completed in time or at all (resolution,
  // connection, TLS, a malformed or oversized answer).
  boost::asio::awaitable<std::optional<HttpsResponse>> send(boost::beast::http::verb method, const url::Url& target,
                                                            std::string_view bearer, std::string form_body);

 private:
  struct Connection;
  HttpsClient() = default;
  // Connects, shakes hands and keeps the connection; false when any of that failed.
  boost::asio::awaitable<bool> open(const std::string& host, unsigned short port, bool sni,
                                    std::chrono::steady_clock::time_point connect_deadline,
                                    std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::chrono::milliseconds connect_limit_{};
  std::chrono::milliseconds request_limit_{};
  std::unique_ptr<Connection> kept_;
};

struct ProviderConfig {
  url::Url token_endpoint;
  url::Url user_endpoint;
  // Where the user's addresses are listed, for a user record that shows none (GitHub's
  // shows only the one its user chose to make public).
  std::optional<url::Url> emails_endpoint;
  std::string client_id;
  std::string client_secret;
  std::string redirect_uri;
};

// From the base addresses of the provider's OAuth and API endpoints; the error text when
// they do not give valid https addresses.
std::variant<ProviderConfig, std::string> github_config(std::string_view oauth_base, std::string_view api_base,
                                                        std::string client_id, std::string client_secret,
                                                        std::string redirect_uri);
std::variant<ProviderConfig, std::string> gitlab_config(std::string_view base, std::string client_id,
                                                        std::string client_secret, std::string redirect_uri);

// The code exchange, then the user lookup with the token it gave.
boost::asio::awaitable<IdpSignInResult> sign_in(HttpsClient& client, const ProviderConfig& provider,
                                                std::string_view code);

}  // namespace tarvex::v1::tokens::oauth
