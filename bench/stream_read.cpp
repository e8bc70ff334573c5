// Reads one file through StreamDownloadedFile straight from the User service with the
// gateway's own client layer (its channel settings, its stream reader, one event loop): the
// rate that a download through the gateway is measured against.
//
//   stream_read --target 127.0.0.1:3005 --id bench-file --runs 3
//
// Prints one line: bytes and messages per run, and the best and median MB/s (MiB/s).
#include <grpcpp/security/credentials.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <vector>

#include "backend/client.hpp"
#include "tarvex/user/v1/files_rpc.pb.h"

namespace {

namespace asio = boost::asio;
namespace uv1 = tarvex::user::v1;

struct Result {
  size_t bytes = 0, messages = 0;
  std::string error;
};

asio::awaitable<Result> read_file(const tarvex::backend::Client& client, const std::string& id) {
  Result out;
  uv1::StreamDownloadedFileRequest req;
  req.set_id(id);
  auto stream = co_await client.stream("StreamDownloadedFile", req);
  if (!stream) {
    out.error = stream.error().message();
    co_return out;
  }
  uv1::StreamDownloadedFileResponse piece;
  for (;;) {
    auto more = co_await (*stream)->next(piece);
    if (!more) {
      out.error = more.error().message();
      co_return out;
    }
    if (!*more) co_return out;
    out.bytes += piece.chunk().size();
    ++out.messages;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Reads a file through StreamDownloadedFile and prints the rate", "stream_read"};
  std::string target = "127.0.0.1:3005", id = "bench-file";
  int runs = 3;
  app.add_option("--target", target, "the User service")->capture_default_str();
  app.add_option("--id", id, "the file's id")->capture_default_str();
  app.add_option("--runs", runs, "how many times to read it")->capture_default_str()->check(CLI::Range(1, 1000));
  CLI11_PARSE(app, argc, argv);

  tarvex::backend::Client client(tarvex::backend::make_channel(target, grpc::InsecureChannelCredentials()),
                                 tarvex::backend::kUserService);
  std::vector<double> rates;
  Result last;
  for (int i = 0; i < runs; ++i) {
    asio::io_context ctx(1);
    auto busy = asio::make_work_guard(ctx);  // the loop waits for gRPC's completions
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(ctx, read_file(client, id), [&](std::exception_ptr, Result r) {
      last = std::move(r);
      busy.reset();
    });
    ctx.run();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!last.error.empty()) {
      std::fprintf(stderr, "stream_read: %s\n", last.error.c_str());
      return 1;
    }
    rates.push_back(static_cast<double>(last.bytes) / (1 << 20) / secs);
  }
  std::sort(rates.begin(), rates.end());
  std::printf("bytes=%zu messages=%zu best_mb_s=%.0f median_mb_s=%.0f\n", last.bytes, last.messages, rates.back(),
              rates[rates.size() / 2]);
  return 0;
}
