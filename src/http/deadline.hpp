#pragma once
// The inactivity limit of a connection's reads and writes on its socket, and the two counts
// that show a client taking bytes; SendProgress decides from them.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/limit.hpp"
#include "http/peer_read.hpp"
#include "http/send_progress.hpp"

namespace tarvex::http {

// Bytes written that the client has not taken yet, as the kernel counts them.
int untaken(boost::asio::ip::tcp::socket& s);

// The client's end of the connection, when the client is on this host: only then can its
// kernel tell what it has read.
std::optional<PeerSocket> local_peer(boost::asio::ip::tcp::socket& s);

// The inactivity limit of a read or a write. Unlike the stream's own expiry it leaves the
// socket open when it fires, so the connection can still answer 408 before it closes.
class Deadline {
 public:
  explicit Deadline(boost::beast::tcp_stream& s) : socket_(s.socket()), limit_(s.get_executor()) {}
  void arm(std::chrono::milliseconds limit) {
    fired_ = false;
    limit_.arm(limit, [this] { fire(); });
  }
  // A write's limit runs from the last time the client took bytes, as SendProgress sees it:
  // the socket wakes a writer only once a third of its buffer is free, so its queue and what
  // a client on this host has read show a slow reader's progress in between. It also fires
  // once the client has taken every byte, as nothing is left to wait for.
  void arm_send(std::chrono::milliseconds limit, SendProgress::Looks looks) {
    fired_ = false;
    progress_.start(Clock::now(), limit, looks, untaken(socket_));
    watch_send();
  }
  void disarm() { limit_.disarm(); }
  bool fired() const { return fired_; }

 private:
  using Clock = SendProgress::Clock;
  void watch_send() {
    limit_.arm(progress_.next_look() - Clock::now(), [this] {
      if (progress_.look(Clock::now(), untaken(socket_), read_by_peer())) return fire();
      watch_send();
    });
  }
  // A connection's ends never move: where the client is, is found at the first look.
  std::optional<std::uint64_t> read_by_peer() {
    if (!peer_found_) {
      peer_ = local_peer(socket_);
      peer_found_ = true;
    }
    return peer_ ? read_in_all(*peer_) : std::nullopt;
  }
  void fire() {
    fired_ = true;
    boost::beast::error_code ignored;
    socket_.cancel(ignored);
  }
  boost::asio::ip::tcp::socket& socket_;
  Limit limit_;  // its expiries reach this object only while it lives
  SendProgress progress_;
  std::optional<PeerSocket> peer_;
  bool peer_found_ = false;
  bool fired_ = false;
};

}  // namespace tarvex::http
