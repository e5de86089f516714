// A scripted HTTP (or HTTPS) server on a loopback address for tests: each path answers
// with the response scripted for it (404 for any other), every request is recorded, and a
// response may be silent or keep the connection open. It runs on a thread of its own, so a
// test may block while the code under test talks to it; every method is safe from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  // The value of the header `name` (any case); none when it is absent.
  std::optional<std::string> header(std::string_view name) const;
};

// A self-signed certificate (with the given IP address as its subject alternative name)
// and its key, both PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;

  static TlsIdentity self_signed(const std::string& ip);
};

class HttpFixtureServer {
 public:
  // Listens on `ip` (127.0.0.1 or ::1) on `port`, system-chosen when 0 (a fixed port only in
  // a test's own network namespace); speaks TLS with `tls` when given.
  explicit HttpFixtureServer(const std::string& ip = "127.0.0.1", const TlsIdentity* tls = nullptr,
                             std::uint16_t port = 0);
  ~HttpFixtureServer();
  HttpFixtureServer(const HttpFixtureServer&) = delete;
  HttpFixtureServer& operator=(const HttpFixtureServer&) = delete;

  std::uint16_t port() const;
  const std::string& ip() const;
  // "http://ip:port" (or https) followed by `path`.
  std::string url(std::string_view path = "/") const;

  // Scripts the answer to requests whose target (path and query) is `target`.
  void on(const std::string& target, FixtureResponse response);

  // Answers every request that no script names exactly with what `responder` gives (404
  // when it gives none). It runs on the server's thread, outside the server's lock.
  using Responder = std::function<std::optional<FixtureResponse>(const RecordedRequest&)>;
  void respond_with(Responder responder);

  std::vector<RecordedRequest> requests() const;
  // Waits until `n` requests have arrived, or `n` connections have ended; false when
  // that has not happened within a generous bound (the test then fails instead of hanging).
  bool wait_for_requests(std::size_t n) const;
  bool wait_for_closed(std::size_t n) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qb::desktop::testing
