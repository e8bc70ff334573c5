/*
 * Declares the SshKey resource for v1, with its names and JSON keys and one filter pairing
 * filter[createdBy] with created_by.
 */
#include "v1/handlers.hpp"

namespace tarvex::v1::ssh_keys {

namespace {
constexpr resource::Filter kFilters[] = {{"filter[createdBy]", "created_by"}};
}  // namespace

const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::ssh_keys",
    .name = "SshKey",
    .plural = "SshKeys",
    .single_key = "sshKey",
    .list_key = "sshKeys",
    .envelope = "JsonSshKey",
    .filters = kFilters,
};

}  // namespace tarvex::v1::ssh_keys
