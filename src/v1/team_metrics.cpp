/*
 * Declares the v1 team metrics stream by its target and StreamTeamMetrics name.
 */
#include "v1/handlers.hpp"

namespace tarvex::v1::team_metrics {

const metrics_stream::Declaration kStream{"tarvex_rest_server_new::v1::team_metrics", "StreamTeamMetrics"};

}  // namespace tarvex::v1::team_metrics
