#pragma once
// The /v1 route table and the matching rules: method and path alone, no normalisation.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <span>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvex {
// What the application keeps for its handlers (the back-end channels): the server hands it on
// and never looks inside.
struct AppState;
}  // namespace tarvex

namespace tarvex::http {

struct Context {
  const AppState& state;
  const Request& req;
  std::string id;           // the {id} segment, percent-decoded once, invalid UTF-8 replaced
  Connection* conn = nullptr;
};

using Handler = boost::asio::awaitable<Response> (*)(Context&);

enum class Pattern { Scope, Id, IdMetrics, IdMetricsStream };

struct Route {
  beast::http::verb method;
  Pattern pattern;
  std::string_view name;
  Handler handler;     // nullptr: not served yet, answers as unmatched
  bool json_body = false;
};

struct Scope {
  std::string_view path;  // "/devices"
  std::span<const Route> routes;
};

struct Match {
  const Route* route = nullptr;
  std::string id;
};

Match match(std::span<const Scope> scopes, beast::http::verb method, std::string_view path);

}  // namespace tarvex::http
