// The body refusals of the routes that take JSON, before any handler runs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <string>
#include <thread>
#include <vector>

#include "support/compress.hpp"
#include "support/gateway.hpp"
#include "support/resource_checks.hpp"

namespace tarvex::testing {
namespace {

using namespace std::chrono_literals;

// The one route every request here posts to; it takes JSON, so each body passes the content-type,
// decoding and size checks before its handler could run.
constexpr const char* kRoute = "/v1/teams";
// The limit on the decoded body in bytes, 2 MiB (2 × 1048576); the refusal texts quote this
// number, and 2097153 bytes, one past it, is the smallest body refused for size.
constexpr size_t kLimit = 2097152;

class Bodies : public GatewaySuite {
 protected:
  // Checks what every refusal shares: the given status, a plain-text UTF-8 content type and a body
  // that begins with body_prefix. Callers that know the whole text compare it exactly themselves.
  void expect_refused(const HttpResponse& r, int status, const std::string& body_prefix, const std::string& what) {
    EXPECT_EQ(r.status, status) << what;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << what;
    EXPECT_TRUE(r.body.starts_with(body_prefix)) << what << ": " << r.body;
  }
};

// The store fake is cleared and the log position marked first, so the checks after the loop see
// only what these requests caused.
TEST_F(Bodies, Refusals) {
  gw->store.clear();
  size_t mark = log_mark();
  const std::string json = R"({"team":{}})";
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string text;
  };
  // The bomb is 8 MiB of spaces, four times the limit once decoded, yet small on the wire. The br
  // case decodes to exactly one byte past the limit. The last two carry bytes their decoders
  // cannot finish: one is not gzip at all, the other is cut after 20 bytes.
  std::vector<Case> cases = {
      {"no content type", {}, json, 400, "Content type error"},
      {"plain text", {{"content-type", "text/plain"}}, json, 400, "Content type error"},
      {"not a media type", {{"content-type", "json"}}, json, 400, "Content type error"},
      {"bomb", {{"content-type", "application/json"}, {"content-encoding", "gzip"}},
       zlib_compress(std::string(8 << 20, ' '), true), 413, "JSON payload has exceeded limit (2097152 bytes)."},
      {"decoded one byte over", {{"content-type", "application/json"}, {"content-encoding", "br"}},
       brotli_compress(std::string(2097153, ' ')), 413, "JSON payload has exceeded limit (2097152 bytes)."},
      {"broken gzip", {{"content-type", "application/json"}, {"content-encoding", "gzip"}}, "not gzip at all", 400,
       "Error that occur during reading payload: "},
      {"cut zstd", {{"content-type", "application/json"}, {"content-encoding", "zstd"}},
       zstd_compress(std::string(100000, ' ')).substr(0, 20), 400, "Error that occur during reading payload: "},
  };
  for (auto& c : cases) {
    auto r = gw->request("POST", kRoute, c.headers, c.body);
    expect_refused(r, c.status, c.text, c.what);
    // Texts ending in a period, and the content-type text, are whole bodies. The payload-reading
    // text is only a prefix, because the decoder's own message follows it.
    if (c.text.back() == '.' || c.text == "Content type error") {
      EXPECT_EQ(r.body, c.text) << c.what;
    }
  }
  // Refused bodies reach no handler: no entry line, no call.
  for (auto& l : log_since(mark)) EXPECT_EQ(l.find("post()"), std::string::npos) << l;
  // Noop calls do not come from these requests; any other User method here would mean a refused
  // body got through.
  for (auto& call : gw->user.calls()) EXPECT_TRUE(call.method.ends_with("/Noop")) << call.method;
}

TEST_F(Bodies, DeclaredLengthOverTheLimit) {
  HttpClient c(gw->port);
  // Only one body byte follows the head, so the refusal has to come from the declared length
  // alone, before any body is read.
  c.send_raw(std::string("POST ") + kRoute +
             " HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: 2097153\r\n\r\n{");
  auto r = c.read_response();
  ASSERT_TRUE(r);
  expect_refused(*r, 413, "JSON payload (2097153 bytes) is larger than allowed (limit: 2097152 bytes).", "declared");
}

TEST_F(Bodies, ChunkedBodyGrowingPastTheLimit) {
  HttpClient c(gw->port);
  c.send_raw(std::string("POST ") + kRoute +
             " HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n");
  const std::string chunk = chunk_of(std::string(65536, ' '));
  // 33 chunks of 65536 spaces make 2162688 bytes, while 32 would be exactly 2097152. The body
  // therefore crosses the limit during the last chunk, and no closing zero chunk is needed for the
  // refusal.
  for (int i = 0; i < 33; ++i) c.send_raw(chunk);
  auto r = c.read_response();
  ASSERT_TRUE(r);
  expect_refused(*r, 413, "JSON payload has exceeded limit (2097152 bytes).", "chunked");
}

// A proxy writes the whole request while it reads, and takes the answer as soon as it
// comes. A refusal given before the body is read must not cut that write with a reset (nginx
// would make it a 502): the body goes on being taken for a moment after the answer.
TEST_F(Bodies, ARefusalLetsAClientStillSendingFinish) {
  // 12 MiB, which is 12582912 bytes and six times the limit, so the refusal comes long before the
  // client has finished writing.
  const size_t size = 12u << 20;
  std::string chunked;
  // 12582912 / 65536 = 192 full chunks, then the zero-size chunk, so the chunked body is complete
  // and well formed.
  for (size_t sent = 0; sent < size; sent += 65536) chunked += chunk_of(std::string(65536, ' '));
  chunked += "0\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;
    std::string body;
    int status;
    std::string text;
  };
  const std::string length = "content-length: " + std::to_string(size) + "\r\n";
  for (const auto& c : std::vector<Case>{
           {"declared length", "content-type: application/json\r\n" + length, std::string(size, ' '), 413,
            "JSON payload (12582912 bytes) is larger than allowed (limit: 2097152 bytes)."},
           {"content type", "content-type: text/plain\r\n" + length, std::string(size, ' '), 400,
            "Content type error"},
           {"chunked past the limit", "content-type: application/json\r\ntransfer-encoding: chunked\r\n", chunked,
            413, "JSON payload has exceeded limit (2097152 bytes)."},
       }) {
    HttpClient client(gw->port);
    timeval limit{10, 0};  // a fault must fail the case, not hang it
    ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string request = std::string("POST ") + kRoute + " HTTP/1.1\r\nhost: x\r\n" + c.head + "\r\n" + c.body;
    size_t sent = 0;
    // The write runs on its own thread while this thread reads the answer. `sent` is read only
    // after join, so it needs no atomic.
    std::thread write([&] {
      while (sent < request.size()) {
        ssize_t n = ::send(client.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // An error or a send timeout ends the write early and leaves `sent` short of the request
        // size, which the check below reports as a cut write.
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
    });
    auto r = client.read_response(10s);
    write.join();
    EXPECT_EQ(sent, request.size()) << c.what << ": the write was cut";
    ASSERT_TRUE(r) << c.what;
    expect_refused(*r, c.status, c.text, c.what);
    EXPECT_EQ(r->body, c.text) << c.what;
    // The refusal also ends the connection: the header says so, and the socket is then seen
    // closed.
    EXPECT_EQ(r->header("connection"), "close") << c.what;
    EXPECT_TRUE(client.closed()) << c.what;
  }
}

TEST_F(Bodies, EveryEncodingReachesTheReader) {
  // The reader sees exactly "{}": its refusal names the first place after the object.
  for (const char* enc : {"gzip", "deflate", "br", "zstd", "identity"}) {
    // Each encoding wraps the same two-byte object. A reader given extra, missing or still-encoded
    // bytes would report another column or another error.
    auto r = gw->request("POST", kRoute, {{"content-type", "application/json"}, {"content-encoding", enc}},
                         encode(enc, "{}"));
    EXPECT_EQ(r.status, 400) << enc;
    EXPECT_EQ(r.body, "Json deserialize error: missing field `team` at line 1 column 2") << enc;
  }
}

// Decoded sizes that fill the decoders' output chunks exactly, up to the limit itself.
TEST_F(Bodies, EveryEncodingAtChunkMultiples) {
  // Three powers of two, then 1 MiB, then kLimit itself, which is the largest decoded size that
  // must still reach the reader.
  for (size_t size : {size_t{16384}, size_t{32768}, size_t{65536}, size_t{1} << 20, kLimit}) {
    // Spaces pad the object to `size` bytes in all, so the reader still stops at column 2, and
    // even a body of exactly kLimit must not be refused for its size.
    std::string body = "{}" + std::string(size - 2, ' ');
    for (const char* enc : {"gzip", "deflate", "br", "zstd"}) {
      auto r = gw->request("POST", kRoute, {{"content-type", "application/json"}, {"content-encoding", enc}},
                           encode(enc, body));
      EXPECT_EQ(r.status, 400) << enc << " " << size;
      EXPECT_EQ(r.body, "Json deserialize error: missing field `team` at line 1 column 2") << enc << " " << size;
    }
  }
}

}  // namespace
}  // namespace tarvex::testing
