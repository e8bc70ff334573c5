/*
 * Starts the gateway binary and waits for its "Listening on" line, throwing with its output when
 * it does not appear. The free-port variant picks a port, passes it as PORT, and retries only when
 * the output shows the port was taken, at most three times. `Gateway` points the binary at its two
 * fake back ends and starts it that way.
 */
#include "support/gateway.hpp"

#include <stdexcept>

namespace tarvex::testing {

std::unique_ptr<Process> start_gateway(const std::map<std::string, std::string>& env,
                                       const std::vector<std::string>& args, int processors) {
  auto p = std::make_unique<Process>(TARVEX_SERVER_BIN, args, env, processors);
  if (!p->wait_for("Listening on")) throw std::runtime_error(p->not_ready("gateway"));
  return p;
}

std::unique_ptr<Process> start_gateway_on_free_port(std::map<std::string, std::string> env, int& port,
                                                    const std::vector<std::string>& args, int processors) {
  for (int attempt = 1;; ++attempt) {
    port = free_port();
    env["PORT"] = std::to_string(port);
    auto p = std::make_unique<Process>(TARVEX_SERVER_BIN, args, env, processors);
    if (p->wait_for("Listening on")) return p;
    // After three tries, or for any failure other than an address already in use, it throws at
    // once.
    if (attempt == 3 || p->err().find("Error: Address already in use") == std::string::npos)
      throw std::runtime_error(p->not_ready("gateway"));
  }
}

Gateway::Gateway(std::map<std::string, std::string> env, std::vector<std::string> args, int processors) {
  // `emplace` leaves a caller-given STORE_URL or USER_URL in place over the fakes' URLs.
  env.emplace("STORE_URL", store.url());
  env.emplace("USER_URL", user.url());
  process = start_gateway_on_free_port(std::move(env), port, args, processors);
}

std::vector<RecordedCall> Gateway::user_calls() const { return user.calls_but_noop(); }

}  // namespace tarvex::testing
