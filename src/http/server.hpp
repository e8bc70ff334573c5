#pragma once
// One acceptor hands each connection to one of N single-threaded workers; each worker owns
// its io_context and its AppState. Nothing is shared between workers but the channels.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <span>
#include <string>

#include "core/app_state.hpp"
#include "http/router.hpp"

namespace tarvex::http {

struct ServerSettings {
  size_t workers = 2;
  size_t max_connections_per_worker = 25600;
  int backlog = 128;
  // Runs a worker's io_context on the worker's thread (io_context::run when unset).
  void (*run)(boost::asio::io_context&) = nullptr;
};

// The limits every request is read with: a 32 KiB head, a body of any framed length (the
// decoded body is what is counted).
void limit_parser(beast::http::request_parser<beast::http::buffer_body>& parser);

// Opens the listening socket: address reuse on, IPv4. Throws boost::system::system_error.
boost::asio::ip::tcp::acceptor listen(boost::asio::io_context& ctx, const boost::asio::ip::tcp::endpoint& ep,
                                      int backlog);

// The head of an answer as the connection sends it, before the body: the status line, the
// handler's headers, then Date, x-content-type-options, Connection (where the version needs
// it) and Content-Length (unless there is no body), by beast's rules.
std::string answer_head(const Response& r, unsigned version, bool keep_alive);

// Serves until SIGTERM (graceful: requests in flight finish, up to 30 s) or SIGINT/SIGQUIT
// (at once). Returns when the server has stopped.
// `signals` must be set up before the listening line is written, so no stop signal is lost.
void serve(boost::asio::io_context& main_ctx, boost::asio::signal_set& signals, boost::asio::ip::tcp::acceptor& acceptor,
           std::span<const Scope> scopes, const AppState& state, const ServerSettings& settings);

}  // namespace tarvex::http
