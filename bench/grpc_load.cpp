// Drives one sequence of gRPC calls against a service at a fixed number of calls in flight
// for a fixed time, the way wrk drives the gateway: the rate without the gateway in between.
//
//   grpc_load --target 127.0.0.1:3005 --connections 64 --duration 10
//             --call '/tarvex.user.v1.User/FindTeam=id: "..."'
//
// Each --call is a method path and its request in protobuf text form; several --call run
// one after another as one request. --pause-ms makes each slot wait that long between its
// requests (a rate below the peak, as wrk's delay() does); --requests stops after that many;
// --metadata "name: value" goes with every call (the credentials the gateway forwards).
// Prints one line: requests, rps, p50_ms, p99_ms, cpu_us_per_request (user + system of this
// process, from /proc), and the count of each status code.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_callback.h>

#include <grpcpp/alarm.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <unistd.h>
#include <mutex>
#include <vector>

namespace {

namespace pb = google::protobuf;
using Clock = std::chrono::steady_clock;

struct Step {
  std::string method;
  std::string bytes;
};

struct Results {
  std::mutex mu;
  std::vector<uint32_t> micros;
  std::map<int, uint64_t> codes;
};

// The gateway makes unary calls as one-message bidi streams; --bidi does the same, to tell
// that cost apart from the rest.
class BidiCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  BidiCall(grpc::GenericStub& stub, const std::string& method, const std::string& bytes,
           const std::vector<std::pair<std::string, std::string>>& metadata, std::function<void(grpc::Status)> done)
      : done_(std::move(done)) {
    for (const auto& [k, v] : metadata) ctx_.AddMetadata(k, v);
    grpc::Slice s(bytes);
    request_ = grpc::ByteBuffer(&s, 1);
    stub.PrepareBidiStreamingCall(&ctx_, method, grpc::StubOptions(), this);
    StartWriteLast(&request_, grpc::WriteOptions());
    StartRead(&reply_);
    StartCall();
  }
  void OnReadDone(bool ok) override {
    if (ok) StartRead(&reply_);
  }
  void OnDone(const grpc::Status& s) override {
    auto done = std::move(done_);
    delete this;
    done(s);
  }

 private:
  grpc::ClientContext ctx_;
  grpc::ByteBuffer request_, reply_;
  std::function<void(grpc::Status)> done_;
};

// Requests left to start, when --requests is given.
bool g_limited = false;
std::atomic<int64_t> g_budget{0};

// User + system CPU time of this process so far, in microseconds.
double cpu_micros() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class Driver {
 public:
  using Metadata = std::vector<std::pair<std::string, std::string>>;
  Driver(std::shared_ptr<grpc::Channel> ch, std::vector<Step> steps, bool bidi, Clock::time_point until,
         std::chrono::microseconds pause, const Metadata& metadata, Results& r)
      : stub_(ch), steps_(std::move(steps)), bidi_(bidi), until_(until), pause_(pause), metadata_(metadata),
        results_(r) {}

  void start(int slots) {
    in_flight_ = slots;
    for (int i = 0; i < slots; ++i) begin();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return in_flight_ == 0; });
  }

 private:
  struct Request {
    Clock::time_point started;
    size_t step = 0;
  };

  void begin() {
    if (Clock::now() >= until_ || (g_limited && g_budget.fetch_sub(1) <= 0)) {
      std::lock_guard lock(mu_);
      if (--in_flight_ == 0) cv_.notify_all();
      return;
    }
    auto* r = new Request{Clock::now()};
    call(r);
  }

  void call(Request* r) {
    const Step& s = steps_[r->step];
    auto done = [this, r](grpc::Status st) { finished(r, st); };
    if (bidi_) {
      new BidiCall(stub_, s.method, s.bytes, metadata_, done);
      return;
    }
    struct Unary {
      grpc::ClientContext ctx;
      grpc::ByteBuffer request, reply;
    };
    auto* u = new Unary;
    for (const auto& [k, v] : metadata_) u->ctx.AddMetadata(k, v);
    grpc::Slice slice(s.bytes);
    u->request = grpc::ByteBuffer(&slice, 1);
    stub_.UnaryCall(&u->ctx, s.method, grpc::StubOptions(), &u->request, &u->reply, [u, done](grpc::Status st) {
      delete u;
      done(st);
    });
  }

  void finished(Request* r, const grpc::Status& st) {
    // A request of several calls stops at its first failure, as the gateway's handlers do.
    if (st.ok() && ++r->step < steps_.size()) return call(r);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - r->started).count();
    delete r;
    {
      std::lock_guard lock(results_.mu);
      results_.micros.push_back(static_cast<uint32_t>(us));
      ++results_.codes[st.error_code()];
    }
    if (pause_.count() == 0) return begin();
    auto* alarm = new grpc::Alarm;
    alarm->Set(std::chrono::system_clock::now() + pause_, [this, alarm](bool) {
      delete alarm;
      begin();
    });
  }

  grpc::GenericStub stub_;
  std::vector<Step> steps_;
  bool bidi_;
  Clock::time_point until_;
  std::chrono::microseconds pause_;
  const Metadata& metadata_;
  Results& results_;
  std::mutex mu_;
  std::condition_variable cv_;
  int in_flight_ = 0;
};

