/*
 * Serves device metrics in two ways. One is the shared stream declared here. The other is a
 * one-off read that calls DeviceTunnelCollectMetrics with the caller's credentials and returns the
 * text unchanged.
 */
#include "log/log.hpp"
#include "pattern/authorize.hpp"
#include "pattern/status_answer.hpp"
#include "tarvex/user/v1/devices_rpc.pb.h"
#include "v1/handlers.hpp"

namespace tarvex::v1::device_metrics {

const metrics_stream::Declaration kStream{"tarvex_rest_server_new::v1::device_metrics", "StreamDeviceMetrics"};

// The device's metrics as Prometheus text, passed on byte for byte and without a content type.
Handler get(Context& ctx) {
  log::entry(kStream.target, "get", ctx.id);
  // Missing or failed credentials end the request before any back-end call is made.
  auto creds = authorize::authorize(ctx.req);
  if (!creds) co_return error_answer(creds.error());
  auto client = authorize::user_client(ctx.state, std::move(*creds));
  tarvex::user::v1::DeviceTunnelCollectMetricsRequest request;
  request.set_device_id(ctx.id);
  auto reply = co_await client.unary<tarvex::user::v1::DeviceTunnelCollectMetricsResponse>("DeviceTunnelCollectMetrics",
                                                                                           request);
  // A failed call is answered with the status it carries.
  if (!reply) co_return error_answer(reply.error());
  Response r(200);
  // The reply's string is moved into the body rather than copied.
  r.body = std::move(*reply->mutable_metrics_in_prometheus_line_format());
  co_return r;
}

}  // namespace tarvex::v1::device_metrics
