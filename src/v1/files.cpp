// GET /v1/files/{id}: the file's information, then its content streamed as an attachment.
#include <google/protobuf/message.h>

#include <optional>

#include "log/log.hpp"
#include "pattern/authorize.hpp"
#include "pattern/status_answer.hpp"
#include "tarvex/user/v1/files.pb.h"
#include "tarvex/user/v1/files_rpc.pb.h"
#include "v1/handlers.hpp"

namespace tarvex::v1::files {

namespace {

namespace uv1 = tarvex::user::v1;
constexpr std::string_view kTarget = "tarvex_rest_server_new::v1::files";

// RFC 9110 tchar.
bool token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// RFC 5987 attr-char, the bytes that stand for themselves in filename*.
bool attr_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Copies the back-end stream into the body, one message at a time: the next message is
// asked for only once the connection has written the last one. The body is the stream's
// bytes alone; the information's size (32 bits, often unset) frames nothing.
class Download final : public http::BodySource {
 public:
  explicit Download(std::unique_ptr<backend::Stream> stream) : stream_(std::move(stream)) {}
  // The stream goes after this line, which cancels the call if it is still open.
  ~Download() override { log::debug(kTarget, "Terminating"); }

  boost::asio::awaitable<Next> next(std::string& out) override {
    auto more = co_await stream_->next(message_);
    // A failed stream is neither logged nor answered: the body just cannot be completed.
    if (!more) co_return Next::Broken;
    if (!*more) co_return Next::End;
    out.swap(*message_.mutable_chunk());
    co_return Next::Piece;
  }

 private:
  std::unique_ptr<backend::Stream> stream_;
  uv1::StreamDownloadedFileResponse message_;
};

// The header value for `filename`, or nullopt when it holds a byte no header may carry or
// is longer than a head field can be. A name of token characters goes out as it is; any
// other name quoted, and a name beyond ASCII also percent-encoded in filename*, so that no
// name can add a parameter.
std::optional<std::string> content_disposition(std::string_view filename) {
  auto fits = [](std::string v) -> std::optional<std::string> {
    if (v.size() > http::kMaxFieldValue) return std::nullopt;
    return v;
  };
  bool token = !filename.empty(), ascii = true;
  for (unsigned char c : filename) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
    ascii = ascii && c < 0x80;
    token = token && token_char(c);
  }
  // Each form is at least as long as the name: a name past the limit costs no encoding.
  if (filename.size() > http::kMaxFieldValue) return std::nullopt;
  std::string v = "attachment; filename=";
  if (token) return fits(v.append(filename));
  // The quoted form, ASCII only: one "_" for each other character.
  v.push_back('"');
  for (unsigned char c : filename) {
    if (c >= 0x80) {
      if (c >= 0xc0) v.push_back('_');
      continue;
    }
    if (c == '"' || c == '\\') v.push_back('\\');
    v.push_back(static_cast<char>(c));
  }
  v.push_back('"');
  if (ascii) return fits(std::move(v));
  static constexpr char kHex[] = "0123456789ABCDEF";
  v.append("; filename*=UTF-8''");
  for (unsigned char c : filename) {
    if (attr_char(c)) {
      v.push_back(static_cast<char>(c));
    } else {
      v.push_back('%');
      v.push_back(kHex[c >> 4]);
      v.push_back(kHex[c & 15]);
    }
  }
  return fits(std::move(v));
}

}  // namespace

Handler get(Context& c) {
  log::entry(kTarget, "get", c.id);
  auto found = co_await resource::find_single(file_infos::kResource, c);
  if (!found) co_return error_answer(found.error());
  // The pattern's records are the generated types.
  const auto& info = static_cast<const uv1::FileInfo&>(**found);
  // Checked before the stream is opened: a name that cannot be sent costs no download.
  auto disposition = content_disposition(info.filename());
  if (!disposition) co_return Response::text(500, "failed to parse header value");

  uv1::StreamDownloadedFileRequest req;
  req.set_id(c.id);
  auto client = authorize::plain_user_client(c.state);
  auto stream = co_await client.stream("StreamDownloadedFile", req);
  if (!stream) co_return error_answer(stream.error());
  auto r = Response::streamed(std::make_unique<Download>(std::move(*stream)));
  r.header("content-type", "application/octet-stream");
  r.header("content-disposition", std::move(*disposition));
  co_return r;
}

}  // namespace tarvex::v1::files
