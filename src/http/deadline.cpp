#include "http/deadline.hpp"

#include <cstdint>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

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
// send limit; this count does.
std::optional<long> unread_by_peer(tcp::socket& s) {
  boost::system::error_code ec;
  const auto local = s.local_endpoint(ec);
  if (ec) return std::nullopt;
  const auto remote = s.remote_endpoint(ec);
  if (ec || !(remote.address().is_loopback() || remote.address() == local.address())) return std::nullopt;
  // One socket a thread, each worker's own, kept until the process ends; one that could not
  // be made is tried again at the next question.
  thread_local int diag = -1;
  if (diag < 0) diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  thread_local std::uint32_t asked = 0;
  ask.head.nlmsg_seq = ++asked;
  ask.req.sdiag_family = remote.address().is_v4() ? AF_INET : AF_INET6;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  // Only a connected socket can be the client's: a lookup that misses may otherwise answer
  // for a listening one.
  constexpr std::uint32_t connected =
      (1u << TCP_ESTABLISHED) | (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2) | (1u << TCP_CLOSE_WAIT);
  ask.req.idiag_states = connected;
  // The client's socket: its source is the gateway's peer.
  ask.req.id.idiag_sport = htons(remote.port());
  ask.req.id.idiag_dport = htons(local.port());
  auto put = [](const asio::ip::address& a, __be32* out) {
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      std::memcpy(out, b.data(), b.size());
    } else {
      const auto b = a.to_v6().to_bytes();
      std::memcpy(out, b.data(), b.size());
    }
  };
  put(remote.address(), ask.req.id.idiag_src);
  put(local.address(), ask.req.id.idiag_dst);
  ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof ask)
    return std::nullopt;
  // The kernel answers within the send, one datagram (cut to this room if longer); one left
  // from an earlier question is skipped. Only the kernel's answer about that very socket counts.
  struct {
    nlmsghdr head;
    inet_diag_msg msg;
    char attributes[512];
  } answer;
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(diag, &answer, sizeof answer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return std::nullopt;
    if (from_len < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
    if (n < static_cast<ssize_t>(NLMSG_HDRLEN) || answer.head.nlmsg_seq != ask.head.nlmsg_seq) continue;
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof answer.msg)) || answer.head.nlmsg_type != SOCK_DIAG_BY_FAMILY)
      return std::nullopt;
    const inet_diag_msg& m = answer.msg;
    const inet_diag_sockid& id = ask.req.id;
    if (m.idiag_family != ask.req.sdiag_family || m.idiag_state >= 32 || !(connected & (1u << m.idiag_state)) ||
        m.id.idiag_sport != id.idiag_sport || m.id.idiag_dport != id.idiag_dport ||
        std::memcmp(m.id.idiag_src, id.idiag_src, sizeof id.idiag_src) != 0 ||
        std::memcmp(m.id.idiag_dst, id.idiag_dst, sizeof id.idiag_dst) != 0)
      return std::nullopt;
    return m.idiag_rqueue;
  }
}

}  // namespace tarvex::http
