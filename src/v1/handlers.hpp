#pragma once
// Every handler the route table names.
#include "http/router.hpp"

namespace tarvex::v1 {
using http::Context;
using http::Response;
using Handler = boost::asio::awaitable<Response>;

namespace health { Handler get(Context&); }
namespace info { Handler get(Context&); }

// The /v1 scope: 34 sub-scopes in registration order.
std::span<const http::Scope> scopes();

}  // namespace tarvex::v1
