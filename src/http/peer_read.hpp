#pragma once
// What a client on this host has read of a connection, asked of the kernel. Apart from the
// socket code: the kernel's own TCP header, which has the count, clashes with the C library's.
#include <array>
#include <cstdint>
#include <optional>

namespace tarvex::http {

// A connection as the client's socket sees it: the client's address and port first.
struct PeerSocket {
  bool v6 = false;
  std::array<std::uint8_t, 16> client{}, server{};  // an IPv4 address in the first four bytes
  std::uint16_t client_port = 0, server_port = 0;
};

// Bytes the client's program has read from its kernel in all, when the kernel tells.
std::optional<std::uint64_t> read_in_all(const PeerSocket& peer);

}  // namespace tarvex::http
