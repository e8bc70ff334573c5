/*
 * Configures the lambda resource for the shared pattern, with five list filters: name, trigger
 * type, owner team, owner user and service.
 */
#include "v1/handlers.hpp"

namespace tarvex::v1::lambdas {

namespace {
constexpr resource::Filter kFilters[] = {
    {"filter[name]", "name"},
    {"filter[triggerType]", "trigger_type"},
    {"filter[ownerTeam]", "owner_team"},
    {"filter[ownerUser]", "owner_user"},
    {"filter[service]", "service"},
};
}  // namespace

// All five resource routes are registered for this resource.
const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::lambdas",
    .name = "Lambda",
    .plural = "Lambdas",
    .single_key = "lambda",
    .list_key = "lambdas",
    .envelope = "JsonLambda",
    .filters = kFilters,
};

}  // namespace tarvex::v1::lambdas
