// Relay addresses: a ws:// or wss:// URL taken apart into what a connection needs, by the
// same rules as the application's http and https URLs (host, port, IPv6 literals, target).
// Pure functions; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "desktop/src/discovery/http_connection.h"

namespace qb::desktop::nostr {

struct RelayUrl {
  std::string text;                           // as given
  discovery::http_connection::HttpUrl parts;  // tls for wss
};

// The relay's parts, or why the text is no relay URL ("invalid relay URL <text>: ...").
std::expected<RelayUrl, std::string> parse_relay_url(std::string_view text);

}  // namespace qb::desktop::nostr
