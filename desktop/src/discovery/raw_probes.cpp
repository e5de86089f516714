#include "desktop/src/discovery/raw_probes.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/src/encoding.h"
#include "desktop/src/discovery/http_connection.h"
#include "desktop/src/discovery/utf8_text.h"

namespace qb::desktop::discovery {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;

struct ProbeSpec {
  std::string request;
  std::size_t buffer = 0;
  bool read_limit = false;
  std::vector<std::string> probe_needles;
};

Task<std::optional<std::size_t>> probe_read_once(tcp::socket& socket, std::vector<std::uint8_t>& buffer) {
  error_code ec;
  const std::size_t n =
      co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || n == 0) co_return std::nullopt;
  co_return n;
}

Task<bool> probe_exchange(Clock& clock, std::string host, std::uint16_t port, ProbeSpec spec) {
  auto resolved = co_await http_connection::resolve_http_host(std::string(host_without_brackets(host)), port);
  if (!resolved || resolved->empty()) co_return false;
  tcp::socket socket(co_await asio::this_coro::executor);
  error_code ec;
  co_await asio::async_connect(socket, *resolved, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  // async_write writes again until every byte is taken.
  const std::size_t written = co_await asio::async_write(socket, asio::buffer(spec.request),
                                                         asio::redirect_error(asio::use_awaitable, ec));
  if (ec || written != spec.request.size()) co_return false;
  std::vector<std::uint8_t> buffer(spec.buffer, 0);
  std::optional<std::size_t> n;
  if (spec.read_limit) {
    auto got = co_await with_timeout(clock, kProbeReadLimit, probe_read_once(socket, buffer));
    if (!got) co_return false;
    n = *got;
  } else {
    n = co_await probe_read_once(socket, buffer);
  }
  if (!n) co_return false;
  const std::string text = lossy_utf8(ByteSpan(buffer.data(), *n));
  for (const auto& needle : spec.probe_needles)
    if (text.find(needle) == std::string::npos) co_return false;
  co_return true;
}

Task<bool> run_raw_probe(Clock& clock, std::string host, std::uint16_t port, ProbeSpec spec) {
  auto done = co_await with_timeout(clock, kProbeLimit,
                                    probe_exchange(clock, std::move(host), port, std::move(spec)));
  co_return done.value_or(false);
}

std::vector<std::string> probe_needles(std::initializer_list<std::string_view> texts) {
  std::vector<std::string> out;
  for (auto t : texts)
    if (!t.empty()) out.emplace_back(t);
  return out;
}

}  // namespace

std::string_view host_without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string probe_host_port(std::string_view host, std::uint16_t port) {
  const bool bare_ipv6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  return bare_ipv6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

std::string health_request(std::string_view host_port) {
  return fmt::format("GET /health HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host_port);
}

std::string upgrade_request(std::string_view host_port, std::string_view key) {
  return fmt::format(
      "GET / HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
      host_port, key);
}

std::string fresh_websocket_key() {
  std::uint8_t nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw std::runtime_error("no randomness for a WebSocket key");
  return base64_encode(ByteSpan(nonce, sizeof nonce));
}

std::string multistream_header() { return std::string("\x13/multistream/1.0.0\n", 20); }

Task<bool> probe_http_ok(Clock& clock, std::string host, std::uint16_t port, std::string expected) {
  ProbeSpec spec{health_request(probe_host_port(host, port)), kHttpOkBuffer, false,
                 probe_needles({"200 OK", expected})};
  return run_raw_probe(clock, std::move(host), port, std::move(spec));
}

Task<bool> probe_http_banner(Clock& clock, std::string host, std::uint16_t port) {
  ProbeSpec spec{health_request(probe_host_port(host, port)), kHttpBannerBuffer, true,
                 probe_needles({"HTTP/"})};
  return run_raw_probe(clock, std::move(host), port, std::move(spec));
}

Task<bool> probe_http_reply(Clock& clock, std::string host, std::uint16_t port, std::string expected) {
  ProbeSpec spec{health_request(probe_host_port(host, port)), kHttpReplyBuffer, true,
                 probe_needles({"HTTP/", expected})};
  return run_raw_probe(clock, std::move(host), port, std::move(spec));
}

Task<bool> probe_multistream(Clock& clock, std::string host, std::uint16_t port) {
  ProbeSpec spec{multistream_header(), kMultistreamBuffer, true, probe_needles({"multistream"})};
  return run_raw_probe(clock, std::move(host), port, std::move(spec));
}

Task<bool> probe_websocket_upgrade(Clock& clock, std::string host, std::uint16_t port) {
  ProbeSpec spec{upgrade_request(probe_host_port(host, port), fresh_websocket_key()), kUpgradeBuffer, false,
                 probe_needles({"101"})};
  return run_raw_probe(clock, std::move(host), port, std::move(spec));
}

}  // namespace qb::desktop::discovery
