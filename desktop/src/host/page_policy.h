// The content security policy sent with every page the host serves. The page shows text
// from peers, so scripts come only from the page's own files (never inline, never eval),
// media and images only from the page and the loopback media server, and nothing may be
// framed, posted or based elsewhere. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qb::desktop::host {

struct PolicySources {
  std::uint16_t media_port = 0;                 // this run's loopback media server
  std::optional<std::uint16_t> bridge_port;     // the test bridge's WebSocket, when it runs
  std::vector<std::string> test_frame_sources;  // host tests only: origins a test page may frame
};

std::string content_security_policy(const PolicySources& sources);

}  // namespace qb::desktop::host
