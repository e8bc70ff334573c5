/*
 * Signs a user in through an OAuth provider over HTTPS. config and the GitHub and GitLab builders
 * turn base addresses into https endpoints. sign_in posts the authorization code to the token
 * endpoint, then uses the returned access token to fetch the user and, when no address came and an
 * emails endpoint exists, the address list. HttpsClient carries the requests: it shares one
 * verifying TLS context for the process, keeps at most one connection and reuses it for the same
 * host and port, and resends once on a fresh connection when a kept one fails before any answer.
 */
#include "v1/tokens/oauth_client.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "json/fields.hpp"

namespace tarvex::v1::tokens::oauth {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Provider answers are small JSON documents; anything larger is not one.
constexpr std::uint64_t kMaxAnswerBytes = 1 << 20;

// base + path, with the base's trailing slashes dropped so "https://host/" works too.
std::variant<url::Url, std::string> endpoint(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // The path is appended as text, so a path that holds a query, as the emails one does, is parsed
  // along with it.
  auto parsed = url::parse(std::string(base) + std::string(path));
  if (!parsed) return std::string(url::message(parsed.error()));
  // The client secret travels to these addresses: never in the clear.
  if (parsed->scheme() != "https") return std::string("identity provider endpoints must use https");
  return std::move(parsed.value());
}

// Both endpoints must parse and use https, and the first error found is returned, the token
// endpoint's before the user endpoint's. The emails endpoint starts unset.
std::variant<ProviderConfig, std::string> config(std::string_view token_base, std::string_view token_path,
                                                 std::string_view user_base, std::string_view user_path,
                                                 std::string client_id, std::string client_secret,
                                                 std::string redirect_uri) {
  auto token = endpoint(token_base, token_path);
  if (auto* e = std::get_if<std::string>(&token)) return *e;
  auto user = endpoint(user_base, user_path);
  if (auto* e = std::get_if<std::string>(&user)) return *e;
  return ProviderConfig{std::move(std::get<url::Url>(token)), std::move(std::get<url::Url>(user)), std::nullopt,
                        std::move(client_id), std::move(client_secret), std::move(redirect_uri)};
}

// Only 2xx counts, so a redirect is a failure.
bool success(unsigned status) { return status >= 200 && status < 300; }

using json::FieldKind;
using json::FieldSpec;
using json::FieldValue;
using json::read_document;

constexpr FieldSpec kTokenAnswer[] = {{"access_token", FieldKind::String}};
constexpr FieldSpec kUserAnswer[] = {
    {"id", FieldKind::Id},
    {"name", FieldKind::OptionalString},
    {"email", FieldKind::OptionalString},
};

constexpr FieldSpec kEmailAnswer[] = {
    {"email", FieldKind::String},
    {"primary", FieldKind::Bool},
    {"verified", FieldKind::Bool},
};

// The primary address, only when the provider has verified it: the account is chosen by
// this address, and anyone can add one they do not own to a provider's account. false when
// the list could not be read.
bool primary_verified_address(std::string_view body, std::optional<std::string>& email) {
  // An entry sets `email` only while it is still unset, so the first qualifying entry wins and
  // later ones never replace it.
  auto read_email = [&](json::Tokenizer& t) {
    FieldValue v[3];
    if (!json::read_record(t, {"Email", kEmailAnswer, false}, v)) return false;
    if (v[1].number && v[2].number && !email) email = std::move(v[0].text);
    return true;
  };
  // read_document_list reports a failure, hence the negation. A list that reads but holds no
  // qualifying entry still returns true, with `email` left unset.
  return !json::read_document_list(body, read_email);
}

}  // namespace

namespace {

struct SharedTls {
  std::shared_ptr<ssl::context> context;
  std::string error;  // why there is none
};

// Built once on first use, and the language guarantees a single initialisation across threads. A
// failure is stored as well, so every later make reports the same error without retrying.
const SharedTls& shared_tls() {
  static const SharedTls made = [] {
    SharedTls t;
    try {
      // ssl::context throws when OpenSSL cannot make one, and the exception's text becomes the
      // stored error.
      t.context = std::make_shared<ssl::context>(ssl::context::tls_client);
    } catch (const std::exception& e) {
      t.error = e.what();
      return t;
    }
    beast::error_code ec;
    // Honours SSL_CERT_FILE and SSL_CERT_DIR, like every other OpenSSL client.
    t.context->set_default_verify_paths(ec);
    // Peer verification is switched on only after the default paths loaded. Either failure drops
    // the context, so no client is built on a context that does not verify.
    if (!ec) t.context->set_verify_mode(ssl::verify_peer, ec);
    if (ec) {
      t.context.reset();
      t.error = ec.message();
    }
    return t;
  }();
  return made;
}

}  // namespace

// One TLS stream with its read buffer, plus the host and port it was opened for, which send
// compares to decide on reuse. The buffer lives as long as the connection, so bytes read past one
// answer stay for the next.
struct HttpsClient::Connection {
  Connection(const asio::any_io_executor& ex, ssl::context& tls, std::string host, unsigned short port)
      : stream(ex, tls), host(std::move(host)), port(port) {}
  beast::ssl_stream<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  std::string host;
  unsigned short port;
};

