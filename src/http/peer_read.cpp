#include "http/peer_read.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace tarvex::http {

namespace {

// The kernel's TCP states that a connected socket can be in (no user header beside
// linux/tcp.h names them).
constexpr std::uint32_t kConnected = (1u << 1) | (1u << 4) | (1u << 5) | (1u << 8);  // ESTABLISHED, FIN_WAIT1/2, CLOSE_WAIT

// Where the count lies in the kernel's answer: an older kernel's shorter tcp_info lacks it.
constexpr std::size_t kReceivedEnd = offsetof(tcp_info, tcpi_bytes_received) + sizeof(std::uint64_t);

}  // namespace

std::optional<std::uint64_t> read_in_all(const PeerSocket& peer) {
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
  ask.req.sdiag_family = peer.v6 ? AF_INET6 : AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  // Only a connected socket can be the client's: a lookup that misses may otherwise answer
  // for a listening one.
  ask.req.idiag_states = kConnected;
  ask.req.id.idiag_sport = htons(peer.client_port);
  ask.req.id.idiag_dport = htons(peer.server_port);
  const std::size_t address_size = peer.v6 ? 16 : 4;
  std::memcpy(ask.req.id.idiag_src, peer.client.data(), address_size);
  std::memcpy(ask.req.id.idiag_dst, peer.server.data(), address_size);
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
    alignas(RTA_ALIGNTO) unsigned char attributes[1024];
  } answer;
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(diag, &answer, sizeof answer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return std::nullopt;
    if (from_len < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
    if (n < static_cast<ssize_t>(NLMSG_HDRLEN) || answer.head.nlmsg_seq != ask.head.nlmsg_seq) continue;
    const auto head_size = static_cast<ssize_t>(NLMSG_LENGTH(sizeof answer.msg));
    if (n < head_size || answer.head.nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
    const inet_diag_msg& m = answer.msg;
    const inet_diag_sockid& id = ask.req.id;
    if (m.idiag_family != ask.req.sdiag_family || m.idiag_state >= 32 || !(kConnected & (1u << m.idiag_state)) ||
        m.id.idiag_sport != id.idiag_sport || m.id.idiag_dport != id.idiag_dport ||
        std::memcmp(m.id.idiag_src, id.idiag_src, sizeof id.idiag_src) != 0 ||
        std::memcmp(m.id.idiag_dst, id.idiag_dst, sizeof id.idiag_dst) != 0)
      return std::nullopt;
    // What the client's kernel received in all, less what it still holds unread.
    const ssize_t in_message = std::min<ssize_t>(n, answer.head.nlmsg_len);
    int left = static_cast<int>(in_message - head_size);
    for (auto* a = reinterpret_cast<rtattr*>(answer.attributes); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
      if (a->rta_type != INET_DIAG_INFO) continue;
      if (RTA_PAYLOAD(a) < kReceivedEnd) return std::nullopt;
      std::uint64_t received = 0;
      std::memcpy(&received, static_cast<const unsigned char*>(RTA_DATA(a)) + offsetof(tcp_info, tcpi_bytes_received),
                  sizeof received);
      if (received < m.idiag_rqueue) return std::nullopt;
      return received - m.idiag_rqueue;
    }
    return std::nullopt;
  }
}

}  // namespace tarvex::http
