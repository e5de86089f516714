/*
 * Builds the policy text from the run's ports; without a bridge port connect-src names just the
 * media server, and without test frames frame-src stays 'none'.
 */
#include "desktop/src/host/page_policy.h"

#include <fmt/format.h>

namespace qb::desktop::host {

std::string content_security_policy(const PolicySources& s) {
  const std::string media = fmt::format("http://localhost:{}", s.media_port);
  std::string connect = media;
  if (s.bridge_port) connect += fmt::format(" ws://127.0.0.1:{}", *s.bridge_port);
  std::string frames = "'none'";
  if (!s.test_frame_sources.empty()) {
    // 'none' cannot stand beside other sources, so it is dropped before the origins are joined
    // with spaces.
    frames.clear();
    for (const auto& f : s.test_frame_sources) frames += (frames.empty() ? "" : " ") + f;
  }
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: {0}; "
      "media-src blob: {0}; connect-src {1}; worker-src blob:; object-src 'none'; frame-src {2}; "
      "base-uri 'none'; form-action 'none'",
      media, connect, frames);
}

}  // namespace qb::desktop::host
