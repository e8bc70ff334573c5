/*
 * Parses start-up settings: a back-end http or https URI into host, TLS flag and a host:port
 * target, and a listening port. The URI is checked in order: scheme, then every byte, then the
 * authority, where user info is dropped, an IPv6 literal keeps its brackets, and the port is split
 * off and range-checked. A missing port takes 443 or 80 from the scheme. Each failure leaves a
 * message in `error` and returns nullopt.
 */
#include "startup.hpp"

#include <cctype>

namespace tarvex::startup {

std::optional<BackendAddress> parse_backend_uri(std::string_view uri, std::string& error) {
  auto sep = uri.find("://");
  // "://x" (separator at 0) counts as missing the scheme.
  if (uri.empty() || sep == std::string_view::npos || sep == 0) {
    error = "invalid uri: " + std::string(uri.empty() ? "empty string" : "missing scheme");
    return std::nullopt;
  }
  std::string scheme;
  for (char c : uri.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      error = "invalid uri: invalid scheme";
      return std::nullopt;
    }
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (scheme != "http" && scheme != "https") {
    error = "invalid uri: unsupported scheme " + scheme;
    return std::nullopt;
  }
  // Any control byte, space or byte from 0x7f up refuses the whole URI, path included.
  for (unsigned char c : uri)
    if (c <= 0x20 || c >= 0x7f) {
      error = "invalid uri: invalid character";
      return std::nullopt;
    }
  std::string_view rest = uri.substr(sep + 3);
  // The authority ends at the first "/", "?" or "#"; user info up to the last "@" is dropped.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  BackendAddress a;
  a.tls = scheme == "https";
  std::string_view host = authority, port;
  // "[::1]:50051" gives host "[::1]" and port "50051"; anything after "]" but a colon is refused.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) {
      error = "invalid uri: invalid authority";
      return std::nullopt;
    }
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        error = "invalid uri: invalid authority";
        return std::nullopt;
      }
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // More than five digits is refused here, so `stoul` never sees a number that could overflow.
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c)) || port.size() > 5) {
      error = "invalid uri: invalid port";
      return std::nullopt;
    }
  if (!port.empty() && std::stoul(std::string(port)) > 65535) {
    error = "invalid uri: invalid port";
    return std::nullopt;
  }
  a.host = std::string(host);
  a.target = a.host + ":" + (port.empty() ? std::string(a.tls ? "443" : "80") : std::string(port));
  return a;
}

// The bound is checked after each digit, so the value stays small; "00080" gives 80 and "65536"
// fails.
std::optional<unsigned short> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<unsigned short>(v);
}

}  // namespace tarvex::startup
