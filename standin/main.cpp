// tarvex-standin: the User and Store services in one process, in memory, for trying the
// gateway out, its end-to-end tests and its benchmarks. Not a real back end: it checks no
// credentials and forgets everything when it stops.
#include <grpc/support/log.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <openssl/evp.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "hardware.hpp"
#include "methods.hpp"
#include "service.hpp"
#include "tarvex/store/v1/store.pb.h"
#include "tarvex/user/v1/files.pb.h"
#include "tarvex/user/v1/lambdas.pb.h"
#include "tarvex/user/v1/teams.pb.h"

namespace {

using namespace tarvex::standin;
namespace pb = google::protobuf;

// Both services listen on the loopback address only.
constexpr const char* kHost = "127.0.0.1";
constexpr const char* kDemoFileId = "demo-file";

// Makes 20 characters from an alphabet without l, I, O, 0 and 1. sizeof counts the closing NUL, so
// the highest index is sizeof - 2, which is 56 for the 57 letters.
std::string random_password() {
  static constexpr char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device rd;
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string out;
  for (int i = 0; i < 20; ++i) out.push_back(kAlphabet[pick(rd)]);
  return out;
}

// A few hundred KB of numbered lines, so that a download takes several chunks.
std::string demo_text() {
  std::string out;
  char line[96];
  for (int i = 1; i <= 4000; ++i) {
    // Each line is 70 bytes, so the 4000 lines make 280,000 bytes: four full 64 KiB chunks and one
    // of 17,856 bytes.
    int n = std::snprintf(line, sizeof line, "%06d the tarvex stand-in serves this demo file in chunks of 64 KiB.\n", i);
    out.append(line, static_cast<size_t>(n));
  }
  return out;
}

// `mib` MiB of bytes that differ from chunk to chunk, for measuring downloads.
std::string bench_content(int mib) {
  // Allocates mib << 20 bytes, up to 1 GiB under --file-mib's limit, and fills them with a
  // xorshift generator from a fixed seed. Each byte takes the low 8 bits of the state, so the
  // content is the same on every run.
  std::string out(static_cast<size_t>(mib) << 20, '\0');
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

bool add_file(State& state, const std::string& id, const std::string& filename, std::string content) {
  tarvex::user::v1::FileInfo info;
  info.set_id(id);
  info.set_filename(filename);
  // The largest allowed file, 1 GiB, still fits the 32-bit size.
  info.set_size(static_cast<uint32_t>(content.size()));
  // The record is created first, and the content is kept only when that succeeds.
  if (!state.records.create(info).ok()) return false;
  state.files.emplace(id, StoredFile{std::move(content)});
  return true;
}

// Seeds the demo account, endpoint, file and trigger types, and, when teams > 0, that many teams
// and devices. It returns false at the first failure. first_team and device_type are set only when
// teams > 0.
bool seed(State& state, const std::string& user, const std::string& password, int teams, std::string& first_team,
          std::string& device_type) {
  tarvex::store::v1::Account account;
  account.set_username(user);
  account.set_email(user + "@example.com");
  account.set_email_confirmed(true);
  account.set_first(user);
  // An empty string is how bcrypt_hash reports failure.
  std::string hash = bcrypt_hash(password);
  if (hash.empty()) return false;
  account.set_hashed_password(hash);
  if (!state.records.create(account).ok()) return false;
  // Runs after the account's create, so account.id() names the stored account as the endpoint's
  // creator.
  if (!seed_demo_endpoint(state.records, account.id())) return false;

  if (!add_file(state, kDemoFileId, "demo.txt", demo_text())) return false;

  // Lambdas name their trigger type: a few that run at the control plane, at devices or both.
  struct TriggerType {
    const char* name;
    const char* description;
    bool control_plane, devices;
  };
  for (const TriggerType& t : {TriggerType{"schedule", "runs on a timer", true, false},
                               TriggerType{"device-boot", "runs when a device starts", false, true},
                               TriggerType{"webhook", "runs on an HTTP call", true, true}}) {
    tarvex::user::v1::LambdaTriggerType type;
    type.set_name(t.name);
    type.set_description(t.description);
    type.set_runs_at_control_plane(t.control_plane);
    type.set_runs_at_devices(t.devices);
    if (!state.records.create(type).ok()) return false;
  }

  for (int i = 1; i <= teams; ++i) {
    tarvex::user::v1::Team team;
    char name[32];
    std::snprintf(name, sizeof name, "team-%05d", i);
    team.set_name(name);
    team.set_description("seeded by tarvex-standin");
    if (!state.records.create(team).ok()) return false;
    // Only team-00001's id is kept, for the start-up message.
    if (i == 1) first_team = team.id();
  }
  // With no teams, no device type is made and device_type stays empty.
  return teams == 0 || seed_devices(state.records, teams, device_type);
}

// Returns null when the server fails to start or the port could not be bound. In the second case
// bound stays 0.
std::unique_ptr<grpc::Server> serve(Service& service, int port) {
  grpc::ServerBuilder b;
  int bound = 0;
  b.AddListeningPort(std::string(kHost) + ":" + std::to_string(port), grpc::InsecureServerCredentials(), &bound);
  // Registered as a generic callback service, which receives the calls for every method path of
  // the server.
  b.RegisterCallbackGenericService(&service);
  // What the gateway forwards (credentials, ids) is bounded by its HTTP head, not by gRPC's defaults.
  b.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, 256 * 1024);
  // A port already taken is refused instead of shared with its holder, which would get
  // some of the calls.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  auto server = b.BuildAndStart();
  if (!server || bound == 0) return nullptr;
  return server;
}

int run(int argc, char** argv) {
  CLI::App app{"In-memory stand-in for the User and Store services", "tarvex-standin"};
  // By default the User service is on 3005, the Store service on 3001, with no teams and no bench
  // file.
  int user_port = 3005, store_port = 3001, teams = 0, file_mib = 0;
  std::string demo_user = "demo", demo_password;
  app.add_option("--user-port", user_port, "port of the User service")->capture_default_str()->check(CLI::Range(1, 65535));
  app.add_option("--store-port", store_port, "port of the Store service")->capture_default_str()->check(CLI::Range(1, 65535));
  app.add_option("--demo-user", demo_user, "user name of the demo account")->envname("TARVEX_DEMO_USER")->capture_default_str();
  app.add_option("--demo-password", demo_password, "its password; when none is given, one is made up and printed")
      ->envname("TARVEX_DEMO_PASSWORD");
  app.add_option("--seed", teams, "create this many teams, and as many devices, at start")->check(CLI::Range(0, 1000000));
  app.add_option("--file-mib", file_mib, "also store the file bench-file (bench.bin) of this many MiB")
      ->check(CLI::Range(0, 1024));
  // On --help or a bad option, CLI11_PARSE returns from run with the parser's exit code.
  CLI11_PARSE(app, argc, argv);

  // Only gRPC's error messages are logged.
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  bool generated = demo_password.empty();
  // An empty password, whether given or absent, is replaced by a made-up one and reported as such
  // below.
  if (generated) demo_password = random_password();

  // Signals are taken by sigwait below; gRPC's threads inherit the mask. A shell starts
  // background jobs with SIGINT ignored, which would keep Ctrl-C from reaching us.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // The signals are blocked before any server thread starts, so every thread inherits the mask and
  // the signals wait for sigwait.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  State state;
  // seed must succeed before the bench file is added, which happens only when --file-mib is above
  // 0.
  std::string first_team, device_type;
  if (!seed(state, demo_user, demo_password, teams, first_team, device_type) ||
      (file_mib > 0 && !add_file(state, "bench-file", "bench.bin", bench_content(file_mib)))) {
    std::fprintf(stderr, "tarvex-standin: could not set up the demo records\n");
    return 1;
  }
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  Credentials credentials;
  // Without JWT_SECRET the secret stays empty, which the start-up message reports as bearer tokens
  // being refused.
  if (const char* secret = std::getenv("JWT_SECRET")) credentials.jwt_secret = secret;
  {
    std::string pair = demo_user + ":" + demo_password;
    // EVP_EncodeBlock writes 4 characters per started group of 3 bytes, plus a NUL. For
    // "demo:abcd" (9 bytes), 13 bytes are reserved and n is 12, and the resize drops the NUL.
    std::string b64(4 * ((pair.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(pair.data()), static_cast<int>(pair.size()));
    b64.resize(static_cast<size_t>(n));
    credentials.basic = "Basic " + b64;
  }
  // Only the User service is given the credentials; the Store one is built without them.
  Service user(pool->FindServiceByName("tarvex.user.v1.User"), state, &credentials);
  Service store(pool->FindServiceByName("tarvex.store.v1.Store"), state);
  auto user_server = serve(user, user_port);
  // The Store server starts only when the User one did, so the message below names the port that
  // failed.
  auto store_server = user_server ? serve(store, store_port) : nullptr;
  if (!user_server || !store_server) {
    std::fprintf(stderr, "tarvex-standin: cannot listen on %s:%d\n", kHost, user_server ? store_port : user_port);
    return 1;
  }

  if (generated)
    std::printf("tarvex-standin: demo account \"%s\", password %s (made up for this run)\n", demo_user.c_str(),
                demo_password.c_str());
  else
    std::printf("tarvex-standin: demo account \"%s\", password as given\n", demo_user.c_str());
  // at() cannot throw here, because a successful seed stored the demo file.
  std::printf("tarvex-standin: demo file %s (demo.txt, %zu bytes)\n", kDemoFileId, state.files.at(kDemoFileId).content.size());
  std::printf("tarvex-standin: demo endpoint %s (ssh, tcp port 22)\n", kDemoEndpointId);
  if (teams > 0) std::printf("tarvex-standin: seeded %d teams, first id %s\n", teams, first_team.c_str());
  if (teams > 0) std::printf("tarvex-standin: seeded %d devices of device type %s\n", teams, device_type.c_str());
  std::printf("tarvex-standin: credentials checked: bearer tokens %s, basic ones of the demo account\n",
              credentials.jwt_secret.empty() ? "refused (no JWT_SECRET)" : "signed with JWT_SECRET");
  std::printf("tarvex-standin: user service on %s:%d, store service on %s:%d\n", kHost, user_port, kHost, store_port);
  // Flushed because stdout may be a pipe, where the lines above would otherwise wait in the
  // buffer.
  std::fflush(stdout);

  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives.
  sigwait(&stop, &sig);
  // Both servers share one deadline, so shutdown takes about a second at most. Calls still running
  // then are cancelled.
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(1);
  user_server->Shutdown(deadline);
  store_server->Shutdown(deadline);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
