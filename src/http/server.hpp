#pragma once
// One acceptor hands each connection to one of N single-threaded workers; each worker owns
// its io_context and its own AppState. Nothing is shared between workers but the channels.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <span>

#include "http/router.hpp"

namespace tarvex::http {

struct ServerSettings {
  size_t max_connections_per_worker = 25600;
  // Runs a worker's io_context on the worker's thread (io_context::run when unset).
  void (*run)(boost::asio::io_context&) = nullptr;
};

// Opens the listening socket: address reuse on, IPv4. Throws boost::system::system_error.
boost::asio::ip::tcp::acceptor listen(boost::asio::io_context& ctx, const boost::asio::ip::tcp::endpoint& ep,
                                      int backlog);

// Serves until SIGTERM (graceful: requests in flight finish, up to 30 s) or SIGINT/SIGQUIT
// (at once). Returns when the server has stopped.
// `signals` must be set up before the listening line is written, so no stop signal is lost.
// One worker runs for each of `states`, which it hands to its handlers.
void serve(boost::asio::io_context& main_ctx, boost::asio::signal_set& signals, boost::asio::ip::tcp::acceptor& acceptor,
           std::span<const Scope> scopes, std::span<const AppState* const> states, const ServerSettings& settings);

}  // namespace tarvex::http
