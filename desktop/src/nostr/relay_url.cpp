#include "desktop/src/nostr/relay_url.h"

#include <fmt/format.h>

namespace qb::desktop::nostr {

std::expected<RelayUrl, std::string> parse_relay_url(std::string_view text) {
  std::string as_http;
  if (text.starts_with("ws://")) {
    as_http = "http://" + std::string(text.substr(5));
  } else if (text.starts_with("wss://")) {
    as_http = "https://" + std::string(text.substr(6));
  } else {
    return std::unexpected(fmt::format("invalid relay URL {}: not ws:// or wss://", text));
  }
  auto parts = discovery::http_connection::parse_http_url(as_http);
  if (!parts) return std::unexpected(fmt::format("invalid relay URL {}: {}", text, parts.error()));
  return RelayUrl{std::string(text), std::move(*parts)};
}

}  // namespace qb::desktop::nostr
