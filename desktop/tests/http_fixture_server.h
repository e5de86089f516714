// A scripted HTTP (or HTTPS) server on a loopback address for tests: each path answers
// with the response scripted for it (404 for any other), every request is recorded, and a
// response may be silent or keep the connection open. It runs on a thread of its own, so a
// test may block while the code under test talks to it; every method is safe from any
// thread.
#pragma once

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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/src/runtime.h"

namespace qb::desktop::testing {

struct FixtureResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  // Written as it is instead of a formed response (lying headers, cut-off bodies).
  std::optional<std::string> raw;
  // Writes nothing at all.
  bool silent = false;
  // After writing, keeps the connection open until the client closes it.
  bool hold_open = false;

  static FixtureResponse text(std::string body, std::string content_type = "text/plain", int status = 200) {
    FixtureResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
  }
  static FixtureResponse redirect(std::string location, int status = 302) {
    FixtureResponse r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
  static FixtureResponse raw_bytes(std::string bytes, bool hold_open = false) {
    FixtureResponse r;
    r.raw = std::move(bytes);
    r.hold_open = hold_open;
    return r;
  }
  static FixtureResponse no_answer() {
    FixtureResponse r;
    r.silent = true;
    r.hold_open = true;
    return r;
  }
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& h : headers)
      if (boost::beast::iequals(h.first, name)) return h.second;
    return std::nullopt;
  }
};

// A self-signed certificate (with the given IP address as its subject alternative name)
// and its key, both PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;

  static TlsIdentity self_signed(const std::string& ip) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ip.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const std::string san = "IP:" + ip;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(cert, key, EVP_sha256());
    TlsIdentity out;
    out.cert_pem = pem_of([&](BIO* b) { PEM_write_bio_X509(b, cert); });
    out.key_pem =
        pem_of([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
  }

 private:
  template <class Write>
  static std::string pem_of(Write write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  }
};

class HttpFixtureServer {
 public:
  // Listens on `ip` (127.0.0.1 or ::1) on `port`, system-chosen when 0 (a fixed port only in
  // a test's own network namespace); speaks TLS with `tls` when given.
  explicit HttpFixtureServer(const std::string& ip = "127.0.0.1", const TlsIdentity* tls = nullptr,
                             std::uint16_t port = 0)
      : ip_(ip), acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address(ip), port)) {
    if (tls) {
      tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(tls->cert_pem));
      tls_->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
    }
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HttpFixtureServer() {
    io_.stop();
    thread_.join();
  }
  HttpFixtureServer(const HttpFixtureServer&) = delete;
  HttpFixtureServer& operator=(const HttpFixtureServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& ip() const { return ip_; }
  // "http://ip:port" (or https) followed by `path`.
  std::string url(std::string_view path = "/") const {
    const std::string host = ip_.find(':') != std::string::npos ? "[" + ip_ + "]" : ip_;
    return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + std::string(path);
  }

  // Scripts the answer to requests whose target (path and query) is `target`.
  void on(const std::string& target, FixtureResponse response) {
    std::lock_guard lock(mu_);
    scripts_[target] = std::move(response);
  }

  // Answers every request that no script names exactly with what `responder` gives (404
  // when it gives none). It runs on the server's thread, outside the server's lock.
  using Responder = std::function<std::optional<FixtureResponse>(const RecordedRequest&)>;
  void respond_with(Responder responder) {
    std::lock_guard lock(mu_);
    responder_ = std::make_shared<Responder>(std::move(responder));
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until `n` requests have arrived, or `n` connections have ended; false when
  // that has not happened within a generous bound (the test then fails instead of hanging).
  bool wait_for_requests(std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
  }
  bool wait_for_closed(std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return closed_ >= n; });
  }

 private:
  using tcp = asio::ip::tcp;

  Task<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  Task<void> serve(tcp::socket socket) {
    if (tls_) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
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
    std::lock_guard lock(mu_);
    ++closed_;
    cv_.notify_all();
  }

  template <class Stream>
  Task<void> serve_stream(Stream& stream) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::optional<FixtureResponse> script;
    RecordedRequest seen;
    seen.method = std::string(request.method_string());
    seen.target = std::string(request.target());
    for (const auto& field : request) seen.headers.emplace_back(field.name_string(), field.value());
    seen.body = request.body();
    std::shared_ptr<Responder> responder;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(seen);
      if (auto it = scripts_.find(seen.target); it != scripts_.end()) script = it->second;
      responder = responder_;
      cv_.notify_all();
    }
    if (!script && responder) script = (*responder)(seen);
    if (!script) script = FixtureResponse::text("no such path", "text/plain", 404);
    if (script->raw) {
      co_await asio::async_write(stream, asio::buffer(*script->raw),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else if (!script->silent) {
      http::response<http::string_body> response;
      response.result(static_cast<unsigned>(script->status));
      response.version(11);
      for (const auto& h : script->headers) response.set(h.first, h.second);
      response.body() = std::move(script->body);
      if (script->chunked) {
        response.chunked(true);
      } else {
        response.prepare_payload();
      }
      co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (script->hold_open) {
      char sink[256];
      while (!ec)
        co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  std::string ip_;
  std::unique_ptr<asio::ssl::context> tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, FixtureResponse> scripts_;
  std::shared_ptr<Responder> responder_;
  std::vector<RecordedRequest> requests_;
  std::size_t closed_ = 0;
};

}  // namespace qb::desktop::testing
