#pragma once
// The real binaries together: the stand-in back end on two free ports, and the gateway in
// front of it; plus a blocking gRPC client for calling the stand-in directly.
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/gateway.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace tarvex::testing {

inline constexpr const char* kJwtSecret = "e2e-secret-of-this-run";

inline constexpr const char* kUserPath = "/tarvex.user.v1.User/";
inline constexpr const char* kStorePath = "/tarvex.store.v1.Store/";

struct Standin {
  int user_port = 0;
  int store_port = 0;
  std::string demo_user = "tour-user";
  std::string demo_password;  // made up per run and handed over, unless the stand-in is to make one up
  std::unique_ptr<Process> process;

  explicit Standin(const std::vector<std::string>& extra_args = {}, bool give_password = true);
  // The stdout line that contains `text`, or empty.
  std::string line(const std::string& text) const;
};

struct Stack {
  Standin standin;
  int port = 0;
  std::unique_ptr<Process> gateway;

  explicit Stack(const std::vector<std::string>& standin_args = {});
  // One more gateway in front of the same stand-in, on a free port, which it sets in `on_port`.
  std::unique_ptr<Process> start_gateway(int& on_port) const;

  HttpResponse request(const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = "") {
    return http_request(port, method, target, headers, body);
  }
};

// The first text member `key` of a JSON body (enough for the answers read here).
std::string text_of(const std::string& body, const std::string& key);
// Signs in with a user name and password at `port`.
HttpResponse sign_in(int port, const std::string& user, const std::string& password);
// The file `id` in the pieces the stand-in streams it in, read from the stand-in directly.
std::vector<std::string> standin_file(int user_port, const std::string& id);
// A metrics session on `target` at `port`: the upgrade, the token, two live items, a clean close.
void expect_metrics_session(int port, const std::string& target, const std::string& token);

// One unary call on raw bytes; `reply` is filled when the call succeeds.
grpc::Status call(int port, const std::string& path, const google::protobuf::Message& request,
                  google::protobuf::Message* reply);

// A server-streaming call that takes up to `max` messages, then cancels.
struct StreamResult {
  std::vector<std::string> messages;
  grpc::Status status;
  std::chrono::milliseconds took{0};  // from the call to its end
};
StreamResult stream(int port, const std::string& path, const google::protobuf::Message& request, size_t max,
                    std::chrono::milliseconds timeout = scaled(std::chrono::seconds(10)));

}  // namespace tarvex::testing
