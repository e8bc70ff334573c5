/*
 * Configures the invite resource for the shared pattern, with list filters by creator, recipient,
 * team and type.
 */
#include "v1/handlers.hpp"

namespace tarvex::v1::invites {

namespace {
// "filter[type]=JoinATeam" names IT_JoinATeam; any other value asks for IT_Unknown.
constexpr resource::Filter kFilters[] = {
    {"filter[createdBy]", "created_by"},
    {"filter[recipientEmail]", "recipient_email"},
    {"filter[team]", "team"},
    {"filter[type]", "type", resource::Kind::Enum, "IT_"},
};
}  // namespace

// The route table gives invites delete, list, read and post, but no put.
const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::invites",
    .name = "Invite",
    .plural = "Invites",
    .single_key = "invite",
    .list_key = "invites",
    .envelope = "JsonInvite",
    .filters = kFilters,
};

}  // namespace tarvex::v1::invites
