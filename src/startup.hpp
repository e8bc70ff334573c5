#pragma once
// Start-up pieces that tests reach without a process: back-end addresses and the port.
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::startup {

struct BackendAddress {
  bool tls = false;
  std::string host;    // as written, IPv6 literals with their brackets
  std::string target;  // host:port for the gRPC channel
};

// nullopt and `error` set when `uri` is not an http or https URI; an address without a host
// parses but has an empty host (refused later, like a TLS configuration that cannot attach).
std::optional<BackendAddress> parse_backend_uri(std::string_view uri, std::string& error);

// A decimal port 0-65535; leading zeros are allowed.
std::optional<unsigned short> parse_port(std::string_view text);

}  // namespace tarvex::startup
