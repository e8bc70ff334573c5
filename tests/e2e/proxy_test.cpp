// Two gateways in front of one stand-in, behind Debian's nginx with the configuration the
// README gives (read from it): nothing is kept in a gateway, so a token signed by one is taken
// by the other, and WebSocket sessions and streamed downloads pass through the proxy unchanged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "stack.hpp"

namespace tarvex::testing {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

// CI installs nginx; a machine without it fails here rather than skipping the suite.
void require_nginx() {
  if (::access(kNginx, X_OK) != 0)
    throw std::runtime_error(std::string("nginx is not installed (no ") + kNginx + "): scripts/install-deps installs it");
}

// The README's nginx configuration, with `servers` as the upstream's servers and listening
// on `port` of loopback.
std::string readme_config(const std::string& servers, int port) {
  std::ifstream in(TARVEX_README);
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string open = "```nginx\n";
  const size_t from = readme.find(open), to = readme.find("```\n", from + open.size());
  if (from == std::string::npos || to == std::string::npos) throw std::runtime_error("no nginx block in the README");
  std::string conf = readme.substr(from + open.size(), to - from - open.size());
  auto replace = [&](const std::string& what, const std::string& with) {
    const size_t at = conf.find(what);
    if (at == std::string::npos) throw std::runtime_error("the README's nginx block has no " + what);
    conf.replace(at, what.size(), with);
  };
  replace("server 127.0.0.1:3006;\n    server 127.0.0.1:3007;", servers);
  replace("listen 80;", "listen 127.0.0.1:" + std::to_string(port) + ";");
  return conf;
}

// nginx as one foreground process on loopback, its config, pid and temporary files in a
// folder of its own.
class Nginx {
 public:
  explicit Nginx(const std::vector<int>& upstreams) {
    char name[] = "/tmp/tarvex-nginx-XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("no folder for nginx");
    dir_ = name;
    port = free_port();
    std::string servers;
    for (int p : upstreams) servers += "server 127.0.0.1:" + std::to_string(p) + "; ";
    std::ofstream(dir_ + "/nginx.conf") << "daemon off;\n"
                                           "master_process off;\n"
                                           "pid " + dir_ + "/nginx.pid;\n"
                                           "error_log stderr notice;\n"
                                           "events { worker_connections 64; }\n"
                                           "http {\n"
                                           "  access_log off;\n"
                                           "  client_body_temp_path " + dir_ + "/body;\n"
                                           "  proxy_temp_path " + dir_ + "/proxy;\n"
                                           "  fastcgi_temp_path " + dir_ + "/fastcgi;\n"
                                           "  uwsgi_temp_path " + dir_ + "/uwsgi;\n"
                                           "  scgi_temp_path " + dir_ + "/scgi;\n"
                                        << readme_config(servers, port) << "}\n";
    process_ = std::make_unique<Process>(kNginx, std::vector<std::string>{"-p", dir_, "-c", dir_ + "/nginx.conf", "-e", "stderr"},
                                         std::map<std::string, std::string>{});
    if (!process_->wait_listening(port)) throw std::runtime_error(process_->not_ready("nginx"));
  }
  ~Nginx() {
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int port = 0;

 private:
  std::string dir_;
  std::unique_ptr<Process> process_;
};

class BehindNginx : public ::testing::Test {
 protected:
  struct Setup {
    Stack stack{{"--file-mib", "4"}};  // the stand-in also stores bench-file
    int second_port = 0;
    std::unique_ptr<Process> second = stack.start_gateway(second_port);
    Nginx nginx{{stack.port, second_port}};
  };
  // Made by the first test; a failure to start (nginx missing included) fails each test.
  void SetUp() override {
    if (setup_) return;
    require_nginx();
    setup_ = new Setup();
  }
  static void TearDownTestSuite() {
    delete setup_;
    setup_ = nullptr;
  }
  static Setup* setup_;

  static HttpResponse via_proxy(const std::string& method, const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers = {},
                                const std::string& body = "") {
    return http_request(setup_->nginx.port, method, target, headers, body);
  }
  static std::string token() {
    HttpResponse r = sign_in(setup_->nginx.port, setup_->stack.standin.demo_user, setup_->stack.standin.demo_password);
    EXPECT_EQ(r.status, 200) << r.body;
    return text_of(r.body, "token");
  }
};
BehindNginx::Setup* BehindNginx::setup_ = nullptr;

TEST_F(BehindNginx, ATokenSignedByOneGatewayIsTakenByTheOther) {
  const std::string t = token();
  ASSERT_FALSE(t.empty());
  // The proxy takes turns; each gateway logs the handler it ran. Both taking the token means
  // the one that did not sign it took it too.
  const std::string ran = "TRACE tarvex_rest_server_new::v1::teams] get_many()";
  auto served = [&](Process& p) { return p.err().find(ran) != std::string::npos; };
  for (int i = 0; i < 10 && !(served(*setup_->stack.gateway) && served(*setup_->second)); ++i) {
    HttpResponse r = via_proxy("GET", "/v1/teams", {{"authorization", "Bearer " + t}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body.starts_with(R"({"teams":[)")) << r.body;
  }
  EXPECT_TRUE(served(*setup_->stack.gateway)) << "the first gateway got no request";
  EXPECT_TRUE(served(*setup_->second)) << "the second gateway got no request";
  EXPECT_EQ(via_proxy("GET", "/v1/teams", {{"authorization", "Bearer " + t + "x"}}).status, 401);
}

TEST_F(BehindNginx, AMetricsStreamUpgradesThroughTheProxy) {
  const std::string t = token();
  HttpResponse team = via_proxy("POST", "/v1/teams", {{"authorization", "Bearer " + t}, {"content-type", "application/json"}},
                                R"({"team":{"name":"behind nginx"}})");
  ASSERT_EQ(team.status, 200) << team.body;
  const std::string id = text_of(team.body, "id");
  expect_metrics_session(setup_->nginx.port, "/v1/teams/" + id + "/metricsStream", t);
  EXPECT_EQ(via_proxy("DELETE", "/v1/teams/" + id, {{"authorization", "Bearer " + t}}).status, 204);
}

TEST_F(BehindNginx, ADownloadStreamsThroughTheProxyByteForByte) {
  std::string content;
  for (auto& piece : standin_file(setup_->stack.standin.user_port, "bench-file")) content += piece;
  ASSERT_EQ(content.size(), 4u << 20);
  HttpResponse r = via_proxy("GET", "/v1/files/bench-file");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=bench.bin");
  EXPECT_EQ(r.body.size(), content.size());
  EXPECT_TRUE(r.body == content) << "the bytes through the proxy differ from the stored file";
}

TEST_F(BehindNginx, ABodyAtTheGatewaysLimitPassesTheProxy) {
  const std::string t = token();
  std::string body = R"({"team":{"name":"largest body"}})";
  body.resize(2097152, ' ');
  HttpResponse team = via_proxy("POST", "/v1/teams", {{"authorization", "Bearer " + t}, {"content-type", "application/json"}},
                                body);
  ASSERT_EQ(team.status, 200) << team.body.substr(0, 300);
  EXPECT_EQ(text_of(team.body, "name"), "largest body");
  EXPECT_EQ(via_proxy("DELETE", "/v1/teams/" + text_of(team.body, "id"), {{"authorization", "Bearer " + t}}).status, 204);
}

}  // namespace
}  // namespace tarvex::testing