// Builds the shared TLS context before the first make, so its cost is paid there and any error is
// already stored.
void HttpsClient::prepare() { shared_tls(); }

// Fails only when the shared context could not be made; the limits are stored as given and applied
// on each send.
std::optional<HttpsClient> HttpsClient::make(std::chrono::milliseconds connect_limit,
                                             std::chrono::milliseconds request_limit, std::string& error) {
  const SharedTls& tls = shared_tls();
  if (!tls.context) {
    error = tls.error;
    return std::nullopt;
  }
  HttpsClient c;
  c.tls_ = tls.context;
  c.connect_limit_ = connect_limit;
  c.request_limit_ = request_limit;
  return c;
}

HttpsClient::HttpsClient(HttpsClient&&) noexcept = default;
HttpsClient& HttpsClient::operator=(HttpsClient&&) noexcept = default;
HttpsClient::~HttpsClient() = default;

// Resolving races the connect deadline, connecting runs under that same deadline, and the socket
// then moves to the overall deadline for the handshake. Only on success does the new connection
// become kept_; on any failure it is discarded.
asio::awaitable<bool> HttpsClient::open(const std::string& host, unsigned short port, bool sni,
                                        std::chrono::steady_clock::time_point connect_deadline,
                                        std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, connect_deadline);
  auto resolved = co_await (resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 means the timer finished first, and the || operator has then cancelled the resolve.
  if (resolved.index() != 0) co_return false;
  auto [rec, endpoints] = std::get<0>(std::move(resolved));
  if (rec) co_return false;

  auto c = std::make_unique<Connection>(ex, *tls_, host, port);
  auto& socket = beast::get_lowest_layer(c->stream);
  socket.expires_at(connect_deadline);
  auto [cec, ep] = co_await socket.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return false;
  socket.expires_at(deadline);

  // SNI is sent only for domain names, and the certificate is checked against `host`, which for
  // IPv6 already has its brackets stripped.
  if (sni && !SSL_set_tlsext_host_name(c->stream.native_handle(), host.c_str())) co_return false;
  beast::error_code ec;
  c->stream.set_verify_mode(ssl::verify_peer, ec);
  if (!ec) c->stream.set_verify_callback(ssl::host_name_verification(host), ec);
  if (ec) co_return false;
  auto [hec] = co_await c->stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return false;
  kept_ = std::move(c);
  co_return true;
}

// Both deadlines are fixed at the start: the whole request, connection included, must end by start
// + request_limit_, and connecting by the earlier of that and start + connect_limit_. Example:
// limits of 2 s and 10 s put the connect deadline at 2 s and the overall one at 10 s; limits of 5
// s and 3 s put both at 3 s.
asio::awaitable<std::optional<HttpsResponse>> HttpsClient::send(bhttp::verb method, const url::Url& target,
                                                                std::string_view bearer, std::string form_body) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + request_limit_;
  const auto connect_deadline = std::min(start + connect_limit_, deadline);

  auto port = target.port_or_default();
  // Without a usable port or a host, nothing is sent.
  if (!port || target.host_kind() == url::HostKind::None || target.host_kind() == url::HostKind::Empty)
    co_return std::nullopt;
  std::string host = target.host();
  // An IPv6 host comes as "[::1]"; the brackets are removed for resolving and certificate checks
  // but stay in the Host header.
  if (target.host_kind() == url::HostKind::Ipv6) host = host.substr(1, host.size() - 2);

  bhttp::request<bhttp::string_body> req{method, target.request_target(), 11};
  std::string host_header = target.host();
  // The Host header carries a port only when the URL names one explicitly.
  if (target.port()) host_header += ":" + std::to_string(*target.port());
  req.set(bhttp::field::host, host_header);
  req.set(bhttp::field::user_agent, "tarvex-rest-server-new/" TARVEX_VERSION);
  req.set(bhttp::field::accept, "application/json");
  if (!bearer.empty()) req.set(bhttp::field::authorization, "Bearer " + std::string(bearer));
  // Only POST gets a body and a Content-Type, so form_body is dropped for any other method.
  if (method == bhttp::verb::post) {
    req.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
    req.body() = std::move(form_body);
    req.prepare_payload();
  }

  // A kept connection is reused only for the same host and port; otherwise it is closed before a
  // new one opens.
  bool reused = kept_ && kept_->host == host && kept_->port == *port;
  if (!reused) kept_.reset();
  for (;;) {
    if (!kept_ && !co_await open(host, *port, target.host_kind() == url::HostKind::Domain, connect_deadline, deadline))
      co_return std::nullopt;
    // Each attempt resets the expiry, but to the same time point, so a retry gets only the time
    // that remains.
    beast::get_lowest_layer(kept_->stream).expires_at(deadline);
    bhttp::response_parser<bhttp::string_body> parser;
    // An answer over 1 MiB fails the read, and since part of it has arrived, it is not retried.
    parser.body_limit(kMaxAnswerBytes);
    auto [wec, written] = co_await bhttp::async_write(kept_->stream, req, asio::as_tuple(asio::use_awaitable));
    beast::error_code rec = wec;
    if (!wec) {
      auto [e, read] = co_await bhttp::async_read(kept_->stream, kept_->buffer, parser,
                                                  asio::as_tuple(asio::use_awaitable));
      rec = e;
    }
    if (!rec) {
      auto res = parser.release();
      // A connection the provider will close is dropped now, so the next send opens a fresh one.
      if (!res.keep_alive()) kept_.reset();
      co_return HttpsResponse{res.result_int(), std::move(res.body())};
    }
    // A kept connection may have been closed by the provider since its last answer: the
    // request goes once more, on a new one, when nothing of an answer came.
    const bool again = reused && !parser.got_some();
    kept_.reset();
    if (!again) co_return std::nullopt;
    // The fresh connection is not counted as reused, so a second failure ends the loop: there is
    // at most one retry.
    reused = false;
  }
}

