/*
 * Declares the user-metrics stream by a target name and a StreamAccountMetrics name.
 */
#include "v1/handlers.hpp"

namespace tarvex::v1::user_metrics {

const metrics_stream::Declaration kStream{"tarvex_rest_server_new::v1::user_metrics", "StreamAccountMetrics"};

}  // namespace tarvex::v1::user_metrics