const pb::MethodDescriptor* find_method(const std::string& path) {
  // "/pkg.Service/Method"
  auto slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == 0 || slash == std::string::npos) return nullptr;
  const pb::ServiceDescriptor* svc = pb::DescriptorPool::generated_pool()->FindServiceByName(path.substr(1, slash - 1));
  return svc ? svc->FindMethodByName(path.substr(slash + 1)) : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"gRPC load at a fixed concurrency", "grpc_load"};
  std::string target;
  int connections = 64, channels = 1;
  double duration = 10, pause_ms = 0;
  int64_t requests = -1;
  bool bidi = false;
  std::vector<std::string> calls, headers;
  app.add_option("--target", target, "host:port of the service")->required();
  app.add_option("-c,--connections", connections, "requests in flight")->check(CLI::Range(1, 100000));
  app.add_option("--channels", channels, "gRPC channels to spread them over")->check(CLI::Range(1, 1024));
  app.add_option("-d,--duration", duration, "seconds")->check(CLI::Range(0.1, 3600.0));
  app.add_option("--call", calls, "METHOD_PATH=REQUEST_TEXT, in order")->required();
  app.add_flag("--bidi", bidi, "make each call a one-message bidi stream");
  app.add_option("--pause-ms", pause_ms, "each slot waits this long between its requests")->check(CLI::Range(0.0, 60000.0));
  app.add_option("--metadata", headers, "\"name: value\" sent with every call");
  app.add_option("--requests", requests, "stop after this many requests")->check(CLI::Range(int64_t{1}, int64_t{1} << 40));
  CLI11_PARSE(app, argc, argv);

  std::vector<Step> steps;
  for (const std::string& c : calls) {
    auto eq = c.find('=');
    std::string path = c.substr(0, eq);
    const pb::MethodDescriptor* m = find_method(path);
    if (!m) {
      std::fprintf(stderr, "grpc_load: unknown method %s\n", path.c_str());
      return 2;
    }
    std::unique_ptr<pb::Message> req(pb::MessageFactory::generated_factory()->GetPrototype(m->input_type())->New());
    if (eq != std::string::npos && !pb::TextFormat::ParseFromString(c.substr(eq + 1), req.get())) {
      std::fprintf(stderr, "grpc_load: request of %s does not parse as %s\n", path.c_str(), m->input_type()->full_name().c_str());
      return 2;
    }
    steps.push_back({path, req->SerializeAsString()});
  }

  Driver::Metadata metadata;
  for (const std::string& h : headers) {
    auto colon = h.find(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "grpc_load: metadata %s is not \"name: value\"\n", h.c_str());
      return 2;
    }
    std::string value = h.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    metadata.emplace_back(h.substr(0, colon), value);
  }

  std::vector<std::shared_ptr<grpc::Channel>> chans;
  for (int i = 0; i < channels; ++i) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    // Distinct arguments keep channels from sharing one subchannel (one connection).
    args.SetInt("grpc_load.channel", i);
    auto ch = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    if (!ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
      std::fprintf(stderr, "grpc_load: cannot connect to %s\n", target.c_str());
      return 1;
    }
    chans.push_back(ch);
  }

  Results results;
  results.micros.reserve(1 << 20);
  g_limited = requests > 0;
  g_budget = requests;
  const double cpu_before = cpu_micros();
  auto began = Clock::now();
  auto until = began + std::chrono::microseconds(static_cast<int64_t>(duration * 1e6));
  std::vector<std::unique_ptr<Driver>> drivers;
  for (int i = 0; i < channels; ++i) {
    int slots = connections / channels + (i < connections % channels ? 1 : 0);
    if (slots == 0) continue;
    drivers.push_back(std::make_unique<Driver>(chans[i], steps, bidi, until,
                                               std::chrono::microseconds(static_cast<int64_t>(pause_ms * 1000)), metadata,
                                               results));
    drivers.back()->start(slots);
  }
  for (auto& d : drivers) d->wait();
  double secs = std::chrono::duration<double>(Clock::now() - began).count();
  const double cpu = cpu_micros() - cpu_before;

  auto& v = results.micros;
  std::sort(v.begin(), v.end());
  auto pct = [&](double p) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))] / 1000.0; };
  std::printf("requests=%zu rps=%.0f p50_ms=%.3f p99_ms=%.3f cpu_us_per_request=%.1f", v.size(), v.size() / secs,
              pct(0.50), pct(0.99), v.empty() ? 0.0 : cpu / static_cast<double>(v.size()));
  for (auto [code, n] : results.codes) std::printf(" code%d=%llu", code, static_cast<unsigned long long>(n));
  std::printf("\n");
  return 0;
}
