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

class HttpsClient {
 public:
  // nullopt and `error` set when no TLS context with the system's roots can be made.
  static std::optional<HttpsClient> make(std::chrono::milliseconds connect_limit,
                                         std::chrono::milliseconds request_limit, std::string& error);

  // One request on a fresh connection. nullopt when it could not be completed in time or
  // at all (resolution, connection, TLS, a malformed or oversized answer).
  boost::asio::awaitable<std::optional<HttpsResponse>> send(boost::beast::http::verb method, const url::Url& target,
                                                            std::string_view bearer, std::string form_body) const;

 private:
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::chrono::milliseconds connect_limit_{};
  std::chrono::milliseconds request_limit_{};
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
boost::asio::awaitable<IdpSignInResult> sign_in(const HttpsClient& client, const ProviderConfig& provider,
                                                std::string_view code);

}  // namespace tarvex::v1::tokens::oauth
