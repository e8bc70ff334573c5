#pragma once
// URLs as browsers read them (WHATWG rules): absolute parsing, resolution against a base,
// serialization and the form-urlencoded query serializer. One parser for the whole system,
// so an address is judged the same way wherever a setting or a redirect takes one.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/status_error.hpp"

namespace tarvex::url {

enum class ParseError {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
  SetHostOnCannotBeABaseUrl,
  Overflow,
};

// "empty host", "invalid port number", "relative URL without a base", ...
std::string_view message(ParseError e);
// A refused address as a request failure: InvalidArgument with the parser's text.
StatusError status_error(ParseError e);

enum class HostKind { None, Empty, Domain, Ipv4, Ipv6, Opaque };

class Url {
 public:
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  HostKind host_kind() const { return host_kind_; }
  // The serialized host: a domain in ASCII, a dotted IPv4 address, an IPv6 address in
  // brackets; empty when there is none.
  const std::string& host() const { return host_; }
  // Absent when none was given or it is the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::uint16_t> port_or_default() const;
  bool opaque_path() const { return opaque_; }
  // The serialized path: "/a/b", or the opaque path as it stands.
  std::string path() const;
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The path and the query, as an HTTP request target names them.
  std::string request_target() const;
  // The whole address.
  std::string serialize() const;

  // Adds name=value to the query by the form-urlencoded serializer.
  void append_query_pair(std::string_view name, std::string_view value);

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;
  std::optional<std::uint16_t> port_;
  bool opaque_ = false;
  std::string opaque_path_;
  std::vector<std::string> segments_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// A parsed URL or the reason it was refused.
class Parsed {
 public:
  Parsed(Url u) : v_(std::move(u)) {}
  Parsed(ParseError e) : v_(e) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  Url& value() { return std::get<0>(v_); }
  const Url& value() const { return std::get<0>(v_); }
  Url& operator*() { return value(); }
  const Url* operator->() const { return &value(); }
  Url* operator->() { return &value(); }
  ParseError error() const { return std::get<1>(v_); }

 private:
  std::variant<Url, ParseError> v_;
};

// An absolute URL.
Parsed parse(std::string_view input);
// `input` resolved against `base` (a relative reference or an absolute URL).
Parsed parse(std::string_view input, const Url& base);

// One name or value of application/x-www-form-urlencoded: ASCII letters, digits and
// "*-._" stay, a space becomes "+", every other byte becomes %XX.
std::string form_urlencode(std::string_view bytes);
// name=value pairs joined by "&".
std::string form_urlencoded(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

}  // namespace tarvex::url
