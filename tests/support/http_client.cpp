/*
 * Provides a minimal blocking HTTP/1.1 client over a loopback socket that tests drive byte by
 * byte. Requests are written raw; responses are parsed from an internal buffer that `fill` grows
 * one `recv` at a time until a deadline, and bytes past one response stay buffered for the next
 * `read_response` on the same connection. `closed` reads until the server ends the connection.
 * `http_request` makes one connection per request.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <stdexcept>

namespace tarvex::testing {

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

HttpClient::HttpClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpClient::send_raw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early; the response tells
    off += static_cast<size_t>(n);
  }
}

// Does one poll and one recv; returns false on timeout, error or end of stream, so callers stop on
// any of them.
bool HttpClient::fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::optional<HttpResponse> HttpClient::read_response(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t head_end;
  while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  std::string head = buf_.substr(0, head_end);
  buf_.erase(0, head_end + 4);
  HttpResponse r;
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // The three digits after the first space are the status, so "HTTP/1.1 204 No Content" gives 204.
  r.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    std::string k = line.substr(0, colon), v = line.substr(colon + 1);
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace_back(k, v);
    pos = e + 2;
  }
  // These statuses carry no body whatever the headers say, so reading stops at the head.
  bool no_body = r.status == 204 || r.status == 304 || r.status < 200;
  if (no_body) return r;
  // Chunked bodies come first: each chunk is a hex size line, e.g. "1a" for 26 bytes, then the
  // data and its CRLF; a zero size ends the body. A timeout returns what was read so far.
  if (auto te = r.header("transfer-encoding"); te && te->find("chunked") != std::string::npos) {
    for (;;) {
      size_t e;
      while ((e = buf_.find("\r\n")) == std::string::npos)
        if (!fill(deadline)) return r;
      size_t size = std::stoul(buf_.substr(0, e), nullptr, 16);
      buf_.erase(0, e + 2);
      while (buf_.size() < size + 2)
        if (!fill(deadline)) return r;
      r.body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
      if (size == 0) break;
    }
    return r;
  }
  // With a length it reads at most that many bytes; a short body after the deadline is returned as
  // is.
  if (auto cl = r.header("content-length")) {
    size_t n = std::stoul(*cl);
    while (buf_.size() < n)
      if (!fill(deadline)) break;
    r.body = buf_.substr(0, n);
    buf_.erase(0, std::min(n, buf_.size()));
    return r;
  }
  // Without chunking or length the body runs to the end of the connection or the deadline.
  while (fill(deadline)) {
  }
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

// True when the server ends the connection or it errors in time; data that arrives first is kept
// in the buffer.
bool HttpClient::closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

HttpResponse HttpClient::request(const std::string& method, const std::string& target,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string& body, bool with_length) {
  std::string req = method + " " + target + " HTTP/1.1\r\nhost: localhost\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // An empty POST or PUT still sends "content-length: 0"; `with_length` false leaves the header
  // out.
  if (with_length && (!body.empty() || method == "POST" || method == "PUT"))
    req += "content-length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  send_raw(req);
  auto r = read_response();
  if (!r) throw std::runtime_error("no response to " + method + " " + target);
  return *r;
}

HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  HttpClient c(port);
  return c.request(method, target, headers, body);
}

// Frames `data` as one chunk: "hello" gives "5\r\nhello\r\n", and "" gives "0\r\n\r\n", the last
// chunk.
std::string chunk_of(const std::string& data) {
  char size[24];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size, static_cast<size_t>(n)) + data + "\r\n";
}

}  // namespace tarvex::testing
