#pragma once
// The one implementation of the metrics WebSocket: the upgrade and its session. A metrics
// module declares only its log target and its server-streaming User method; the request
// ({id, interval}) and item messages are the method's own.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "http/router.hpp"

namespace tarvex::metrics_stream {

struct Declaration {
  std::string_view target;  // "tarvex_rest_server_new::v1::team_metrics"
  std::string_view method;  // "StreamTeamMetrics"
};

// The session's clock. The heartbeat limit is also how long a client may take to hand over
// its token, and how long one send may take.
struct Timing {
  std::chrono::milliseconds ping_period{5000};
  std::chrono::milliseconds heartbeat_limit{10000};
};
// The standard timing; TARVEX_TEST_WS_PING_MS (tests only) shortens it, the limit staying
// twice the period.
const Timing& timing();

boost::asio::awaitable<http::Response> get_ws(const Declaration& d, http::Context& c);

}  // namespace tarvex::metrics_stream

// The upgrade handler of a metrics module.
#define TARVEX_METRICS_HANDLER(D)                                                          \
  inline boost::asio::awaitable<::tarvex::http::Response> get_ws(::tarvex::http::Context& c) { \
    return ::tarvex::metrics_stream::get_ws(D, c);                                         \
  }
