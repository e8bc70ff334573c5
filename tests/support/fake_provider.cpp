/*
 * Provides the pieces tests use for a fake HTTPS provider: a certificate authority made once per
 * run and written to a temporary file, server certificates it signs, and a single-threaded Asio
 * server that records each request and answers from per-path replies. Each accepted socket gets
 * its own coroutine that does the TLS handshake, then reads requests in a loop, looks up the reply
 * under the mutex, optionally holds it while watching for the client to give up, and writes it.
 * The mutex guards the replies, records and counters, which the test thread reads and writes while
 * the server thread runs. A separate raw-socket listener with a full accept queue covers
 * connections that never complete.
 */
#include "support/fake_provider.hpp"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

// GCC 12 takes the coroutine frame's aligned allocation and its sized delete for a
// mismatched pair once it inlines both; they are Asio's own matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvex::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Owns one key and frees it on scope exit, so a throwing `check` leaks nothing.
struct Pkey {
  EVP_PKEY* p = nullptr;
  ~Pkey() { EVP_PKEY_free(p); }
};
struct Cert {
  X509* x = nullptr;
  ~Cert() { X509_free(x); }
};

// Every certificate step reports failure by throwing, with `what` naming the step.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

// The context gets both issuer and subject so extensions computed from them, such as the subject
// key hash and the authority key identifier, can be filled in; the extension is freed here after
// `X509_add_ext` has taken its own copy.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Builds an unsigned certificate; with no issuer it names itself as issuer, giving a self-signed
// root, and the caller must add extensions and sign it.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, long serial) {
  X509* x = X509_new();
  // Version value 2 is X.509 v3, needed for the extensions added afterwards.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago, so small clock differences do not make it not yet valid, until seven
  // days ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  return x;
}

// Writes the certificate into a memory BIO and copies the bytes out before the BIO is freed.
std::string pem_of(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // Writes the key unencrypted, since no cipher or passphrase is given.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// Returns -1 for anything that is not a hex digit, which `form_decode` uses to keep a malformed
// escape as literal text.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns '+' into a space and "%XX" into that byte; a '%' without two hex digits after it is copied
// unchanged, so "%zz" stays "%zz".
std::string form_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// Splits the raw body at '&' before decoding, so an escaped "%26" never splits a pair; a pair
// without '=' maps to an empty value and a repeated key keeps its last value. For example
// "a=1&b=x+y%21" gives a → "1" and b → "x y!".
std::map<std::string, std::string> ProviderRequest::form() const {
  std::map<std::string, std::string> out;
  std::string_view rest = body;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    out[form_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
  }
  return out;
}

namespace {

struct Authority {
  Pkey key;
  Cert cert;
  std::string pem;
  std::string file;

  // Makes a P-256 key, a self-signed CA certificate with serial 1 that may only sign certificates
  // and lists, and writes its PEM to a fresh file whose name mkstemp completes from the X pattern.
  Authority() {
    key.p = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    check(key.p != nullptr, "authority key");
    cert.x = make_cert(key.p, "tarvex test authority", nullptr, 1);
    add_ext(cert.x, cert.x, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.x, cert.x, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.x, cert.x, NID_subject_key_identifier, "hash");
    check(X509_sign(cert.x, key.p, EVP_sha256()) > 0, "sign authority");
    pem = pem_of(cert.x);
    char name[] = "/tmp/tarvex-test-ca-XXXXXX";
    int fd = mkstemp(name);
    check(fd >= 0, "authority file");
    check(::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size()), "authority file");
    ::close(fd);
    file = name;
  }
  // The file lives as long as the static authority and is removed when statics are destroyed at
  // exit.
  ~Authority() { std::remove(file.c_str()); }
};

// Made on first use only, and once, even when several threads ask at the same time.
Authority& authority() {
  static Authority a;
  return a;
}

}  // namespace

std::pair<std::string, std::string> test_server_certificate(const std::string& names) {
  Authority& ca = authority();
  Pkey key;
  key.p = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(key.p != nullptr, "server key");
  // Server serials start at 2, after the authority's, and rise atomically so no two server
  // certificates share a serial.
  static std::atomic<long> serial{2};
  Cert cert;
  cert.x = make_cert(key.p, "tarvex test provider", ca.cert.x, serial++);
  add_ext(cert.x, ca.cert.x, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.x, ca.cert.x, NID_key_usage, "critical,digitalSignature");
  add_ext(cert.x, ca.cert.x, NID_ext_key_usage, "serverAuth");
  add_ext(cert.x, ca.cert.x, NID_subject_alt_name, names.c_str());
  // Links the certificate to the authority's subject key identifier so verifiers can find its
  // issuer.
  add_ext(cert.x, ca.cert.x, NID_authority_key_identifier, "keyid");
  check(X509_sign(cert.x, ca.key.p, EVP_sha256()) > 0, "sign server");
  return {pem_of(cert.x), pem_of(key.p)};
}

const std::string& test_ca_file() { return authority().file; }

