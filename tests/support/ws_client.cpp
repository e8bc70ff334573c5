/*
 * A WebSocket test client that does its own framing and handshake on the socket of an HttpClient.
 * It keeps its own buffer, buf_, and every reader takes bytes from its front. handshake writes the
 * request, reads up to the blank line, parses the status and headers and skips a refusal's body.
 * Any bytes after that stay in buf_ for next. next reads one frame at a time through fill, which
 * pulls from the socket until buf_ holds the wanted count, the peer closes, or the deadline
 * passes. Only a deadline sets timed_out_, so callers can tell a timeout from a close.
 */
#include "support/ws_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tarvex::testing {

// A linear search that returns the first match; names are stored lower-cased, so `name` must be
// lower-case too.
std::optional<std::string> WsHandshake::header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

// The first byte is the FIN bit 0x80 plus the opcode, and the length byte always carries the mask
// bit. A 300-byte payload gives 0xFE then 0x01 0x2C, which is 126 marking a 16-bit big-endian
// length.
std::string ws_frame(unsigned opcode, const std::string& payload, bool fin) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  // The same four-byte key goes on every frame, and payload byte i is XORed with key byte i % 4.
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

bool WsClient::fill(size_t want, std::chrono::steady_clock::time_point deadline) {
  while (buf_.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out_ = true;
      return false;
    }
    pollfd p{http_.fd(), POLLIN, 0};
    // A poll timeout or interruption just loops back to check the deadline again.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char tmp[65536];
    ssize_t n = ::recv(http_.fd(), tmp, sizeof tmp, 0);
    // A close or error returns false with timed_out_ unchanged; only the deadline above sets it.
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
  }
  return true;
}

WsHandshake WsClient::handshake(const std::string& target,
                                std::optional<std::vector<std::pair<std::string, std::string>>> headers,
                                const std::string& early) {
  // The defaults apply only when no list is given; an empty list sends no upgrade headers at all.
  if (!headers)
    headers = {{"upgrade", "websocket"},
               {"connection", "Upgrade"},
               {"sec-websocket-version", "13"},
               {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  std::string req = "GET " + target + " HTTP/1.1\r\nhost: localhost\r\n";
  for (auto& [k, v] : *headers) req += k + ": " + v + "\r\n";
  // Head and early bytes go in one write, so the server may see the early bytes right behind the
  // head.
  send_raw(req + "\r\n" + early);
  WsHandshake h;
  auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(buf_.size() + 1, deadline)) return h;
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // The status and reason are read at fixed offsets: in "HTTP/1.1 101 Switching Protocols" they
  // are characters 9 to 11 and everything from 13.
  h.status = std::stoi(status_line.substr(9, 3));
  h.reason = status_line.size() > 13 ? status_line.substr(13) : "";
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // A line without a colon gets an empty value; leading spaces are stripped but trailing ones
    // are kept.
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    h.headers.emplace_back(name, value);
    pos = e + 2;
  }
  // A refusal's body, if any, is skipped.
  if (h.status != 101)
    if (auto len = h.header("content-length"); len && std::stoul(*len) > 0) {
      // If fill fails, whatever part of the body arrived is still erased.
      fill(std::stoul(*len), deadline);
      buf_.erase(0, std::min(buf_.size(), static_cast<size_t>(std::stoul(*len))));
    }
  return h;
}

void WsClient::open(const std::string& target) {
  auto h = handshake(target);
  if (h.status != 101) throw std::runtime_error("upgrade refused: " + std::to_string(h.status) + " " + h.reason);
}

void WsClient::send(WsFrame::Kind kind, const std::string& payload, bool fin) {
  // Indexed by Kind: Text 1, Binary 2, Continuation 0, Ping 9, Pong 10, Close 8.
  static constexpr unsigned kOpcodes[] = {1, 2, 0, 9, 10, 8};
  send_raw(ws_frame(kOpcodes[kind], payload, fin));
}

void WsClient::close(std::optional<unsigned> code, const std::string& reason) {
  std::string p;
  if (code) {
    // The code goes big-endian before the reason: 1000 becomes 0x03 0xE8; with no code the payload
    // is empty.
    p.push_back(static_cast<char>(*code >> 8));
    p.push_back(static_cast<char>(*code & 0xff));
    p += reason;
  }
  send(WsFrame::Close, p);
}

WsFrame WsClient::next(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  WsFrame f;
  // Reset per call, so timed_out() describes only the latest read.
  timed_out_ = false;
  if (!fill(2, deadline)) return f;
  auto b0 = static_cast<unsigned char>(buf_[0]);
  auto b1 = static_cast<unsigned char>(buf_[1]);
  // The mask bit is dropped from the length; 126 means two more length bytes and 127 means eight,
  // read big-endian below.
  size_t head = 2, len = b1 & 0x7f;
  if (len == 126) head = 4;
  if (len == 127) head = 10;
  if (!fill(head, deadline)) return f;
  if (len >= 126) {
    len = 0;
    for (size_t i = 2; i < head; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[i]);
  }
  if (!fill(head + len, deadline)) return f;
  f.payload = buf_.substr(head, len);
  buf_.erase(0, head + len);
  f.fin = b0 & 0x80;
  switch (b0 & 0x0f) {
    case 0: f.kind = WsFrame::Continuation; break;
    case 1: f.kind = WsFrame::Text; break;
    case 2: f.kind = WsFrame::Binary; break;
    case 8: f.kind = WsFrame::Close; break;
    case 9: f.kind = WsFrame::Ping; break;
    case 10: f.kind = WsFrame::Pong; break;
    // An unknown opcode reports End with timed_out_ false, the same as a closed connection.
    default: f.kind = WsFrame::End;
  }
  return f;
}

WsFrame WsClient::next_non_ping(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At least 1 ms, so once time has run out next still returns End through its deadline.
    WsFrame f = next(std::max(left, std::chrono::milliseconds(1)));
    if (f.kind != WsFrame::Ping) return f;
  }
}

bool WsClient::ended(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    WsFrame f = next(std::max(left, std::chrono::milliseconds(1)));
    // Frames before the end are discarded; true when End came without the deadline passing.
    if (f.kind == WsFrame::End) return !timed_out_;
  }
}

}  // namespace tarvex::testing