// The token endpoint sits on oauth_base and the user and emails endpoints on api_base.
// gitlab_config sets no emails endpoint, so only these configs fall back to the address list.
std::variant<ProviderConfig, std::string> github_config(std::string_view oauth_base, std::string_view api_base,
                                                        std::string client_id, std::string client_secret,
                                                        std::string redirect_uri) {
  auto made = config(oauth_base, "/access_token", api_base, "/user", std::move(client_id), std::move(client_secret),
                     std::move(redirect_uri));
  if (auto* c = std::get_if<ProviderConfig>(&made)) {
    // GitHub lists 30 addresses a page unless asked for more; the primary one may be past them.
    auto emails = endpoint(api_base, "/user/emails?per_page=100");
    // An unusable emails address fails the whole config, even when the other two endpoints are
    // fine.
    if (auto* e = std::get_if<std::string>(&emails)) return *e;
    c->emails_endpoint = std::move(std::get<url::Url>(emails));
  }
  return made;
}

std::variant<ProviderConfig, std::string> gitlab_config(std::string_view base, std::string client_id,
                                                        std::string client_secret, std::string redirect_uri) {
  // Both endpoints share one base.
  return config(base, "/oauth/token", base, "/api/v4/user", std::move(client_id), std::move(client_secret),
                std::move(redirect_uri));
}

// Gives ExchangeFailed when the code cannot be traded for a usable access token, LookupFailed when
// the user or address list cannot be fetched or read, and Completed otherwise. A Completed user
// may still have no email, so the caller has to check.
asio::awaitable<IdpSignInResult> sign_in(HttpsClient& client, const ProviderConfig& provider,
                                         std::string_view code) {
  IdpSignInResult result;
  // The code is a form value like the others: whatever it holds cannot add a parameter.
  std::string form = url::form_urlencoded({{"grant_type", "authorization_code"},
                                           {"code", code},
                                           {"redirect_uri", provider.redirect_uri},
                                           {"client_id", provider.client_id},
                                           {"client_secret", provider.client_secret}});
  // No bearer is sent here; the client credentials travel in the form body.
  auto exchanged = co_await client.send(bhttp::verb::post, provider.token_endpoint, {}, std::move(form));
  FieldValue token[1];
  if (!exchanged || !success(exchanged->status) ||
      read_document(exchanged->body, {"TokenResponse", kTokenAnswer, false}, token)) {
    result.kind = IdpSignInResult::Kind::ExchangeFailed;
    co_return result;
  }
  // The token goes back out in a header line: nothing but visible ASCII may pass.
  const std::string& access_token = *token[0].text;
  // Example: a token holding a space or a newline is refused, and so is an empty one.
  if (access_token.empty() ||
      !std::all_of(access_token.begin(), access_token.end(), [](char c) { return c > 0x20 && c < 0x7f; })) {
    result.kind = IdpSignInResult::Kind::ExchangeFailed;
    co_return result;
  }
  auto looked_up = co_await client.send(bhttp::verb::get, provider.user_endpoint, access_token, {});
  FieldValue user[3];
  if (!looked_up || !success(looked_up->status) || read_document(looked_up->body, {"User", kUserAnswer, false}, user)) {
    result.kind = IdpSignInResult::Kind::LookupFailed;
    co_return result;
  }
  std::optional<std::string> email = std::move(user[2].text);
  // An empty address is none: the list may hold one.
  if (email && email->empty()) email.reset();
  if (!email && provider.emails_endpoint) {
    auto listed = co_await client.send(bhttp::verb::get, *provider.emails_endpoint, access_token, {});
    // A list that reads but holds no primary verified address still completes, with no email.
    if (!listed || !success(listed->status) || !primary_verified_address(listed->body, email)) {
      result.kind = IdpSignInResult::Kind::LookupFailed;
      co_return result;
    }
  }
  result.kind = IdpSignInResult::Kind::Completed;
  // The name may be absent, since kUserAnswer reads it as an optional string.
  result.user = IdpUser{std::move(*user[0].text), std::move(user[1].text), std::move(email)};
  co_return result;
}

}  // namespace tarvex::v1::tokens::oauth
