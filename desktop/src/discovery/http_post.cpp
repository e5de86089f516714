/*
 * Sends one POST over a fresh TCP or TLS connection and reports the status code of the reply.
 * http_post_bytes races post_into against the limit; post_into runs post_once and turns a thrown
 * standard exception into an error value. post_once parses the URL, resolves the host, connects
 * and, for https, shakes hands, then gives the stream to post_exchange, which serves both kinds.
 * Failures travel upward as finished error texts, and the outcome is written through a reference
 * into the frame of http_post_bytes.
 */
#include "desktop/src/discovery/http_post.h"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "desktop/src/discovery/http_connection.h"
#include "desktop/src/discovery/utf8_text.h"

namespace qb::desktop::discovery {

namespace {

namespace post_http = boost::beast::http;
using PostTcp = asio::ip::tcp;
using PostOutcome = std::expected<PostAnswer, std::string>;

std::string post_failed(std::string_view why) { return fmt::format("HTTP request failed: {}", why); }

// Borrows the stream, URL and body by reference, so the caller must keep all three alive until the
// task ends; post_once does so by awaiting it in its own frame.
template <class Stream>
Task<PostOutcome> post_exchange(Stream& stream, const http_connection::HttpUrl& url, const Bytes& body) {
  boost::system::error_code ec;
  post_http::request<post_http::vector_body<std::uint8_t>> request(post_http::verb::post, url.target, 11);
  request.set(post_http::field::host, http_connection::request_host_header(url));
  request.set(post_http::field::accept, "*/*");
  request.set(post_http::field::content_type, "application/octet-stream");
  request.body() = body;
  // Sets Content-Length from the body, so it has to follow the assignment of the body.
  request.prepare_payload();
  co_await post_http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(post_failed(ec.message()));
  boost::beast::flat_buffer buffer;
  // With an empty_body parser and only the header read, the exchange ends at the blank line after
  // the header fields, however long the announced body is.
  post_http::response_parser<post_http::empty_body> parser;
  co_await post_http::async_read_header(stream, buffer, parser,
                                        asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(post_failed(ec.message()));
  co_return PostAnswer{parser.get().result_int()};
}

// URL and body are taken by value so that the coroutine frame owns them across every suspension.
Task<PostOutcome> post_once(std::string url_text, Bytes body) {
  auto parsed = http_connection::parse_http_url(trim_unicode_space(url_text));
  if (!parsed) co_return std::unexpected(post_failed(parsed.error()));
  const http_connection::HttpUrl url = std::move(*parsed);
  // Declared outside the block because the TLS stream below is built from it; it stays null for
  // http.
  std::unique_ptr<asio::ssl::context> tls;
  if (url.tls) {
    auto made = http_connection::make_tls_client_context();
    // Passed on without post_failed, as are lookup errors below: both already hold the whole text
    // for the caller.
    if (!made) co_return std::unexpected(std::move(made.error()));
    tls = std::move(*made);
  }
  auto lookup = http_connection::resolve_http_host(url.host, url.port);
  auto endpoints = co_await std::move(lookup);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  auto ex = co_await asio::this_coro::executor;
  PostTcp::socket socket(ex);
  boost::system::error_code ec;
  // Tries the resolved endpoints in turn and sets ec only when none of them accepts.
  co_await asio::async_connect(socket, *endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(post_failed(ec.message()));
  if (!url.tls) {
    Task<PostOutcome> plain = post_exchange(socket, url, body);
    co_return co_await std::move(plain);
  }
  // The stream takes over the connected socket, so from here on all traffic must go through the
  // stream.
  asio::ssl::stream<PostTcp::socket> stream(std::move(socket), *tls);
  http_connection::prepare_tls_client(stream, url.host);
  co_await stream.async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(post_failed(ec.message()));
  Task<PostOutcome> secured = post_exchange(stream, url, body);
  co_return co_await std::move(secured);
}

// The race with the limit waits for a successful end, so the exchange must end with a
// value: an exception would leave the POST hanging until the limit passed.
Task<void> post_into(std::optional<PostOutcome>& out, std::string url, Bytes body) {
  std::optional<std::string> thrown;
  try {
    Task<PostOutcome> once = post_once(std::move(url), std::move(body));
    out.emplace(co_await std::move(once));
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  if (thrown) out.emplace(std::unexpected(post_failed(*thrown)));
}

}  // namespace

std::string PostAnswer::status_text() const {
  std::string text = http_connection::http_status_text(status);
  // The shared text reads "HTTP 404 Not Found"; the answer itself is what follows.
  return text.substr(5);
}

Task<std::expected<PostAnswer, std::string>> http_post_bytes(Clock& clock, std::string url, Bytes body,
                                                             Duration limit) {
  // Must outlive the work task, which fills it by reference.
  std::optional<PostOutcome> outcome;
  Task<void> work = post_into(outcome, std::move(url), std::move(body));
  const bool in_time = co_await with_timeout(clock, limit, std::move(work));
  // Running out of time and ending without an outcome give the same text; a limit of 15 s reads
  // "timed out after 15 s".
  if (!in_time || !outcome)
    co_return std::unexpected(
        post_failed(fmt::format("timed out after {} s", limit / std::chrono::seconds(1))));
  co_return std::move(*outcome);
}

}  // namespace qb::desktop::discovery