struct FakeProvider::Impl {
  // A concurrency hint of 1 matches the single thread that runs it.
  asio::io_context ctx{1};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ctx};
  std::thread thread;
  mutable std::mutex mu;
  std::map<std::string, ProviderReply> replies;
  std::vector<ProviderRequest> requests;
  // Counts requests whose client closed or wrote while the reply was held.
  size_t abandoned = 0;

  // Numbers connections after a successful handshake, starting at 1.
  size_t connections = 0;

  // Requests on one connection until the client or an answer closes it.
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    // A client that never finishes the handshake is cut off after ten seconds.
    beast::get_lowest_layer(stream).expires_after(10s);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // Connections that fail the handshake are not counted and not recorded.
    if (hec) co_return;
    size_t connection;
    {
      std::lock_guard lock(mu);
      connection = ++connections;
    }
    beast::flat_buffer buf;
    for (;;) {
      // Each wait for the next request gets a fresh ten-second limit, so an idle kept-alive
      // connection is closed after that long.
      beast::get_lowest_layer(stream).expires_after(10s);
      bhttp::request<bhttp::string_body> req;
      auto [rec, n] = co_await bhttp::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      ProviderRequest recorded{std::string(req.method_string()), std::string(req.target()), {}, req.body(),
                               connection};
      for (auto& f : req) {
        std::string name(f.name_string());
        // Header names are lower-cased; a repeated header keeps its last value.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        recorded.headers[name] = std::string(f.value());
      }
      // Paths without a reply get 404 with an empty JSON object; the query is ignored when looking
      // up the reply.
      ProviderReply reply{404, "{}"};
      {
        std::lock_guard lock(mu);
        auto it = replies.find(recorded.path());
        if (it != replies.end()) reply = it->second;
        requests.push_back(std::move(recorded));
      }
      // Removes the stream deadline so a long delay or hang is not ended by the ten-second timer.
      beast::get_lowest_layer(stream).expires_never();
      if (reply.hang || reply.delay.count() > 0) {
        // The client sends nothing more while it waits: anything it does send (TLS's close
        // alert, its end, a reset) means it gave up.
        struct Held {
          explicit Held(asio::io_context& c) : timer(c) {}
          asio::steady_timer timer;
          bool left = false;
        };
        // The timer and flag are shared with the read-wait handler, which may still run after this
        // scope moves on.
        auto held = std::make_shared<Held>(ctx);
        // A hang is a ten-minute hold rather than an endless one.
        held->timer.expires_after(reply.hang ? std::chrono::milliseconds(600s) : reply.delay);
        auto& socket = beast::get_lowest_layer(stream).socket();
        // If the socket becomes readable the client has sent something or closed, so the handler
        // marks it and wakes the coroutine early; a cancelled wait gets an error and does nothing.
        socket.async_wait(tcp::socket::wait_read, [held](beast::error_code ec) {
          if (ec) return;
          held->left = true;
          held->timer.cancel();
        });
        co_await held->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (held->left) {
          std::lock_guard lock(mu);
          ++abandoned;
          co_return;
        }
        // When the delay ran out normally the pending read-wait is cancelled so it cannot fire
        // later on this socket.
        beast::error_code ignored;
        socket.cancel(ignored);
      }
      // The connection stays open only if the client asked for keep-alive and the reply does not
      // say to close; a closing reply sends "Connection: close".
      const bool keep = req.keep_alive() && !reply.close;
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
      res.set(bhttp::field::content_type, "application/json");
      res.body() = reply.body;
      res.prepare_payload();
      res.keep_alive(keep);
      beast::get_lowest_layer(stream).expires_after(10s);
      auto [wec, written] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      // A dropping reply returns without a TLS shutdown, so the socket just closes when the stream
      // is destroyed.
      if (reply.drop) co_return;
      if (!keep) break;
    }
    // A closing reply or a client without keep-alive ends with a proper TLS close.
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> accept() {
    for (;;) {
      // An accept error, such as the context stopping, ends the loop.
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection runs in its own detached coroutine, so one held reply does not block
      // others.
      asio::co_spawn(ctx, serve(std::move(socket)), asio::detached);
    }
  }
};

FakeProvider::FakeProvider(const std::string& names) : impl_(std::make_unique<Impl>()) {
  auto [cert, key] = test_server_certificate(names);
  // Server certificate and key come from the shared authority, so any client trusting its file
  // accepts this server.
  impl_->tls.use_certificate_chain(asio::buffer(cert));
  impl_->tls.use_private_key(asio::buffer(key), ssl::context::pem);
  // Port 0 lets the system pick a free port, read back once listening.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // The accept coroutine is queued before the thread starts running the context.
  asio::co_spawn(impl_->ctx, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ctx.run(); });
}

FakeProvider::~FakeProvider() {
  // Stopping the context abandons every coroutine, including held replies, before the thread is
  // joined.
  impl_->ctx.stop();
  impl_->thread.join();
}

void FakeProvider::on(const std::string& path, ProviderReply r) {
  std::lock_guard lock(impl_->mu);
  impl_->replies[path] = std::move(r);
}

std::vector<ProviderRequest> FakeProvider::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t FakeProvider::abandoned() const {
  std::lock_guard lock(impl_->mu);
  return impl_->abandoned;
}

// The backlog of 0 and two filler connections leave the listener's queue full, so a later
// connection's handshake gets no reply.
StalledListener::StalledListener() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "stalled listener");
  check(::listen(listen_fd_, 0) == 0, "stalled listener");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Fill the accept queue; nothing ever accepts, so further handshakes get no answer.
  std::vector<pollfd> polls;
  for (int i = 0; i < 2; ++i) {
    // Non-blocking so connect returns at once and poll can wait for the handshake with a time
    // limit.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
    polls.push_back(pollfd{fd, POLLOUT, 0});
  }
  // The queue is full once one filler is through its handshake.
  int limit = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit).count());
  // Throws when no filler completes within the start limit, since then the queue may not be full.
  check(::poll(polls.data(), polls.size(), limit) > 0, "stalled listener: no filler connected");
}

// Closing the fillers and listener frees the port.
StalledListener::~StalledListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

}  // namespace tarvex::testing
