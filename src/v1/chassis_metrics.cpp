/*
 * Declares the chassis metrics stream, whose handler the shared metrics session provides.
 */
#include "v1/handlers.hpp"

namespace tarvex::v1::chassis_metrics {

const metrics_stream::Declaration kStream{"tarvex_rest_server_new::v1::chassis_metrics", "StreamChassisMetrics"};

}  // namespace tarvex::v1::chassis_metrics
