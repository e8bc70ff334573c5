// Back ends addressed by https: the channels verify the back end's certificate against the
// roots of SSL_CERT_FILE (the system's when unset), at start-up and for every call.
#include <gtest/gtest.h>

#include "support/fake_provider.hpp"
#include "support/gateway.hpp"
#include "support/token_checks.hpp"
#include "tarvex/store/v1/store.pb.h"

namespace tarvex::testing {
namespace {

namespace store = tarvex::store::v1;

TEST(BackendTls, CallsGoThroughToATrustedBackEnd) {
  FakeBackend store{FakeBackend::Tls{}};
  FakeBackend user{FakeBackend::Tls{}};
  int port = free_port();
  // The User service by name: the certificate is checked for the host as the URL gives it.
  const std::string user_url = "https://localhost:" + std::to_string(user.port());
  auto gw = start_gateway({{"STORE_URL", store.url()},
                           {"USER_URL", user_url},
                           {"PORT", std::to_string(port)},
                           {"JWT_SECRET", "tls-test-secret"},
                           {"SSL_CERT_FILE", test_ca_file()}});
  EXPECT_NE(gw->err().find("Connected to store service store_url=" + store.url()), std::string::npos) << gw->err();
  EXPECT_NE(gw->err().find("Connected to user service user_url=" + user_url), std::string::npos) << gw->err();

  EXPECT_EQ(http_request(port, "GET", "/v1/health").status, 200);
  EXPECT_EQ(methods(user.calls()), (std::vector<std::string>{"Noop", "Noop"}));

  store::FindAccountsResponse found;
  store::Account* account = found.add_accounts();
  account->set_id("acc-1");
  account->set_email_confirmed(true);
  account->set_hashed_password(bcrypt_hash("pw"));
  store.on("FindAccounts", Reply::message(found));
  auto r = http_request(port, "POST", "/v1/tokenAuth", {{"content-type", "application/json"}},
                        R"({"username":"alice","password":"pw"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.starts_with(R"({"token":")")) << r.body;
  auto calls = store.calls();
  ASSERT_EQ(methods(calls), (std::vector<std::string>{"Noop", "FindAccounts", "CreateTokens", "TrackActiveAccount"}));
  EXPECT_EQ(calls[1].parsed<store::FindAccountsRequest>().filter().username(), "alice");
}

// A certificate the gateway cannot verify fails the start-up check: the channel never
// becomes ready, so the process ends before it listens.
TEST(BackendTls, AnUnverifiedBackEndEndsTheStartUp) {
  FakeBackend plain;
  FakeBackend tls{FakeBackend::Tls{}};
  FakeBackend other_host{FakeBackend::Tls{"DNS:other.example"}};
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string failed;  // the service whose connection fails
  };
  const std::vector<Case> cases = {
      {"the system roots only", {{"STORE_URL", tls.url()}, {"USER_URL", plain.url()}}, "store"},
      // gRPC's own variable is not read: the gateway hands the channels its roots itself.
      {"the authority in gRPC's roots variable",
       {{"STORE_URL", tls.url()}, {"USER_URL", plain.url()}, {"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", test_ca_file()}},
       "store"},
      {"a certificate for another host",
       {{"STORE_URL", other_host.url()}, {"USER_URL", plain.url()}, {"SSL_CERT_FILE", test_ca_file()}},
       "store"},
      {"the User service's certificate for another host",
       {{"STORE_URL", tls.url()}, {"USER_URL", other_host.url()}, {"SSL_CERT_FILE", test_ca_file()}},
       "user"},
  };
  for (auto c : cases) {
    const std::string url = c.env.at(c.failed == "store" ? "STORE_URL" : "USER_URL");
    c.env["PORT"] = std::to_string(free_port());
    Process p(TARVEX_SERVER_BIN, {}, c.env);
    EXPECT_EQ(p.wait_exit(), 1) << c.name;
    const std::string err = p.err();
    const std::string failed_line = "ERROR tarvex_rest_server_new] Failed connecting to " + c.failed + " service";
    const std::string error = "Error: transport error: could not connect to " + url + "\n";
    EXPECT_NE(err.find(failed_line), std::string::npos) << c.name << "\n" << err;
    EXPECT_NE(err.find(error), std::string::npos) << c.name << "\n" << err;
    EXPECT_LT(err.find(failed_line), err.find(error)) << c.name << "\n" << err;
    EXPECT_EQ(err.find("Connected to store service") != std::string::npos, c.failed == "user") << c.name << "\n" << err;
    EXPECT_EQ(err.find("Listening"), std::string::npos) << c.name << "\n" << err;
  }
  // No call got through to a back end it could not verify.
  EXPECT_TRUE(other_host.calls().empty());
}

// The roots are read at start-up whatever the schemes: a file without a certificate in it
// ends the process even when no back end uses TLS.
TEST(BackendTls, ARootsFileWithoutCertificatesEndsTheStartUp) {
  FakeBackend store, user;
  for (const std::string& file : {std::string("/dev/null"), std::string("/nonexistent/roots.pem")}) {
    Process p(TARVEX_SERVER_BIN, {},
              {{"STORE_URL", store.url()},
               {"USER_URL", user.url()},
               {"PORT", std::to_string(free_port())},
               {"SSL_CERT_FILE", file}});
    EXPECT_EQ(p.wait_exit(), 1) << file;
    EXPECT_EQ(p.err(), "Error: no native root CA certificates found in " + file + "\n") << file;
  }
  EXPECT_TRUE(store.calls().empty());
}

}  // namespace
}  // namespace tarvex::testing
