// Process entry: the start-up steps, in order.
#include <absl/synchronization/mutex.h>
#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/x509.h>
#include <sched.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>
#include <google/protobuf/stubs/logging.h>

#include "backend/client.hpp"
#include "base/env.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "memory.hpp"
#include "pattern/app_state.hpp"
#include "startup.hpp"
#include "tarvex/store/v1/store.pb.h"
#include "tarvex/user/v1/common_rpc.pb.h"
#include "v1/handlers.hpp"
#include "v1/tokens/tokens.hpp"

namespace {

using namespace tarvex;
namespace asio = boost::asio;
constexpr std::string_view kTarget = "tarvex_rest_server_new";

struct StartupError {
  std::string description;
};

// An environment variable that is unset or not valid UTF-8 counts as absent.
std::optional<std::string> env(const char* name) { return env::get(name); }

// The operating system's root certificates, as PEM, for the https channels. Read whatever
// the schemes, so a store without a certificate fails start-up even with plain back ends.
std::string system_roots() {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  std::string path = file ? file : X509_get_default_cert_file();
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string pem = ss.str();
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    throw StartupError{"no native root CA certificates found in " + path};
  return pem;
}

backend::Channel connect(const std::string& url, const std::string& roots, const char* failed_line) {
  std::string error;
  auto addr = startup::parse_backend_uri(url, error);
  if (!addr) throw StartupError{error};
  if (addr->host.empty() || addr->host == "[]") throw StartupError{"invalid uri: no host in " + url};
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (addr->tls) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = roots;
    creds = grpc::SslCredentials(o);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  auto ch = backend::make_channel(addr->target, creds);
  auto state = ch->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      log::error(kTarget, failed_line);
      throw StartupError{"transport error: could not connect to " + url};
    }
    ch->WaitForStateChange(state, gpr_inf_future(GPR_CLOCK_REALTIME));
    state = ch->GetState(true);
  }
  return ch;
}

template <class Req, class Reply>
void noop(const backend::Channel& ch, std::string_view service) {
  asio::io_context ctx;
  std::optional<StatusError> failure;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        backend::Client client(ch, service);
        Reply reply;
        failure = co_await client.call("Noop", Req{}, reply);
      },
      asio::detached);
  backend::run(ctx);
  if (failure) throw StartupError{"status: " + std::to_string(failure->code()) + ", message: " + env::quoted(failure->message())};
}

size_t worker_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return 2;
}

int run(int argc, char** argv) {
  CLI::App app{"", "tarvex-rest-server-new"};
  bool debug = false, trace = false, systemd = false;
  app.add_flag("-d,--debug", debug)->multi_option_policy(CLI::MultiOptionPolicy::Throw)->disable_flag_override();
  app.add_flag("-s,--systemd", systemd)->multi_option_policy(CLI::MultiOptionPolicy::Throw)->disable_flag_override();
  app.add_flag("-t,--trace", trace)->multi_option_policy(CLI::MultiOptionPolicy::Throw)->disable_flag_override();
  app.set_version_flag("-V,--version", std::string("tarvex-rest-server-new ") + TARVEX_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 1;
  }

  // The filter comes from the flags alone: whatever the variable held is replaced.
  const char* filter = trace ? "tarvex_rest_server=trace" : debug ? "tarvex_rest_server=debug" : "tarvex_rest_server=info";
  ::setenv(log::kFilterVar, filter, 1);
  log::init(systemd);
  // Lines of other targets are never written.
  gpr_set_log_function([](gpr_log_func_args*) {});
  // The workers wait in gRPC only while they have calls out, and a channel that lost its
  // back end fails calls at once instead of holding them for the next connection: while the
  // back end is away, only gRPC's backup poller reads the sockets of the reconnection
  // attempts, every 5 s by default. gRPC reads this once, as it starts.
  ::setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "100", 1);
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  memory::configure();

  try {
    std::string roots = system_roots();
    v1::tokens::prepare_providers();

    std::string store_url = env("STORE_URL").value_or("http://localhost:3001");
    auto store = connect(store_url, roots, "Failed connecting to store service");
    noop<tarvex::store::v1::NoopRequest, tarvex::store::v1::NoopResponse>(store, backend::kStoreService);
    log::info(kTarget, "Connected to store service", {{"store_url", store_url}});

    std::string user_url = env("USER_URL").value_or("http://localhost:3005");
    auto user = connect(user_url, roots, "Failed connecting to user service");
    noop<tarvex::user::v1::NoopRequest, tarvex::user::v1::NoopResponse>(user, backend::kUserService);
    log::info(kTarget, "Connected to user service", {{"user_url", user_url}});

    std::string port_text = env("PORT").value_or("3006");
    auto port = startup::parse_port(port_text);
    if (!port) throw StartupError{"invalid socket address syntax: 0.0.0.0:" + port_text};
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::any(), *port);
    // The process serves without it, but then cannot sign a token: say so once, not only in
    // every refused sign-in.
    if (!v1::tokens::jwt_secret())
      log::warn(kTarget, "JWT_SECRET is unset, empty or not UTF-8: every sign-in and token refresh is answered 503");

    asio::io_context main_ctx{1};
    asio::signal_set signals(main_ctx, SIGINT, SIGTERM, SIGQUIT);
    asio::ip::tcp::acceptor acceptor(main_ctx);
    try {
      acceptor = http::listen(main_ctx, ep, 128);
    } catch (const boost::system::system_error& e) {
      throw StartupError{e.code().message()};
    }
    log::info(kTarget, "Listening on 0.0.0.0:" + std::to_string(*port) + " for http");

    // Each worker its own copies of the channel handles: no reference count is shared.
    // Never destroyed: the workers may still serve after the stop, until the process ends.
    const auto& states = *new std::vector<AppState>(worker_count(), AppState{store, user});
    std::vector<const AppState*> per_worker;
    for (const auto& s : states) per_worker.push_back(&s);
    http::ServerSettings settings;
    settings.run = backend::run;
    memory::return_freed(main_ctx);
    http::serve(main_ctx, signals, acceptor, v1::scopes(), per_worker, settings);
  } catch (const StartupError& e) {
    // The description carries settings and back-end texts: they stay on this one line.
    const std::string line = "Error: " + log::escape(e.description) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // gRPC's mutexes are taken and made per call; the library's deadlock graph, on in this
  // build of it, would cost every one of them a lookup.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  int rc = run(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Workers and gRPC's threads may still hold work after a stop: end without tearing them down.
  std::_Exit(rc);
}
