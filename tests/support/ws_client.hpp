#pragma once
// A blocking WebSocket client over a real socket with its own framing, so tests choose every
// frame (masked, as a client must), see every frame the server sends (pings and close
// payloads included) and nothing is answered behind their back.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/http_client.hpp"

namespace tarvex::testing {

struct WsFrame {
  enum Kind { Text, Binary, Continuation, Ping, Pong, Close, End } kind = End;
  std::string payload;  // Close: the code's two bytes and the reason, as sent
  bool fin = true;

  std::optional<unsigned> close_code() const {
    if (kind != Close || payload.size() < 2) return std::nullopt;
    return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
  }
  std::string close_reason() const { return payload.size() > 2 ? payload.substr(2) : std::string(); }
};

struct WsHandshake {
  int status = 0;
  std::string reason;  // the status line's phrase
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::optional<std::string> header(const std::string& name) const;
};

class WsClient {
 public:
  explicit WsClient(int port) : http_(port) {}

  // Sends the request head (the standard upgrade headers unless `headers` is given), with
  // `early` bytes right behind it in the same write, and reads the answer's head.
  WsHandshake handshake(const std::string& target,
                        std::optional<std::vector<std::pair<std::string, std::string>>> headers = std::nullopt,
                        const std::string& early = "");
  // Opens the socket: 101 or throws.
  void open(const std::string& target);

  void send(WsFrame::Kind kind, const std::string& payload, bool fin = true);
  void text(const std::string& t) { send(WsFrame::Text, t); }
  void auth(const std::string& token) { text(R"({"authorization":"Bearer )" + token + R"("})"); }
  void close(std::optional<unsigned> code, const std::string& reason = "");
  void send_raw(const std::string& bytes) { http_.send_raw(bytes); }

  // The next frame; End when the server closed the connection or nothing came in time.
  WsFrame next(std::chrono::milliseconds timeout = scaled(std::chrono::seconds(5)));
  // The next frame that is not a ping.
  WsFrame next_non_ping(std::chrono::milliseconds timeout = scaled(std::chrono::seconds(5)));
  // Whether the server closed the connection within the timeout (frames before are dropped).
  bool ended(std::chrono::milliseconds timeout = scaled(std::chrono::seconds(5)));
  bool timed_out() const { return timed_out_; }
  int fd() const { return http_.fd(); }

 private:
  bool fill(size_t want, std::chrono::steady_clock::time_point deadline);
  HttpClient http_;  // the socket
  std::string buf_;
  bool timed_out_ = false;
};

// A frame as a client writes it, masked.
std::string ws_frame(unsigned opcode, const std::string& payload, bool fin = true);

}  // namespace tarvex::testing
