#pragma once
// Calls of the User and Store services on raw bytes. Handlers stay on their worker: a
// worker run by backend::run completes its unary calls itself; other completions are
// posted back to the caller's executor.
#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/slice.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status_error.hpp"

namespace tarvex::backend {

namespace asio = boost::asio;
using Channel = std::shared_ptr<grpc::Channel>;

inline constexpr std::string_view kUserService = "tarvex.user.v1.User";
inline constexpr std::string_view kStoreService = "tarvex.store.v1.Store";
// The largest reply message taken; the channel's own limit is lifted so this one applies.
inline constexpr size_t kMaxReplyBytes = 4194304;
// Reply headers and trailers: room for three times the largest request head (32 KiB), as
// percent-encoding may triple what a status message echoes.
inline constexpr int kMaxMetadataBytes = 256 * 1024;

// Scheme and credentials that the interceptor sends as the `authorization` metadata.
struct Credentials {
  std::string scheme;
  std::string credentials;
};

// Reads a reply message: the size limit, the wire check, then libprotobuf; unknown
// fields are dropped. nullopt on success.
std::optional<StatusError> decode_reply(std::string_view bytes, google::protobuf::Message& out);

// A reply message as it came, past the size limit and the wire check, not parsed.
struct RawReply {
  grpc::Slice slice;  // shared with gRPC when it received the message in one piece
  // Exactly what libprotobuf writes for the message (check_wire): the JSON writer can
  // walk the bytes as they are.
  bool canonical = false;
  std::string_view bytes() const { return {reinterpret_cast<const char*>(slice.begin()), slice.size()}; }
};

// Makes `r` canonical: bytes that are not are parsed as a message like `prototype`
// (unknown fields dropped) and serialized again.
std::optional<StatusError> make_canonical(RawReply& r, const google::protobuf::Message& prototype);

// The metadata value for `c`, or the interceptor's refusal. gRPC cannot carry control
// bytes, tabs or bytes of 0x80 and above in metadata, so only 0x20-0x7E pass.
Expected<std::string> authorization_value(const Credentials& c);

class Stream;

// Runs `ctx` on this thread until it stops or runs out of work, like ctx.run(); while unary
// calls made from it are out, this thread also reads their replies, at least after every 64
// handlers. It then waits in gRPC for at most a millisecond at a time, so the context's own
// events may wait that long.
void run(asio::io_context& ctx);

// A channel as the gateway uses it: our own reply limit applies, so the channel's is lifted,
// and nothing is retried.
Channel make_channel(const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& creds);

class Client {
 public:
  Client(Channel channel, std::string_view service) : channel_(std::move(channel)), service_(service) {}
  Client(Channel channel, std::string_view service, Credentials creds)
      : channel_(std::move(channel)), service_(service), creds_(std::move(creds)) {}

  // One unary call; `reply` holds the first reply message on success.
  asio::awaitable<std::optional<StatusError>> call(std::string_view method,
                                                   const google::protobuf::Message& request,
                                                   google::protobuf::Message& reply) const;

  // The same call with the reply message checked as `reply_type` but not parsed, for an
  // answer written from its bytes.
  asio::awaitable<Expected<RawReply>> call_raw(std::string_view method, const google::protobuf::Message& request,
                                               const google::protobuf::Descriptor* reply_type) const;

  template <class Reply>
  asio::awaitable<Expected<Reply>> unary(std::string_view method, const google::protobuf::Message& request) const {
    Reply reply;
    if (auto err = co_await call(method, request, reply)) co_return std::move(*err);
    co_return std::move(reply);
  }

  // Opens a server-streaming call: returns once the reply headers have arrived.
  asio::awaitable<Expected<std::unique_ptr<Stream>>> stream(std::string_view method,
                                                           const google::protobuf::Message& request) const;

 private:
  std::string path(std::string_view method) const;
  Channel channel_;
  std::string_view service_;
  std::optional<Credentials> creds_;
};

// The reply side of a server-streaming call. Dropping it cancels the call.
class Stream {
 public:
  struct State;
  explicit Stream(std::shared_ptr<State> s) : state_(std::move(s)) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // true: `out` holds the next message; false: the stream ended with OK.
  asio::awaitable<Expected<bool>> next(google::protobuf::Message& out);
  // Cancels the call: a `next` that waits, now or later, ends with code 1 (Cancelled).
  void cancel();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvex::backend
