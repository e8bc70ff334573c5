#pragma once
// One gRPC service over raw bytes: each call is parsed with the method's own message types
// and answered by its Method.
#include <grpcpp/generic/async_generic_service.h>

#include <string>
#include <unordered_map>

#include "methods.hpp"

namespace tarvex::standin {

class Service final : public grpc::CallbackGenericService {
 public:
  Service(const google::protobuf::ServiceDescriptor* service, State& state);
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

 private:
  std::unordered_map<std::string, Method> methods_;
};

}  // namespace tarvex::standin
