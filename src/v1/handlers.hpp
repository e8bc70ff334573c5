/*
 * Declares every /v1 handler the route table uses. The hand-written handlers are declared by
 * signature. The resource and metrics modules go through macros that declare each module's
 * configuration object and let the pattern headers supply its handlers. Each module's own file
 * then defines only the kResource or kStream named here. scopes() hands the finished table to the
 * server.
 */
#pragma once
// Every handler the route table names.
#include "http/router.hpp"
#include "pattern/metrics_stream.hpp"
#include "pattern/resource.hpp"

namespace tarvex::v1 {
using http::Context;
using http::Response;
using Handler = boost::asio::awaitable<Response>;

namespace health { Handler get(Context&); }
namespace info { Handler get(Context&); }
namespace action_accept_invites { Handler get(Context&); }
namespace action_confirm_emails { Handler get(Context&); }
namespace action_post_provision_service_instances { Handler get(Context&); }
namespace tokens { Handler create_token(Context&); Handler refresh_token(Context&); }
namespace files { Handler get(Context&); }

// Resource modules: each declares its Resource; the pattern gives the handlers.
#define TARVEX_RESOURCE_MODULE(mod)           \
  namespace mod {                             \
  extern const resource::Resource kResource;  \
  TARVEX_RESOURCE_HANDLERS(kResource)         \
  }
// Each line expands to an extern kResource plus what TARVEX_RESOURCE_HANDLERS declares for it,
// which includes the delete_, get_many, get_single, post and put that routes.cpp names. Each
// module listed here defines its kResource in its own file.
TARVEX_RESOURCE_MODULE(api_keys)
TARVEX_RESOURCE_MODULE(applications)
TARVEX_RESOURCE_MODULE(chasses)
TARVEX_RESOURCE_MODULE(chassis_types)
TARVEX_RESOURCE_MODULE(data_sources)
TARVEX_RESOURCE_MODULE(device_types)
TARVEX_RESOURCE_MODULE(devices)
TARVEX_RESOURCE_MODULE(endpoints)
TARVEX_RESOURCE_MODULE(facilities)
TARVEX_RESOURCE_MODULE(file_groups)
TARVEX_RESOURCE_MODULE(file_infos)
TARVEX_RESOURCE_MODULE(hat_types)
TARVEX_RESOURCE_MODULE(hats)
TARVEX_RESOURCE_MODULE(invites)
TARVEX_RESOURCE_MODULE(lambda_trigger_types)
TARVEX_RESOURCE_MODULE(lambdas)
TARVEX_RESOURCE_MODULE(linked_accounts)
TARVEX_RESOURCE_MODULE(plans)
TARVEX_RESOURCE_MODULE(roles)
TARVEX_RESOURCE_MODULE(service_instances)
TARVEX_RESOURCE_MODULE(services)
TARVEX_RESOURCE_MODULE(ssh_keys)
TARVEX_RESOURCE_MODULE(tags)
TARVEX_RESOURCE_MODULE(teams)
TARVEX_RESOURCE_MODULE(templates)
TARVEX_RESOURCE_MODULE(users)

// Metrics modules: each declares its stream; one session serves them all.
#define TARVEX_METRICS_MODULE(mod)                   \
  namespace mod {                                    \
  extern const metrics_stream::Declaration kStream;  \
  TARVEX_METRICS_HANDLER(kStream)                    \
  }
TARVEX_METRICS_MODULE(chassis_metrics)
TARVEX_METRICS_MODULE(device_metrics)
TARVEX_METRICS_MODULE(facility_metrics)
TARVEX_METRICS_MODULE(team_metrics)
TARVEX_METRICS_MODULE(user_metrics)
namespace device_metrics { Handler get(Context&); }

// The /v1 scope: 34 sub-scopes in registration order.
std::span<const http::Scope> scopes();

}  // namespace tarvex::v1
