// The connection steps that the application's one-shot HTTP requests share: taking an
// http or https URL apart, resolving its host, the TLS client context and the server-name
// check, and the status text of a refusal. The GET helper is built from them, and so is the
// push POST, so both treat URLs, names and certificates alike. Plain functions and
// coroutines on the caller's executor; nothing is shared between calls.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/runtime.h"

namespace qb::desktop::discovery::http_connection {

// An http or https URL taken apart for one request.
struct HttpUrl {
  bool tls = false;
  std::string host;  // an IPv6 literal without its brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, never empty
};

// The URL's parts; the error says why it cannot be requested (without the
// "HTTP request failed: " in front).
std::expected<HttpUrl, std::string> parse_http_url(std::string_view text);

// The Host header for the URL: the port only when it is not the scheme's own.
std::string request_host_header(const HttpUrl& url);

// The host's endpoints (a literal address without a lookup); the error is a whole
// "HTTP request failed: ..." text. A lookup cannot be cancelled, so a caller whose limit
// passes stops waiting at once and the lookup ends unheard.
Task<std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>> resolve_http_host(std::string host,
                                                                                         std::uint16_t port);

// A client context with the system's trust store and peer verification; the error is a
// whole "HTTP client error: ..." text.
std::expected<std::unique_ptr<asio::ssl::context>, std::string> make_tls_client_context();

// Server name indication for a host name, and the check of the certificate against the
// host (a name, or an address against the certificate's IP entries), before the handshake.
void prepare_tls_client(asio::ssl::stream<asio::ip::tcp::socket>& stream, const std::string& host);

// "HTTP 404 Not Found"; "HTTP 799 <unknown status code>" for a code without a standard
// reason phrase.
std::string http_status_text(unsigned code);

}  // namespace qb::desktop::discovery::http_connection
