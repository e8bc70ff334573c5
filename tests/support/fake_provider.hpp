#pragma once
// A scriptable HTTPS server standing in for GitHub and GitLab: a certificate authority
// made at run time (the gateway trusts it through SSL_CERT_FILE), a server certificate for
// 127.0.0.1 and localhost, and answers per path. Every request is recorded.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvex::testing {

struct ProviderRequest {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  size_t connection = 0;  // the TLS connection it came on, counted from 1 in accept order

  std::string path() const { return target.substr(0, target.find('?')); }
  // The body read as application/x-www-form-urlencoded.
  std::map<std::string, std::string> form() const;
};

struct ProviderReply {
  unsigned status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering
  bool hang = false;                   // never answer
  bool close = false;                  // close the connection after this answer, saying so
  bool drop = false;                   // close it after this answer without saying so

  static ProviderReply json(std::string body, unsigned status = 200) { return ProviderReply{status, std::move(body)}; }
  ProviderReply closing() const {
    ProviderReply r = *this;
    r.close = true;
    return r;
  }
  ProviderReply dropping() const {
    ProviderReply r = *this;
    r.drop = true;
    return r;
  }
};

// The certificate authority of the test run, made once; SSL_CERT_FILE points at its file.
const std::string& test_ca_file();
// A server certificate signed by that authority for `names` (its subject alternative
// names), and its key: both PEM.
std::pair<std::string, std::string> test_server_certificate(const std::string& names);

class FakeProvider {
 public:
  // `names`: the subject alternative names of the server's certificate.
  explicit FakeProvider(const std::string& names = "IP:127.0.0.1,DNS:localhost");
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // The answer for requests to `path` (without query); paths without one answer 404.
  void on(const std::string& path, ProviderReply r);
  std::vector<ProviderRequest> requests() const;
  // How many requests the client gave up on (closed its connection) while held unanswered.
  size_t abandoned() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A listening socket whose accept queue is full: connecting to it never completes.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
};

}  // namespace tarvex::testing
