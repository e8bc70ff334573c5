#include "json/envelope.hpp"
#include "json/fields.hpp"
#include "tarvex/user/v1/accounts_rpc.pb.h"
#include "v1/handlers.hpp"

namespace tarvex::v1::users {

namespace {

namespace uv1 = tarvex::user::v1;
using json::FieldKind;

constexpr resource::Filter kFilters[] = {{"filter[email]", "email"}};

// Sign-up takes five texts, not an account: nothing else of the body may reach the account
// (no id, no confirmation flag, no roles).
constexpr json::FieldSpec kNewUserFields[] = {
    {"first", FieldKind::OptionalString},    {"last", FieldKind::OptionalString},
    {"email", FieldKind::OptionalString},    {"username", FieldKind::OptionalString},
    {"password", FieldKind::OptionalString},
};

std::optional<json::Error> read_new_user(std::string_view body, google::protobuf::Message& record,
                                         google::protobuf::Message& request) {
  json::FieldValue v[5];
  auto read_fields = [&v](json::Tokenizer& t) {
    return json::read_record(t, {"NewUserAndPassword", kNewUserFields}, v);
  };
  if (auto refused = json::read_envelope(body, {"user", "JsonNewUserAndPassword"}, read_fields)) return refused;
  auto& account = *google::protobuf::DynamicCastToGenerated<uv1::Account>(&record);
  if (v[0].text) account.set_first(std::move(*v[0].text));
  if (v[1].text) account.set_last(std::move(*v[1].text));
  if (v[2].text) account.set_email(std::move(*v[2].text));
  account.set_username(v[3].text.value_or(""));
  google::protobuf::DynamicCastToGenerated<uv1::CreateAccountRequest>(&request)->set_password(
      v[4].text.value_or(""));
  return std::nullopt;
}

}  // namespace

// Accounts are listed and read on the caller's behalf; sign-up is open and sends no credentials.
const resource::Resource kResource{
    .target = "tarvex_rest_server_new::v1::users",
    .name = "Account",
    .plural = "Accounts",
    .single_key = "user",
    .list_key = "users",
    .envelope = "JsonUser",
    .plain = resource::Post,
    .filters = kFilters,
    .read_body = read_new_user,
};

}  // namespace tarvex::v1::users
