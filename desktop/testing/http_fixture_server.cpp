/*
 * Answers HTTP or HTTPS requests from one background thread that runs an io_context. The
 * constructor binds the socket and queues accept_loop before it starts that thread, so the port is
 * known as soon as it returns. Each accepted connection gets its own serve coroutine, which does
 * the TLS handshake if there is a context, reads one request, records it, picks an answer and
 * ends. Scripts, responder, recorded requests and the closed count are shared with the test's
 * threads under one mutex; the condition variable wakes waiters when a request is recorded or a
 * connection ends.
 */
#include "desktop/testing/http_fixture_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/src/runtime.h"

namespace qb::desktop::testing {

namespace {

// Lets `write` print into a memory BIO, then copies the bytes out before the BIO that owns them is
// freed.
template <class Write>
std::string pem_of(Write write) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

}  // namespace

// When a header was sent more than once, the first one received is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (boost::beast::iequals(h.first, name)) return h.second;
  return std::nullopt;
}

TlsIdentity TlsIdentity::self_signed(const std::string& ip) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
  // X.509 versions count from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from one hour ago to 24 hours from now, so an identity is to be made per run, not
  // stored.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ip.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const std::string san = "IP:" + ip;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(cert, key, EVP_sha256());
  TlsIdentity out;
  out.cert_pem = pem_of([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  out.key_pem =
      pem_of([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The server's sockets, scripts and records; its coroutines run on its own thread.
struct HttpFixtureServer::State {
  using tcp = asio::ip::tcp;

  State(const std::string& ip_text, const TlsIdentity* tls, std::uint16_t port)
      : ip(ip_text), acceptor(io, tcp::endpoint(asio::ip::make_address(ip_text), port)) {
    if (tls) {
      tls_context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      tls_context->use_certificate_chain(asio::buffer(tls->cert_pem));
      tls_context->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
    }
    // Read back from the socket, since a requested port of 0 becomes a real one only on binding.
    bound_port = acceptor.local_endpoint().port();
  }

  // Serves each connection in a coroutine of its own, so one that is held open does not delay the
  // next. The first accept error ends the loop.
  Task<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // The stream lives in this coroutine's frame and outlasts the exchange that refers to it. A
  // failed handshake still counts as a closed connection, though it records no request.
  Task<void> serve(tcp::socket socket) {
    if (tls_context) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_context);
      boost::system::error_code ec;
      co_await stream.async_handshake(asio::ssl::stream_base::server,
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        Task<void> exchange = serve_stream(stream);
        co_await std::move(exchange);
      }
    } else {
      Task<void> exchange = serve_stream(socket);
      co_await std::move(exchange);
    }
    std::lock_guard lock(mu);
    ++closed;
    cv.notify_all();
  }

  template <class Stream>
  Task<void> serve_stream(Stream& stream) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    // A request that cannot be read whole is neither recorded nor answered.
    if (ec) co_return;
    std::optional<FixtureResponse> script;
    RecordedRequest seen;
    seen.method = std::string(request.method_string());
    seen.target = std::string(request.target());
    for (const auto& field : request) seen.headers.emplace_back(field.name_string(), field.value());
    seen.body = request.body();
    std::shared_ptr<Responder> current;
    {
      std::lock_guard lock(mu);
      requests.push_back(seen);
      // The script is copied under the lock, so on() may replace it while this answer is being
      // written.
      if (auto it = scripts.find(seen.target); it != scripts.end()) script = it->second;
      // Sharing ownership keeps the responder alive if respond_with swaps it during the call
      // below.
      current = responder;
      cv.notify_all();
    }
    // An exact script wins over the responder, and 404 is the last resort. The target includes the
    // query, so a script for "/a" does not match "/a?x=1".
    if (!script && current) script = (*current)(seen);
    if (!script) script = FixtureResponse::text("no such path", "text/plain", 404);
    if (script->raw) {
      co_await asio::async_write(stream, asio::buffer(*script->raw),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else if (!script->silent) {
      http::response<http::string_body> response;
      response.result(static_cast<unsigned>(script->status));
      response.version(11);
      // set replaces by name: a header scripted twice goes out with its last value.
      for (const auto& h : script->headers) response.set(h.first, h.second);
      response.body() = std::move(script->body);
      if (script->chunked) {
        response.chunked(true);
      } else {
        // Sets Content-Length from the body; a chunked response carries Transfer-Encoding instead.
        response.prepare_payload();
      }
      co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    }
    // Reads and discards until the client closes. A failed write has already set `ec`, so the loop
    // is then skipped.
    if (script->hold_open) {
      char sink[256];
      while (!ec)
        co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  std::string ip;
  std::unique_ptr<asio::ssl::context> tls_context;
  // Declared before the acceptor, which is built from it and must be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor;
  std::uint16_t bound_port = 0;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, FixtureResponse> scripts;
  std::shared_ptr<Responder> responder;
  std::vector<RecordedRequest> requests;
  std::size_t closed = 0;
};

HttpFixtureServer::HttpFixtureServer(const std::string& ip, const TlsIdentity* tls, std::uint16_t port)
    : state_(std::make_unique<State>(ip, tls, port)) {
  // The loop is queued before the thread starts because run() returns at once when it has no work.
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

// stop() makes run() return even while connections are held open. The join must come before the
// state is freed, since the thread uses it through a raw pointer.
HttpFixtureServer::~HttpFixtureServer() {
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t HttpFixtureServer::port() const { return state_->bound_port; }

const std::string& HttpFixtureServer::ip() const { return state_->ip; }

std::string HttpFixtureServer::url(std::string_view path) const {
  const std::string& ip = state_->ip;
  const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  return (state_->tls_context ? "https://" : "http://") + host + ":" + std::to_string(state_->bound_port) +
         std::string(path);
}

void HttpFixtureServer::on(const std::string& target, FixtureResponse response) {
  std::lock_guard lock(state_->mu);
  state_->scripts[target] = std::move(response);
}

void HttpFixtureServer::respond_with(Responder responder) {
  std::lock_guard lock(state_->mu);
  state_->responder = std::make_shared<Responder>(std::move(responder));
}

std::vector<RecordedRequest> HttpFixtureServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

// `n` is the total since the server started, not since this call, so a count already reached
// returns at once. The bound is 30 s.
bool HttpFixtureServer::wait_for_requests(std::size_t n) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state_->requests.size() >= n; });
}

bool HttpFixtureServer::wait_for_closed(std::size_t n) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state_->closed >= n; });
}

}  // namespace qb::desktop::testing
