#include "http/deadline.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace tarvex::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

int untaken(tcp::socket& s) {
  int n = 0;
  ::ioctl(s.native_handle(), SIOCOUTQ, &n);
  return n;
}

// A reader's kernel reopens its window only once much of its buffer is free, so while a slow
// reader on this host reads, nothing the gateway's socket shows may move for longer than the
// send limit; what that kernel says the client has read does.
std::optional<PeerSocket> local_peer(tcp::socket& s) {
  boost::system::error_code ec;
  const auto local = s.local_endpoint(ec);
  if (ec) return std::nullopt;
  const auto remote = s.remote_endpoint(ec);
  if (ec || !(remote.address().is_loopback() || remote.address() == local.address())) return std::nullopt;
  PeerSocket peer;
  peer.v6 = remote.address().is_v6();
  auto put = [](const asio::ip::address& a, std::array<std::uint8_t, 16>& out) {
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      std::copy(b.begin(), b.end(), out.begin());
    } else {
      const auto b = a.to_v6().to_bytes();
      std::copy(b.begin(), b.end(), out.begin());
    }
  };
  // The client's socket: its source is the gateway's peer.
  put(remote.address(), peer.client);
  put(local.address(), peer.server);
  peer.client_port = remote.port();
  peer.server_port = local.port();
  return peer;
}

}  // namespace tarvex::http
