// Settings of the build that every node of one deployment shares: the network's pre-shared
// key and the fallback bootstrap list. The built-in values are defaults; tests and other
// deployments replace them. Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qb::core {

struct NetworkSettings {
  // Never logged or shown.
  std::array<std::uint8_t, 32> psk;
  // Multiaddresses with /p2p/<peer id>, TCP first then QUIC for each node.
  std::vector<std::string> fallback_bootstrap;
  // Services that answer a GET with the caller's public IPv4 address as plain text, tried
  // in this order (http or https).
  std::vector<std::string> echo_urls;

  static NetworkSettings built_in();
};

}  // namespace qb::core
