/*
 * Declares the facility metrics stream, served by the shared metrics session.
 */
#include "v1/handlers.hpp"

namespace tarvex::v1::facility_metrics {

const metrics_stream::Declaration kStream{"tarvex_rest_server_new::v1::facility_metrics", "StreamFacilityMetrics"};

}  // namespace tarvex::v1::facility_metrics
