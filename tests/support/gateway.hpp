#pragma once
// The real binary between two fake back ends: what most server tests start.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_backend.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace tarvex::testing {

// The gateway binary, once it listens; throws, with its output, when it does not start.
// `processors` above 0 limits its processors, and so its workers.
std::unique_ptr<Process> start_gateway(const std::map<std::string, std::string>& env,
                                       const std::vector<std::string>& args = {"--trace"}, int processors = 0);
// The same on a free port, which it sets in `port`. A port free a moment ago may have been
// taken since by a process of a test running beside this one: then another is tried.
std::unique_ptr<Process> start_gateway_on_free_port(std::map<std::string, std::string> env, int& port,
                                                    const std::vector<std::string>& args = {"--trace"},
                                                    int processors = 0);

struct Gateway {
  FakeBackend store;
  FakeBackend user;
  int port = 0;
  std::unique_ptr<Process> process;

  // Starts the gateway with the trace flag (unless args say otherwise) and waits until it listens.
  // It runs one worker per processor: `processors` above 0 limits them.
  explicit Gateway(std::map<std::string, std::string> env = {}, std::vector<std::string> args = {"--trace"},
                   int processors = 0);

  HttpResponse get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return http_request(port, "GET", target, headers);
  }
  HttpResponse request(const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = "") {
    return http_request(port, method, target, headers, body);
  }
  // The User calls since the last clear, without the start-up Noop.
  std::vector<RecordedCall> user_calls() const;
};

}  // namespace tarvex::testing
