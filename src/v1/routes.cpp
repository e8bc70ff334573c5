// The whole /v1 table in one place, in registration order.
#include "v1/handlers.hpp"

namespace tarvex::v1 {
namespace {

using http::Pattern;
using http::Route;
using http::Scope;
using V = boost::beast::http::verb;

// The five resource routes of a module that has them all.
#define RESOURCE_ROUTES(del, many, single, post_, put_)          \
  Route{V::delete_, Pattern::Id, "delete", del},                 \
      Route{V::get, Pattern::Scope, "get_many", many},           \
      Route{V::get, Pattern::Id, "get_single", single},          \
      Route{V::post, Pattern::Scope, "post", post_, true},       \
      Route{V::put, Pattern::Scope, "put", put_, true}
// Builds all five routes from a module's handlers by name. A module lacking a put or delete route
// cannot use it and spells out its routes instead, as api keys, endpoints, invites, SSH keys and
// users do.
#define MODULE_ROUTES(m) RESOURCE_ROUTES(m::delete_, m::get_many, m::get_single, m::post, m::put)

// The action links each take one GET by id, answered by a hand-written handler rather than the
// resource pattern.
const Route kActionAcceptInvites[] = {{V::get, Pattern::Id, "get", action_accept_invites::get}};
const Route kActionConfirmEmails[] = {{V::get, Pattern::Id, "get", action_confirm_emails::get}};
const Route kActionPostProvision[] = {{V::get, Pattern::Id, "get", action_post_provision_service_instances::get}};
// No put route: this list is MODULE_ROUTES without its last entry.
const Route kApiKeys[] = {
    {V::delete_, Pattern::Id, "delete", api_keys::delete_},
    {V::get, Pattern::Scope, "get_many", api_keys::get_many},
    {V::get, Pattern::Id, "get_single", api_keys::get_single},
    {V::post, Pattern::Scope, "post", api_keys::post, true},
};
// Resource modules with every route take MODULE_ROUTES alone.
const Route kApplications[] = {MODULE_ROUTES(applications)};
// Chasses, facilities and teams add a metrics WebSocket under the id after the five resource
// routes; devices also add a one-off metrics read.
const Route kChasses[] = {MODULE_ROUTES(chasses), {V::get, Pattern::IdMetricsStream, "get_ws", chassis_metrics::get_ws}};
const Route kChassisTypes[] = {MODULE_ROUTES(chassis_types)};
const Route kDataSources[] = {MODULE_ROUTES(data_sources)};
// The IdMetrics pattern serves device_metrics::get, the Prometheus text read, beside the stream.
const Route kDevices[] = {MODULE_ROUTES(devices),
                          {V::get, Pattern::IdMetrics, "get", device_metrics::get},
                          {V::get, Pattern::IdMetricsStream, "get_ws", device_metrics::get_ws}};
const Route kDeviceTypes[] = {MODULE_ROUTES(device_types)};
// Read only: there is no delete, post or put route.
const Route kEndpoints[] = {
    {V::get, Pattern::Scope, "get_many", endpoints::get_many},
    {V::get, Pattern::Id, "get_single", endpoints::get_single},
};
const Route kFacilities[] = {MODULE_ROUTES(facilities), {V::get, Pattern::IdMetricsStream, "get_ws", facility_metrics::get_ws}};
const Route kFileGroups[] = {MODULE_ROUTES(file_groups)};
// Only single reads are routed; the download in kFiles makes the same lookup before it streams.
const Route kFileInfos[] = {{V::get, Pattern::Id, "get_single", file_infos::get_single}};
// The file download is one GET by id, streamed by files::get.
const Route kFiles[] = {{V::get, Pattern::Id, "get", files::get}};
const Route kHats[] = {MODULE_ROUTES(hats)};
const Route kHatTypes[] = {MODULE_ROUTES(hat_types)};
// Health and info answer at the scope root itself, with no id.
const Route kHealth[] = {{V::get, Pattern::Scope, "get", health::get}};
const Route kInfo[] = {{V::get, Pattern::Scope, "get", info::get}};
// Like api keys and SSH keys, invites have no put route.
const Route kInvites[] = {
    {V::delete_, Pattern::Id, "delete", invites::delete_},
    {V::get, Pattern::Scope, "get_many", invites::get_many},
    {V::get, Pattern::Id, "get_single", invites::get_single},
    {V::post, Pattern::Scope, "post", invites::post, true},
};
const Route kLambdas[] = {MODULE_ROUTES(lambdas)};
const Route kLambdaTriggerTypes[] = {MODULE_ROUTES(lambda_trigger_types)};
const Route kLinkedAccounts[] = {MODULE_ROUTES(linked_accounts)};
const Route kPlans[] = {MODULE_ROUTES(plans)};
const Route kRoles[] = {MODULE_ROUTES(roles)};
const Route kServices[] = {MODULE_ROUTES(services)};
const Route kServiceInstances[] = {MODULE_ROUTES(service_instances)};
// SSH keys have delete, list, read and post, as api keys do.
const Route kSshKeys[] = {
    {V::delete_, Pattern::Id, "delete", ssh_keys::delete_},
    {V::get, Pattern::Scope, "get_many", ssh_keys::get_many},
    {V::get, Pattern::Id, "get_single", ssh_keys::get_single},
    {V::post, Pattern::Scope, "post", ssh_keys::post, true},
};
const Route kTags[] = {MODULE_ROUTES(tags)};
const Route kTeams[] = {MODULE_ROUTES(teams), {V::get, Pattern::IdMetricsStream, "get_ws", team_metrics::get_ws}};
const Route kTemplates[] = {MODULE_ROUTES(templates)};
// Token creation and refresh each have one POST at the scope root, carrying true as the fifth
// field like the other POST routes.
const Route kTokenAuth[] = {{V::post, Pattern::Scope, "create_token", tokens::create_token, true}};
const Route kTokenRefresh[] = {{V::post, Pattern::Scope, "refresh_token", tokens::refresh_token, true}};
// Users can be listed, read, created and streamed, but not deleted or replaced.
const Route kUsers[] = {
    {V::get, Pattern::Scope, "get_many", users::get_many},
    {V::get, Pattern::Id, "get_single", users::get_single},
    {V::post, Pattern::Scope, "post", users::post, true},
    {V::get, Pattern::IdMetricsStream, "get_ws", user_metrics::get_ws},
};

// Thirty-four scopes, kept in registration order. Adding a module therefore needs both a route
// array above and an entry here.
const Scope kScopes[] = {
    {"/actionAcceptInvites", kActionAcceptInvites},
    {"/actionConfirmEmails", kActionConfirmEmails},
    {"/actionPostProvisionServiceInstances", kActionPostProvision},
    {"/apiKeys", kApiKeys},
    {"/applications", kApplications},
    {"/chasses", kChasses},
    {"/chassisTypes", kChassisTypes},
    {"/dataSources", kDataSources},
    {"/devices", kDevices},
    {"/deviceTypes", kDeviceTypes},
    {"/endpoints", kEndpoints},
    {"/facilities", kFacilities},
    {"/fileGroups", kFileGroups},
    {"/fileInfos", kFileInfos},
    {"/files", kFiles},
    {"/hats", kHats},
    {"/hatTypes", kHatTypes},
    {"/health", kHealth},
    {"/info", kInfo},
    {"/invites", kInvites},
    {"/lambdas", kLambdas},
    {"/lambdaTriggerTypes", kLambdaTriggerTypes},
    {"/linkedAccounts", kLinkedAccounts},
    {"/plans", kPlans},
    {"/roles", kRoles},
    {"/services", kServices},
    {"/serviceInstances", kServiceInstances},
    {"/sshKeys", kSshKeys},
    {"/tags", kTags},
    {"/teams", kTeams},
    {"/templates", kTemplates},
    {"/tokenAuth", kTokenAuth},
    {"/tokenRefresh", kTokenRefresh},
    {"/users", kUsers},
};

}  // namespace

// The array converts to a span over static storage, so the view stays valid for the whole run of
// the program.
std::span<const http::Scope> scopes() { return kScopes; }

}  // namespace tarvex::v1
