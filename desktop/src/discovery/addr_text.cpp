/*
 * Turns address text into a peer id or a dialable multiaddress. Both functions trim the input
 * first. The second is a coroutine that tries the cheap readings before the dear one: a
 * multiaddress, then a literal IPv4 host, and last a DNS lookup on the caller's executor. Text
 * that cannot be used ends as nullopt, with no reason given.
 */
#include "desktop/src/discovery/addr_text.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <charconv>
#include <string>

#include "desktop/src/discovery/utf8_text.h"

namespace qb::desktop::discovery {

namespace {

std::string_view trim(std::string_view t) { return trim_unicode_space(t); }

// Without surrounding white space, an http:// or https:// prefix and trailing slashes.
std::string strip_url(std::string_view input) {
  std::string text(trim(input));
  constexpr std::string_view schemes[] = {"http://", "https://"};
  for (auto scheme : schemes)
    if (text.starts_with(scheme)) text.erase(0, scheme.size());
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::optional<p2p::PeerId> peer_id_from_addr_text(std::string_view text) {
  auto addr = p2p::Multiaddr::parse(trim(text));
  if (!addr) return std::nullopt;
  for (const auto& c : addr->components()) {
    if (c.protocol != p2p::Protocol::p2p) continue;
    auto id = p2p::PeerId::from_bytes(c.value);
    // A bad value in the first p2p component ends the search; later components are not tried.
    if (!id) return std::nullopt;
    return *id;
  }
  return std::nullopt;
}

Task<std::optional<p2p::Multiaddr>> url_to_tcp_multiaddr(std::string input) {
  const std::string text = strip_url(input);
  if (text.starts_with('/')) {
    auto addr = p2p::Multiaddr::parse(text);
    if (!addr) co_return std::nullopt;
    co_return std::move(*addr);
  }
  std::string host = text;
  std::uint16_t port = 4001;
  // The last colon splits host from port: "example.org:8080" gives "example.org" and 8080.
  if (auto colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    const std::string port_text = text.substr(colon + 1);
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars rejects a value above 65535 and an empty text, and stops at the first non-digit,
    // so "h:", "h:70000" and "h:80/x" all end here.
    if (ec != std::errc{} || end != port_text.data() + port_text.size()) co_return std::nullopt;
  }
  if (host.empty()) co_return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address_v4(host, ec);
  if (!ec) co_return p2p::Multiaddr::ip_tcp(ip.to_string(), port);
  // A host name: its first IPv4 address.
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  // ec still holds the failed literal parse; this call overwrites it with the lookup's own result.
  auto found = co_await resolver.async_resolve(asio::ip::tcp::v4(), host, std::to_string(port),
                                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  for (const auto& entry : found) {
    const auto address = entry.endpoint().address();
    if (address.is_v4()) co_return p2p::Multiaddr::ip_tcp(address.to_string(), port);
  }
  co_return std::nullopt;
}

}  // namespace qb::desktop::discovery
