#include "support/gateway.hpp"

#include <stdexcept>

namespace tarvex::testing {

Gateway::Gateway(std::map<std::string, std::string> env, std::vector<std::string> args, int processors) {
  port = free_port();
  env.emplace("STORE_URL", store.url());
  env.emplace("USER_URL", user.url());
  env.emplace("PORT", std::to_string(port));
  process = std::make_unique<Process>(TARVEX_SERVER_BIN, args, env, processors);
  if (!process->wait_for("Listening on"))
    throw std::runtime_error("gateway did not start: " + process->err());
}

std::vector<RecordedCall> Gateway::user_calls() const { return user.calls_but_noop(); }

}  // namespace tarvex::testing
