// Files through the binary: the streamed download, file information and file groups.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <set>
#include <thread>

#include "json/codec.hpp"
#include "support/gateway.hpp"
#include "support/resource_checks.hpp"
#include "tarvex/user/v1/content_rpc.pb.h"
#include "tarvex/user/v1/files_rpc.pb.h"

namespace tarvex::testing {
namespace {

namespace uv1 = tarvex::user::v1;
using namespace std::chrono_literals;

std::string file_info(const std::string& filename, uint32_t size = 0) {
  uv1::FindFileInfoResponse r;
  r.mutable_file_info()->set_id("f1");
  r.mutable_file_info()->set_filename(filename);
  r.mutable_file_info()->set_size(size);
  return r.SerializeAsString();
}

std::string chunk(const std::string& bytes) {
  uv1::StreamDownloadedFileResponse m;
  m.set_chunk(bytes);
  return m.SerializeAsString();
}

Reply chunks(const std::vector<std::string>& pieces, grpc::Status end = grpc::Status::OK) {
  Reply r;
  for (auto& p : pieces) r.messages.push_back(chunk(p));
  r.status = std::move(end);
  return r;
}

// A download as the client's socket saw it, chunk by chunk.
struct Raw {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::vector<std::string> chunks;
  bool complete = false;  // the last-chunk arrived
  bool closed = false;    // the server closed the connection

  std::optional<std::string> header(const std::string& name) const {
    for (auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
  std::string body() const {
    std::string out;
    for (auto& c : chunks) out += c;
    return out;
  }
};

// Parses what has arrived so far; false while more is needed.
bool parse(const std::string& in, Raw& out) {
  size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  out = Raw{.closed = out.closed};
  out.status = std::stoi(in.substr(9, 3));
  for (size_t pos = in.find("\r\n") + 2; pos < head_end;) {
    size_t e = in.find("\r\n", pos);
    std::string line = in.substr(pos, e - pos);
    std::string k = line.substr(0, line.find(':')), v = line.substr(line.find(':') + 1);
    for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.headers.emplace_back(k, v.substr(v.find_first_not_of(' ') == std::string::npos ? v.size() : v.find_first_not_of(' ')));
    pos = e + 2;
  }
  for (size_t pos = head_end + 4;;) {
    size_t e = in.find("\r\n", pos);
    if (e == std::string::npos) return false;
    size_t size = std::stoul(in.substr(pos, e - pos), nullptr, 16);
    if (in.size() < e + 2 + size + 2) return false;
    if (size == 0) return out.complete = true;
    out.chunks.push_back(in.substr(e + 2, size));
    pos = e + 2 + size + 2;
  }
}

// What a client read, and whether the connection ended, with a reset instead of a clean end.
struct Received {
  std::string bytes;
  bool ended = false, reset = false;
};

// Reads until `done(bytes)`, the connection's end, or the time is up. With `pace`, takes at
// most `bite` bytes at a time and sleeps `pace` between reads: a slow client.
template <class Done>
Received receive(int fd, std::chrono::milliseconds timeout, size_t bite, std::chrono::milliseconds pace, Done done) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Received out;
  std::vector<char> tmp(bite);
  while (!done(out.bytes)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, tmp.data(), tmp.size(), 0);
    if (n <= 0) {
      out.ended = true;
      out.reset = n < 0 && errno == ECONNRESET;
      break;
    }
    out.bytes.append(tmp.data(), static_cast<size_t>(n));
    if (pace.count()) std::this_thread::sleep_for(pace);
  }
  return out;
}

// Reads until the body is complete, the server closes, or the time is up.
Raw read_raw(int fd, std::chrono::milliseconds timeout = 10s, size_t bite = 65536, std::chrono::milliseconds pace = 0ms) {
  Raw out;
  Received got = receive(fd, timeout, bite, pace, [&](const std::string& in) { return parse(in, out) && out.complete; });
  out.closed = got.ended;
  parse(got.bytes, out);
  return out;
}

// What arrived until the connection ended: the head, every byte after it, and how it ended.
struct Ended {
  std::string head, body;
  bool ended = false, reset = false;

