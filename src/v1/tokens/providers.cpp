// The GitHub and GitLab flows: settings, then the sign-in client. They differ only in
// their settings, constants and endpoints.
#include "log/log.hpp"
#include "v1/tokens/tokens.hpp"

// GCC 12 takes the coroutine frame's aligned allocation and its sized delete for a
// mismatched pair once it inlines both; they are Asio's own matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvex::v1::tokens {
namespace {

// Every sign-in's client gets these limits: 5 s to connect and 30 s for a request.
constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr auto kRequestLimit = std::chrono::seconds(30);

// Where the providers are, unless settings say otherwise (tests point them at a fake).
constexpr std::string_view kGithubOauthDefault = "https://github.com/login/oauth";
constexpr std::string_view kGithubApiDefault = "https://api.github.com";
constexpr std::string_view kGitlabBaseDefault = "https://gitlab.com";

// The environment variable's text when env_var finds it, else the fallback; env_var's reason for
// finding none is dropped.
std::string setting_or(const char* name, std::string_view fallback) {
  std::string ignored;
  auto v = env_var(name, ignored);
  return v ? *v : std::string(fallback);
}

using Config = std::variant<oauth::ProviderConfig, std::string>;

// The base URLs are read on every call, so a changed variable applies to the next sign-in;
// oauth::github_config turns them into endpoints or an error text.
Config github_config(std::string client_id, std::string secret, std::string redirect) {
  return oauth::github_config(setting_or("GITHUB_OAUTH_URL", kGithubOauthDefault),
                              setting_or("GITHUB_API_URL", kGithubApiDefault), std::move(client_id), std::move(secret),
                              std::move(redirect));
}

Config gitlab_config(std::string client_id, std::string secret, std::string redirect) {
  return oauth::gitlab_config(setting_or("GITLAB_BASE_URL", kGitlabBaseDefault), std::move(client_id),
                              std::move(secret), std::move(redirect));
}

// Everything run needs to tell one provider from the other, so both flows share run.
struct Provider {
  std::string_view name;    // as log lines and linked accounts name it
  std::string_view target;  // of the flow's log lines
  const char* client_id_var;
  const char* client_secret_var;
  const char* redirect_url_var;
  Config (*config)(std::string client_id, std::string secret, std::string redirect);
};

constexpr Provider kGithub{idps::kGithub,          target::kGithub,       "GITHUB_CLIENT_ID",
                           "GITHUB_CLIENT_SECRET", "GITHUB_REDIRECT_URL", github_config};
constexpr Provider kGitlab{idps::kGitlab,          target::kGitlab,       "GITLAB_CLIENT_ID",
                           "GITLAB_CLIENT_SECRET", "GITLAB_REDIRECT_URL", gitlab_config};

// Like env_var, but also logs an error naming the provider and the variable; `error` keeps
// env_var's reason, which run returns as the flow's failure.
std::optional<std::string> required_setting(const Provider& p, const char* name, std::string& error) {
  auto v = env_var(name, error);
  if (!v)
    log::error(p.target,
               "Client is attempting a " + std::string(p.name) + " IdP login, but " + name + " is not configured");
  return v;
}

// A redirect URL in the http or https scheme must be a URL; anything else is taken as it is.
std::optional<std::string> redirect_url_fault(std::string_view value) {
  // Leading bytes up to 0x20 are skipped, and tab, newline and CR inside are dropped, while
  // letters are lowercased up to the first ':'. Example: " HT\tTPS:x" gives "https" and goes on to
  // url::parse; "mailto:x", or a value without ':', returns nullopt unparsed.
  size_t i = 0;
  while (i < value.size() && static_cast<unsigned char>(value[i]) <= 0x20) ++i;
  std::string scheme;
  for (; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') break;
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  if (i == value.size() || (scheme != "http" && scheme != "https")) return std::nullopt;
  auto parsed = url::parse(value);
  // url::parse's message becomes the fault, which run returns as the flow's failure text.
  if (!parsed) return std::string(url::message(parsed.error()));
  return std::nullopt;
}

// Settings are checked before the HTTPS client is made, and the client before the provider config.
// A missing setting therefore fails without touching TLS, and every set-up failure comes back as a
// string.
asio::awaitable<FlowResult> run(const Provider& p, const std::string& code) {
  log::entry(p.target, "create_token_for_authorization_code_grant");
  std::string error;
  // A missing client id becomes empty instead of failing; the route below only picks this flow
  // after the variable matched the request's client_id.
  std::string client_id = env_var(p.client_id_var, error).value_or("");
  auto secret = required_setting(p, p.client_secret_var, error);
  if (!secret) co_return error;
  auto redirect = required_setting(p, p.redirect_url_var, error);
  if (!redirect) co_return error;
  if (auto fault = redirect_url_fault(*redirect)) co_return *fault;

  // A fresh client per sign-in, so connections kept by one sign-in are never reused by another.
  auto client = oauth::HttpsClient::make(kConnectLimit, kRequestLimit, error);
  if (!client) co_return error;
  Config config = p.config(std::move(client_id), std::move(*secret), std::move(*redirect));
  if (auto* e = std::get_if<std::string>(&config)) co_return *e;
  // Whatever kind sign_in reports, failed exchange or lookup included, is returned as the flow's
  // outcome, not as a string.
  co_return co_await oauth::sign_in(*client, std::get<oauth::ProviderConfig>(config), code);
}

}  // namespace

// Stops at the first provider whose client id is set, since prepare builds the one context both
// providers share.
void prepare_providers() {
  std::string ignored;
  for (const Provider* p : {&kGithub, &kGitlab})
    if (env_var(p->client_id_var, ignored)) return oauth::HttpsClient::prepare();
}

namespace github {
asio::awaitable<FlowResult> create_token_for_authorization_code_grant(const std::string& code) {
  co_return co_await run(kGithub, code);
}
}  // namespace github

namespace gitlab {
asio::awaitable<FlowResult> create_token_for_authorization_code_grant(const std::string& code) {
  co_return co_await run(kGitlab, code);
}
}  // namespace gitlab

// The request's client_id is compared with each provider's client id variable, GitHub first, so
// GitHub wins when both hold the same id. An unset variable gives nullopt, which never equals the
// request's id.
asio::awaitable<Response> create_token_for_authorization_code_grant(const AppState& state, const std::string& code,
                                                                    const std::string& client_id) {
  log::entry(target::kCodeGrant, "create_token_for_authorization_code_grant");
  std::string ignored;
  FlowResult outcome;
  std::string_view idp;
  if (env_var(kGithub.client_id_var, ignored) == client_id) {
    idp = idps::kGithub;
    outcome = co_await github::create_token_for_authorization_code_grant(code);
  } else if (env_var(kGitlab.client_id_var, ignored) == client_id) {
    idp = idps::kGitlab;
    outcome = co_await gitlab::create_token_for_authorization_code_grant(code);
  } else {
    Response r(400);
    r.body = "Unsupported IdP";
    co_return r;
  }
  // A set-up failure (missing setting, bad redirect URL, no TLS context, bad endpoint base)
  // answers 500 with its text. A sign-in that ran goes on whatever its kind.
  if (auto* e = std::get_if<std::string>(&outcome)) {
    Response r(500);
    r.body = std::move(*e);
    co_return r;
  }
  co_return co_await after_successful_authorization_code_grant(std::get<oauth::IdpSignInResult>(std::move(outcome)),
                                                               state, idp);
}

}  // namespace tarvex::v1::tokens
