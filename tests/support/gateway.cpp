#include "support/gateway.hpp"

#include <stdexcept>

namespace tarvex::testing {

std::unique_ptr<Process> start_gateway(const std::map<std::string, std::string>& env,
                                       const std::vector<std::string>& args, int processors) {
  auto p = std::make_unique<Process>(TARVEX_SERVER_BIN, args, env, processors);
  if (!p->wait_for("Listening on")) throw std::runtime_error(p->not_ready("gateway"));
  return p;
}

Gateway::Gateway(std::map<std::string, std::string> env, std::vector<std::string> args, int processors) {
  port = free_port();
  env.emplace("STORE_URL", store.url());
  env.emplace("USER_URL", user.url());
  env.emplace("PORT", std::to_string(port));
  process = start_gateway(env, args, processors);
}

std::vector<RecordedCall> Gateway::user_calls() const { return user.calls_but_noop(); }

}  // namespace tarvex::testing