  std::optional<std::string> header(const std::string& name) const {
    std::string lower = head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t at = lower.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::nullopt;
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
  // The body looks whole to a client that has only the connection's end and the length.
  bool looks_complete() const {
    auto length = header("content-length");
    return ended && !reset && (!length || std::to_string(body.size()) == *length);
  }
};

Ended ended(const Received& got) {
  Ended out{.ended = got.ended, .reset = got.reset};
  size_t head_end = got.bytes.find("\r\n\r\n");
  out.head = got.bytes.substr(0, head_end == std::string::npos ? got.bytes.size() : head_end + 2);
  if (head_end != std::string::npos) out.body = got.bytes.substr(head_end + 4);
  return out;
}

Ended read_to_end(int fd, std::chrono::milliseconds timeout = 10s, size_t bite = 65536,
                  std::chrono::milliseconds pace = 0ms) {
  return ended(receive(fd, timeout, bite, pace, [](const std::string&) { return false; }));
}

// `n` chunks of 64 KiB, each different; `all` gets their bytes.
Reply big_file(int n, std::string* all = nullptr) {
  Reply file;
  for (int i = 0; i < n; ++i) {
    std::string piece(65536, static_cast<char>('a' + i % 26));
    piece.replace(0, std::to_string(i).size(), std::to_string(i));
    if (all) *all += piece;
    file.messages.push_back(chunk(piece));
  }
  return file;
}

class Files : public GatewaySuite {
 protected:
  static Raw download(const std::string& target, const Headers& headers = {}) {
    HttpClient c(gw->port);
    std::string req = "GET " + target + " HTTP/1.1\r\nhost: localhost\r\n";
    for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    c.send_raw(req + "\r\n");
    return read_raw(c.fd());
  }
  static bool logged(const std::string& text) { return gw->process->wait_for(text, scaled(5s)); }
};

TEST_F(Files, DownloadSendsEachNonEmptyChunkAsOneHttpChunk) {
  gw->user.on("FindFileInfo", Reply::bytes(file_info("report.pdf")));
  gw->user.on("StreamDownloadedFile", chunks({"", "first", "", "second part", "3", ""}));
  size_t mark = log_mark();
  Raw r = download("/v1/files/f%201", {{"authorization", "Bearer ignored"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=report.pdf");
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_FALSE(r.header("content-length"));
  EXPECT_EQ(r.chunks, (std::vector<std::string>{"first", "second part", "3"}));
  EXPECT_TRUE(r.complete);

  auto calls = user_calls();
  ASSERT_EQ(calls.size(), 2u);
  uv1::FindFileInfoRequest find;
  find.set_id("f 1");
  EXPECT_EQ(calls[0].method, "/tarvex.user.v1.User/FindFileInfo");
  EXPECT_EQ(calls[0].request, find.SerializeAsString());
  EXPECT_EQ(calls[1].method, "/tarvex.user.v1.User/StreamDownloadedFile");
  EXPECT_EQ(calls[1].parsed<uv1::StreamDownloadedFileRequest>().id(), "f 1");
  for (auto& c : calls) EXPECT_FALSE(c.header("authorization")) << c.method;

  EXPECT_TRUE(logged("DEBUG tarvex_rest_server_new::v1::files] Terminating"));
  bool entry = false;
  for (auto& l : log_since(mark))
    entry = entry || l.find("TRACE tarvex_rest_server_new::v1::files] get(f 1)") != std::string::npos;
  EXPECT_TRUE(entry);
}

TEST_F(Files, CompleteDownloadsKeepTheConnection) {
  HttpClient c(gw->port);
  for (auto pieces : std::vector<std::vector<std::string>>{{}, {""}, {"abc", "def"}}) {
    gw->user.on("FindFileInfo", Reply::bytes(file_info("")));
    gw->user.on("StreamDownloadedFile", chunks(pieces));
    auto r = c.get("/v1/files/f1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"\"");
    std::string all;
    for (auto& p : pieces) all += p;
    EXPECT_EQ(r.body, all);
  }
  EXPECT_EQ(c.get("/v1/health").status, 200);
}

TEST_F(Files, AnHttp10ClientGetsTheBodyUnchunkedUntilTheConnectionEnds) {
  gw->user.on("FindFileInfo", Reply::bytes(file_info("a.txt")));
  gw->user.on("StreamDownloadedFile", chunks({"abc", "", "def"}));
  HttpClient c(gw->port);
  c.send_raw("GET /v1/files/f1 HTTP/1.0\r\n\r\n");
  auto r = c.read_response();  // without a length, the body runs to the end of the connection
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->has("transfer-encoding"));
  EXPECT_FALSE(r->has("content-length"));
  EXPECT_EQ(r->body, "abcdef");
  EXPECT_TRUE(c.closed());
}

// The body is the stream's bytes whatever size the file information gives (the size is 32
// bits, so wrong for large files, and often unset): it neither frames, cuts nor holds back a
// byte. Only a stream that ends cleanly ends like a complete body: with the last-chunk over
// HTTP/1.1, with a clean close over HTTP/1.0; a failed one without the last-chunk, or with a
// reset.
TEST_F(Files, TheBodyIsTheStreamWhateverTheSize) {
  const grpc::Status gone(grpc::StatusCode::UNAVAILABLE, "gone");
  struct Stream {
    std::string name;
    Reply reply;
    bool clean;
  };
  const std::vector<Stream> streams = {
      {"one chunk", chunks({"data"}), true},
      {"three chunks", chunks({"one", "", "two", "three"}), true},
      {"three chunks, then fails", chunks({"one", "two", "three"}, gone), false},
      {"no messages", chunks({}), true},
      {"only empty chunks", chunks({"", ""}), true},
      {"empty chunks, then fails", chunks({"", ""}, gone), false},
  };
  for (auto& s : streams) {
    std::vector<std::string> pieces;
    std::string all;
    for (auto& m : s.reply.messages) {
      uv1::StreamDownloadedFileResponse piece;
      piece.ParseFromString(m);
      all += piece.chunk();
      if (!piece.chunk().empty()) pieces.push_back(piece.chunk());
    }
    // 0 (unset), smaller (3 is the first chunk's length), equal, larger, and the most 32 bits hold.
    const uint32_t n = static_cast<uint32_t>(all.size());
    std::set<uint32_t> sizes = {0, 3, n, n + 1, UINT32_MAX};
    if (n > 0) sizes.insert(n - 1);
    for (uint32_t size : sizes) {
      const std::string what = s.name + ", size " + std::to_string(size);
      gw->user.on("FindFileInfo", Reply::bytes(file_info("a.txt", size)));
      gw->user.on("StreamDownloadedFile", s.reply);
      Raw r = download("/v1/files/f1");
      EXPECT_EQ(r.status, 200) << what;
      EXPECT_EQ(r.header("transfer-encoding"), "chunked") << what;
      EXPECT_FALSE(r.header("content-length")) << what;
      EXPECT_EQ(r.chunks, pieces) << what;
      EXPECT_EQ(r.complete, s.clean) << what;
      EXPECT_EQ(r.closed, !s.clean) << what;

      gw->user.on("FindFileInfo", Reply::bytes(file_info("a.txt", size)));
      gw->user.on("StreamDownloadedFile", s.reply);
      HttpClient old(gw->port);
      old.send_raw("GET /v1/files/f1 HTTP/1.0\r\n\r\n");
      Ended e = read_to_end(old.fd());
      EXPECT_TRUE(e.head.starts_with("HTTP/1.0 200 OK\r\n")) << what << ": " << e.head;
      EXPECT_FALSE(e.header("transfer-encoding")) << what;
      EXPECT_FALSE(e.header("content-length")) << what;
      EXPECT_EQ(e.body, all) << what;
      EXPECT_TRUE(e.ended) << what;
      EXPECT_EQ(e.reset, !s.clean) << what;
    }
  }
}

TEST_F(Files, FailuresBeforeTheBodyAreStatusAnswers) {
  struct Case {
    std::string name;
    Reply find, stream;
    int status;
    std::string body;
    bool streamed;  // StreamDownloadedFile was called
  };
  std::vector<Case> cases = {
      {"unknown id", Reply::error(grpc::StatusCode::NOT_FOUND, "no file f1"), chunks({"x"}), 404, "no file f1", false},
      {"no file_info", Reply::bytes(""), chunks({"x"}), 500, "Missing record in response.", false},
      {"stream refused", Reply::bytes(file_info("a.txt")), Reply::error(grpc::StatusCode::PERMISSION_DENIED, "not yours"),
       403, "not yours", true},
      {"stream unavailable", Reply::bytes(file_info("a.txt")), Reply::error(grpc::StatusCode::UNAVAILABLE, "later"), 503,
       "later", true},
  };
  for (auto& c : cases) {
    gw->user.clear();
    gw->user.on("FindFileInfo", c.find);
    gw->user.on("StreamDownloadedFile", c.stream);
    auto r = gw->get("/v1/files/f1");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_FALSE(r.has("content-type")) << c.name;
    EXPECT_FALSE(r.has("content-disposition")) << c.name;
    EXPECT_EQ(gw->user.calls("StreamDownloadedFile").size(), c.streamed ? 1u : 0u) << c.name;
  }
}

TEST_F(Files, AFailureInTheBodyEndsTheConnectionWithoutTheLastChunk) {
  struct Case {
    std::string name;
    Reply stream;
    std::vector<std::string> delivered;
  };
  Reply malformed = chunks({"one"});
  malformed.messages.push_back(std::string("\x0a\x05" "ab", 4));  // a chunk cut short
  std::vector<Case> cases = {
      {"status after two chunks", chunks({"one", "two"}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")), {"one", "two"}},
      {"status before any chunk", chunks({""}, grpc::Status(grpc::StatusCode::INTERNAL, "broke")), {}},
      {"malformed message", malformed, {"one"}},
  };
  for (auto& c : cases) {
    gw->user.on("FindFileInfo", Reply::bytes(file_info("a.txt")));
    gw->user.on("StreamDownloadedFile", c.stream);
    Raw r = download("/v1/files/f1");
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.chunks, c.delivered) << c.name;
    EXPECT_FALSE(r.complete) << c.name;
    EXPECT_TRUE(r.closed) << c.name;
  }
}

TEST_F(Files, NamesThatAreNotTokensAreQuotedAndEncoded) {
  struct Case {
    std::string name, disposition;  // empty disposition: refused
  };
  const std::vector<Case> cases = {
      {"report.pdf", "attachment; filename=report.pdf"},
      {"100%_v1.2~#!", "attachment; filename=100%_v1.2~#!"},
      {"", "attachment; filename=\"\""},
      {"my report.pdf", "attachment; filename=\"my report.pdf\""},
      {"say \"hi\".txt", "attachment; filename=\"say \\\"hi\\\".txt\""},
      {"back\\slash", "attachment; filename=\"back\\\\slash\""},
      {"a.txt; filename=evil.exe", "attachment; filename=\"a.txt; filename=evil.exe\""},
      {"a,b", "attachment; filename=\"a,b\""},
      {"tab\there", "attachment; filename=\"tab\there\""},
      {"caf\xc3\xa9.txt", "attachment; filename=\"caf_.txt\"; filename*=UTF-8''caf%C3%A9.txt"},
      {"\xe6\x97\xa5 \"x\".txt", "attachment; filename=\"_ \\\"x\\\".txt\"; filename*=UTF-8''%E6%97%A5%20%22x%22.txt"},
      {"a\r\nset-cookie: s=1", ""},
      {"line\nfeed", ""},
      {std::string("nul\0byte", 8), ""},
      {"del\x7f", ""},
      {"esc\x1b", ""},
      // The longest value a head field can carry here, 65,533 bytes, in each form; one byte
      // more, or a name as long as a reply may be, is refused the same way.
      {std::string(65512, 'n'), "attachment; filename=" + std::string(65512, 'n')},
      {std::string(65513, 'n'), ""},
      {" " + std::string(65509, 'q'), "attachment; filename=\" " + std::string(65509, 'q') + "\""},
      {" " + std::string(65510, 'q'), ""},
      {"\xc3\xa9" + std::string(32742, 'u'), "attachment; filename=\"_" + std::string(32742, 'u') +
                                                "\"; filename*=UTF-8''%C3%A9" + std::string(32742, 'u')},
      {"\xc3\xa9" + std::string(32743, 'u'), ""},
      {std::string((4 << 20) - 1024, 'n'), ""},
  };
  for (auto& c : cases) {
    gw->user.clear();
    gw->user.on("FindFileInfo", Reply::bytes(file_info(c.name)));
    gw->user.on("StreamDownloadedFile", chunks({"data"}));
    auto r = gw->get("/v1/files/f1");
    const std::string name = c.name.substr(0, 40);
    if (c.disposition.empty()) {
      EXPECT_EQ(r.status, 500) << name;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << name;
      EXPECT_EQ(r.body, "failed to parse header value") << name;
      EXPECT_FALSE(r.has("content-disposition")) << name;
      EXPECT_FALSE(r.has("set-cookie")) << name;
      EXPECT_TRUE(gw->user.calls("StreamDownloadedFile").empty()) << name;
    } else {
      EXPECT_EQ(r.status, 200) << name;
      EXPECT_EQ(r.header("content-disposition"), c.disposition) << name;
      EXPECT_EQ(r.body, "data") << name;
    }
  }
}

TEST_F(Files, ASlowClientGetsEveryByteInOrder) {
  // 4 MiB in 64 KiB chunks, each chunk different, offered far faster than the client reads.
  std::string expected;
  gw->user.on("FindFileInfo", Reply::bytes(file_info("big.bin")));
  gw->user.on("StreamDownloadedFile", big_file(64, &expected));
  HttpClient c(gw->port);
  int small = 16384;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.send_raw("GET /v1/files/f1 HTTP/1.1\r\nhost: localhost\r\n\r\n");
  Raw r = read_raw(c.fd(), 60s, 16384, 1ms);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.chunks.size(), 64u);
  EXPECT_TRUE(r.body() == expected) << "the body differs";
}

// Before the stream opens (the back end never answers it) or after the first chunk.
TEST_F(Files, AClientThatLeavesWhileTheServiceIsSilentCancelsTheCall) {
  Reply opening;
  opening.hang = true;
  Reply silent = chunks({"first", "second"});
  silent.between = scaled(30s);  // nothing after the first chunk for a long time
  struct Case {
    std::string what;
    Reply stream;
    std::vector<std::string> received;
  };
  size_t n = 0;
  for (auto& c : std::vector<Case>{{"opening", opening, {}}, {"streaming", silent, {"first"}}}) {
    gw->user.on("FindFileInfo", Reply::bytes(file_info("a.txt")));
    gw->user.on("StreamDownloadedFile", c.stream);
    {
      HttpClient client(gw->port);
      client.send_raw("GET /v1/files/f1 HTTP/1.1\r\nhost: localhost\r\n\r\n");
      Raw r = read_raw(client.fd(), scaled(1s));
      EXPECT_EQ(r.chunks, c.received) << c.what;
      EXPECT_EQ(gw->user.calls("StreamDownloadedFile").size(), ++n) << c.what;
    }  // the client closes its socket here
    auto deadline = std::chrono::steady_clock::now() + scaled(5s);
    while (gw->user.cancelled("StreamDownloadedFile") < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(gw->user.cancelled("StreamDownloadedFile"), n) << c.what;
    // The worker is free for the next request.
    EXPECT_EQ(gw->get("/v1/health").status, 200) << c.what;
  }
  EXPECT_TRUE(logged("DEBUG tarvex_rest_server_new::v1::files] Terminating"));
}

TEST_F(Files, FileInformationIsTheRecordUnderFileInfo) {
  uv1::FindFileInfoResponse full;
  full.mutable_file_info()->set_id("f1");
  full.mutable_file_info()->set_size(1234);
  full.mutable_file_info()->set_filename("a \"b\".txt");
  full.mutable_file_info()->mutable_created_at()->set_seconds(1700000000);
  uv1::FindFileInfoResponse bare;
  bare.mutable_file_info();
  struct Case {
    std::string reply;
    int status;
    std::string body;
  };
  for (auto& c : std::vector<Case>{
           {full.SerializeAsString(), 200,
            R"({"file_info":{"id":"f1","size":1234,"filename":"a \"b\".txt","createdAt":"2023-11-14T22:13:20+00:00"}})"},
           {bare.SerializeAsString(), 200, R"({"file_info":{"id":"","size":0,"filename":""}})"},
           {"", 500, "Missing record in response."},
       }) {
    gw->user.clear();
    gw->user.on("FindFileInfo", Reply::bytes(c.reply));
    auto r = gw->get("/v1/fileInfos/f%2F1", {{"authorization", "Bearer ignored"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
    auto calls = user_calls();
    ASSERT_EQ(calls.size(), 1u);
    uv1::FindFileInfoRequest find;
    find.set_id("f/1");
    EXPECT_EQ(calls[0].request, find.SerializeAsString());
    EXPECT_FALSE(calls[0].header("authorization"));
  }
  gw->user.on("FindFileInfo", Reply::error(grpc::StatusCode::NOT_FOUND, "no such file"));
  auto r = gw->get("/v1/fileInfos/f1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no such file");
  EXPECT_TRUE(logged("TRACE tarvex_rest_server_new::v1::file_infos] get_single(f1)"));
}

TEST_F(Files, FileGroupsAreAResource) {
  const Headers kAuth = {{"authorization", "Basic dTpw"}, {"content-type", "application/json"}};
  uv1::FileGroup group;
  group.set_id("g1");
  group.set_name("docs");
  group.add_file_info_ids("f1");
  group.add_file_info_ids("");
  std::string record;
  ASSERT_FALSE(json::write(record, group));
  uv1::FindFileGroupResponse one;
  *one.mutable_file_group() = group;
  uv1::FindFileGroupsResponse many;
  *many.add_file_groups() = group;
  many.add_file_groups()->set_id("g0");
  std::string g0;
  ASSERT_FALSE(json::write(g0, many.file_groups(1)));

  struct Case {
    std::string method, target, body;
    std::vector<std::string> rpcs;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/fileGroups?filter[name]=x&other", "", {"FindFileGroups"}, 200,
       R"({"fileGroups":[)" + record + "," + g0 + "]}"},
      {"GET", "/v1/fileGroups/g1", "", {"FindFileGroup"}, 200, R"({"fileGroup":)" + record + "}"},
      {"DELETE", "/v1/fileGroups/g1", "", {"DeleteFileGroup"}, 204, ""},
      {"POST", "/v1/fileGroups", R"({"x":[1],"fileGroup":{"name":"docs","file_info_ids":["f1"]}})",
       {"ValidateFileGroup", "CreateFileGroup"}, 200, R"({"fileGroup":)" + record + "}"},
      {"PUT", "/v1/fileGroups", R"([{"id":"g1"}])", {"ValidateFileGroup", "UpdateFileGroup"}, 200,
       R"({"fileGroup":)" + record + "}"},
  };
  for (auto& c : cases) {
    gw->user.clear();
    gw->user.always("FindFileGroups", Reply::message(many));
    for (const char* m : {"FindFileGroup", "CreateFileGroup", "UpdateFileGroup"}) gw->user.always(m, Reply::message(one));
    auto r = gw->request(c.method, c.target, kAuth, c.body);
    std::string what = c.method + " " + c.target;
    EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << what;
    auto calls = user_calls();
    ASSERT_EQ(calls.size(), c.rpcs.size()) << what;
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].method, "/tarvex.user.v1.User/" + c.rpcs[i]) << what;
      EXPECT_EQ(calls[i].header("authorization"), "Basic dTpw") << what;
    }
    if (c.rpcs[0] == "FindFileGroups") {
      EXPECT_EQ(calls[0].request, std::string("\x0a\x00", 2));
    }
    if (c.method == "POST") {
      auto sent = calls[1].parsed<uv1::CreateFileGroupRequest>().file_group();
      EXPECT_EQ(sent.name(), "docs");
      EXPECT_EQ(sent.file_info_ids_size(), 1);
    }

    // Without credentials: refused before any call (the body, when there is one, is read first).
    gw->user.clear();
    r = gw->request(c.method, c.target, {kJson}, c.body);
    EXPECT_EQ(r.status, 401) << what;
    EXPECT_EQ(r.body, "Authorization is required") << what;
    EXPECT_TRUE(user_calls().empty()) << what;
  }

  auto r = gw->request("POST", "/v1/fileGroups", kAuth, R"({"file_group":{}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("Json deserialize error: missing field `fileGroup`")) << r.body;
  EXPECT_EQ(gw->request("PATCH", "/v1/fileGroups", kAuth, "{}").status, 404);
}

// Clients that read slowly or not at all, under a send limit shortened to 1 s.
class SlowReaders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gw = new Gateway(std::map<std::string, std::string>{{"TARVEX_TEST_SEND_LIMIT_MS", "1000"}});
  }
  static void TearDownTestSuite() { delete gw; }
  void SetUp() override { gw->user.clear(); }
  // A client whose socket takes little before it stops the sender.
  static std::unique_ptr<HttpClient> small_client() {
    auto c = std::make_unique<HttpClient>(gw->port);
    int small = 16384;
    ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return c;
  }
  static inline Gateway* gw = nullptr;
};

// Whether the server ended the connection within `wait`, seen without reading from it.
bool cut(int fd, std::chrono::seconds wait = 30s) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    tcp_info info{};
    socklen_t len = sizeof info;
    ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
    if (info.tcpi_state != TCP_ESTABLISHED) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(SlowReaders, AClientThatStopsReadingADownloadIsCutAndTheStreamCancelled) {
  gw->user.on("FindFileInfo", Reply::bytes(file_info("big.bin", 256 * 65536)));
  gw->user.on("StreamDownloadedFile", big_file(256));  // 16 MiB, far more than the sockets hold
  auto c = small_client();
  c->send_raw("GET /v1/files/f1 HTTP/1.1\r\nhost: localhost\r\n\r\n");
  EXPECT_TRUE(cut(c->fd()));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (gw->user.cancelled("StreamDownloadedFile") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(gw->user.cancelled("StreamDownloadedFile"), 1u);
  Raw r = read_raw(c->fd(), 5s);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.complete);
  EXPECT_TRUE(gw->process->wait_for("DEBUG tarvex_rest_server_new::v1::files] Terminating", 5s));
  EXPECT_EQ(gw->get("/v1/health").status, 200);
}

// A list of `n` empty file groups: an answer of 58 bytes a group from a reply of 2.
Reply empty_groups(int n) {
  uv1::FindFileGroupsResponse many;
  for (int i = 0; i < n; ++i) many.add_file_groups();
  return Reply::message(many);
}
constexpr int kLargeList = 120000;  // 7 MB, more than the sockets between client and gateway hold
constexpr const char* kListRequest = "GET /v1/fileGroups HTTP/1.1\r\nhost: localhost\r\nauthorization: Bearer t\r\n";

// A large answer is cut while it is written; one that went whole into the gateway's socket
// buffer is cut once the connection is to close (here after the 5 s of keep-alive), instead
// of waiting there for ever.
TEST_F(SlowReaders, AClientThatStopsReadingAnAnswerIsCut) {
  for (int groups : {kLargeList, 20000}) {
    gw->user.on("FindFileGroups", empty_groups(groups));
    auto c = small_client();
    c->send_raw(std::string(kListRequest) + "\r\n");
    EXPECT_TRUE(cut(c->fd())) << groups;
    Ended e = read_to_end(c->fd(), 5s);
    EXPECT_TRUE(e.head.starts_with("HTTP/1.1 200 OK\r\n")) << groups << ": " << e.head;
    EXPECT_TRUE(e.reset) << groups;
    EXPECT_FALSE(e.looks_complete()) << e.body.size() << " of " << e.header("content-length").value_or("?");
  }
}

// Readers that take 16 KiB every 15 ms need several times the limit for the whole (a download
// and a large answer at once), and free a third of the gateway's socket buffer (what wakes a
// writer) less often than the limit; one that takes 16 KiB every 50 ms of an answer that went
// whole into that buffer is still reading when the connection is to close after its 5 s of
// keep-alive. None is cut: the limit is on progress.
TEST_F(SlowReaders, ASlowButSteadyReaderGetsTheWholeBody) {
  std::string expected;
  gw->user.on("FindFileInfo", Reply::bytes(file_info("big.bin", 96 * 65536)));
  gw->user.on("StreamDownloadedFile", big_file(96, &expected));  // 6 MiB
  auto c = small_client();
  c->send_raw("GET /v1/files/f1 HTTP/1.1\r\nhost: localhost\r\n\r\n");
  Raw r;
  std::thread download([&] { r = read_raw(c->fd(), 90s, 16384, 15ms); });

  gw->user.on("FindFileGroups", empty_groups(kLargeList));
  gw->user.on("FindFileGroups", empty_groups(35000));  // 2 MB
  auto large = small_client();
  large->send_raw(std::string(kListRequest) + "connection: close\r\n\r\n");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (gw->user.calls("FindFileGroups").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  auto held = small_client();
  held->send_raw(std::string(kListRequest) + "\r\n");
  Ended whole;
  std::thread slower([&] { whole = read_to_end(held->fd(), 90s, 16384, 50ms); });
  Ended e = read_to_end(large->fd(), 90s, 16384, 15ms);
  download.join();
  slower.join();

  EXPECT_TRUE(r.complete);
  EXPECT_TRUE(r.body() == expected) << "the body differs: " << r.body().size() << " bytes";
  EXPECT_EQ(gw->user.cancelled("StreamDownloadedFile"), 0u);
  const std::string last = R"({"id":"","name":"","fileInfoIds":[],"createdByUserId":""}]})";
  for (auto* answer : {&e, &whole}) {
    EXPECT_TRUE(answer->looks_complete()) << answer->body.size() << " of " << answer->header("content-length").value_or("?");
    EXPECT_TRUE(answer->body.ends_with(last));
  }
  EXPECT_GT(e.body.size(), 6u << 20);
}

// The send limit's pieces wired together, under a limit of 10 s (the rule itself is driven
// by its unit test): readers on this host that take 2 KiB/s for longer than the limit are
// served to the end, with the kernel's default buffers (a download, whose kernel takes
// nothing for far longer than the limit, so only its unread count shows it reading) or a
// 16 KiB receive buffer (a large list). A client that reads nothing is cut, and its stream
// cancelled.
TEST(SteadySlowReaders, AreServedAtTwoKibASecondWhileOneThatReadsNothingIsCut) {
  constexpr auto kLimit = 10s;
  Gateway g(std::map<std::string, std::string>{
      {"TARVEX_TEST_SEND_LIMIT_MS", std::to_string(std::chrono::milliseconds(kLimit).count())}});
  std::string expected;
  g.user.always("FindFileInfo", Reply::bytes(file_info("big.bin", 256 * 65536)));
  g.user.always("StreamDownloadedFile", big_file(256, &expected));  // 16 MiB, far more than the sockets hold
  g.user.always("FindFileGroups", empty_groups(kLargeList));
  auto open = [&](const std::string& request, int rcvbuf) {
    auto c = std::make_unique<HttpClient>(g.port);
    if (rcvbuf) ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    c->send_raw(request);
    return c;
  };
  const std::string download = "GET /v1/files/f1 HTTP/1.1\r\nhost: localhost\r\n\r\n";
  // Slowly for well past the limit, then at full speed.
  auto steady = [&](int fd) {
    Received slow = receive(fd, 3 * kLimit, 512, 250ms, [](const std::string&) { return false; });
    if (slow.ended) return slow;
    Received rest = receive(fd, scaled(30s), 65536, 0ms, [](const std::string&) { return false; });
    rest.bytes.insert(0, slow.bytes);
    return rest;
  };
  auto reader = open(download, 0);
  auto lister = open(std::string(kListRequest) + "connection: close\r\n\r\n", 16384);
  auto stopped = open(download, 0);
  Received got_download, got_list;
  std::thread read_download([&] { got_download = steady(reader->fd()); });
  std::thread read_list([&] { got_list = steady(lister->fd()); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(cut(stopped->fd(), std::chrono::duration_cast<std::chrono::seconds>(scaled(3 * kLimit))));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit);
  read_download.join();
  read_list.join();

  Raw r;
  parse(got_download.bytes, r);
  EXPECT_TRUE(r.complete) << got_download.bytes.size() << " bytes, reset " << got_download.reset;
  EXPECT_TRUE(r.body() == expected) << "the body differs: " << r.body().size() << " bytes";
  Ended list = ended(got_list);
  EXPECT_TRUE(list.head.starts_with("HTTP/1.1 200 OK\r\n")) << list.head;
  EXPECT_FALSE(list.reset);
  EXPECT_TRUE(list.looks_complete()) << list.body.size() << " of " << list.header("content-length").value_or("?");
  EXPECT_EQ(g.user.cancelled("StreamDownloadedFile"), 1u);
}

// A connection that is to close while its socket still holds part of the answer lets go of a
// client that has taken it all soon after, though the client keeps its side open; until then
// it drops what the client sends. Under a limit of 10 s, so only that end can close it early.
TEST(ClosingConnections, LetGoOfAClientThatTookTheWholeAnswerLongBeforeTheLimit) {
  const auto kLimit = scaled(10s);
  Gateway g(std::map<std::string, std::string>{{"TARVEX_TEST_SEND_LIMIT_MS", std::to_string(kLimit.count())}});
  g.user.always("FindFileGroups", empty_groups(20000));  // 1.2 MB: goes whole into the gateway's socket
  HttpClient c(g.port);
  int small = 16384;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.send_raw(std::string(kListRequest) + "connection: close\r\n\r\n");
  std::this_thread::sleep_for(scaled(1s));
  // A byte sent while the gateway drops what comes is dropped; the connection goes on.
  ASSERT_EQ(::send(c.fd(), "x", 1, MSG_NOSIGNAL), 1);
  Ended e = read_to_end(c.fd(), scaled(5s));
  EXPECT_TRUE(e.ended);
  EXPECT_FALSE(e.reset);
  EXPECT_TRUE(e.looks_complete()) << e.body.size() << " of " << e.header("content-length").value_or("?");
  // The gateway's end of the connection is gone well before the limit: a byte sent now meets
  // a reset.
  std::this_thread::sleep_for(scaled(3s));
  ASSERT_EQ(::send(c.fd(), "x", 1, MSG_NOSIGNAL), 1);
  const auto until = std::chrono::steady_clock::now() + scaled(2s);
  tcp_info info{};
  do {
    std::this_thread::sleep_for(20ms);
    socklen_t len = sizeof info;
    ::getsockopt(c.fd(), IPPROTO_TCP, TCP_INFO, &info, &len);
  } while (info.tcpi_state != TCP_CLOSE && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(info.tcpi_state, TCP_CLOSE);
}

// A download in flight at SIGTERM ends whole, and the process ends as soon as the client has
// taken its last byte, though the client keeps its connection open: a connection that goes
// idle during the stop closes at once, as one idle when the stop began does. The client's
// small socket leaves most of the body in the gateway's, after the gateway's last write.
TEST(FilesStop, TheStopEndsOnceTheLastDownloadIsTaken) {
  Gateway g;
  std::string expected;
  g.user.on("FindFileInfo", Reply::bytes(file_info("big.bin")));
  g.user.on("StreamDownloadedFile", big_file(64, &expected));  // 4 MiB
  HttpClient c(g.port);
  int small = 16384;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.send_raw("GET /v1/files/f1 HTTP/1.1\r\nhost: localhost\r\n\r\n");
  Raw r;
  std::chrono::steady_clock::time_point taken;
  std::thread reader([&] {
    r = read_raw(c.fd(), 60s, 16384, 10ms);  // about 1.5 MB/s: some 3 s in all
    taken = std::chrono::steady_clock::now();
  });
  // The stop begins once the body is on its way.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (g.user.calls("StreamDownloadedFile").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  g.process->signal(SIGTERM);
  reader.join();
  EXPECT_TRUE(r.complete);
  EXPECT_TRUE(r.body() == expected) << "the body differs: " << r.body().size() << " bytes";
  EXPECT_EQ(g.process->wait_exit(30s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - taken, 2s);
}

}  // namespace
}  // namespace tarvex::testing
