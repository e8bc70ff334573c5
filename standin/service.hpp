#pragma once
// One gRPC service over raw bytes: each call is parsed with the method's own message types
// and answered by its Method.
#include <grpcpp/generic/async_generic_service.h>

#include <string>
#include <unordered_map>

#include "methods.hpp"

namespace tarvex::standin {

// What the User service takes as credentials: bearer tokens signed with the gateway's
// key, or the demo account's basic credentials. Calls without credentials pass, as the
// gateway's public routes make them.
struct Credentials {
  std::string jwt_secret;  // empty: no bearer token is taken
  std::string basic;       // "Basic " + base64(user ":" password)
  bool check(std::string_view authorization) const;
};

class Service final : public grpc::CallbackGenericService {
 public:
  Service(const google::protobuf::ServiceDescriptor* service, State& state, const Credentials* credentials = nullptr);
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

 private:
  std::unordered_map<std::string, Method> methods_;
  const Credentials* credentials_;
};

}  // namespace tarvex::standin
