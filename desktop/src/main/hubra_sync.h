// `hubra_auto_sync_task`: the one pass, soon after the network start, that brings a freshly
// started node up to date with the hubra nodes it knows from disk. It probes every entry of
// hubra_nodes.txt, records the live ones in `live_hubra_addresses` and prunes the file by the
// list-file rule (an entry goes only after failing for 24 hours; an offline pass changes
// nothing), imports each live node's group directory through the directory merge, probes and
// prunes bootstrap_nodes.txt by the same rule, and pulls every local group's messages after
// the newest stored from every live node. Everything is logged; nothing is returned.
//
// Runs once on the shared runtime; the probes run as tasks of their own beside it. Every
// delay and limit is on the given Clock. Store and file calls are made directly (short
// blocking calls).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "desktop/src/host/app_handle.h"
#include "desktop/src/main/hubra_directory_feed.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

inline constexpr const char* kHubraNodesFile = "hubra_nodes.txt";
inline constexpr const char* kBootstrapNodesFile = "bootstrap_nodes.txt";
inline constexpr Duration kHubraAutoSyncDelay = std::chrono::seconds(1);
inline constexpr Duration kHubraProbeLimit = std::chrono::seconds(5);
inline constexpr Duration kHubraDirectoryLimit = std::chrono::seconds(10);
inline constexpr Duration kBootstrapProbeLimit = std::chrono::seconds(5);

// The IPv4 address and TCP port a bootstrap entry can be probed at: the component after the
// first "ip4" and the decimal 16-bit port (an optional leading "+") after the first "tcp".
// None for names resolved by DNS, IPv6 and QUIC entries, or a bad port.
struct BootstrapTarget {
  std::string ip4;
  std::uint16_t port = 0;
};
std::optional<BootstrapTarget> bootstrap_probe_target(std::string_view entry);

// True when "{base}/health" answers 2xx with a readable body within 5 s.
Task<bool> hubra_health_probe(Clock& clock, std::string base);

Task<void> hubra_auto_sync_task(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Clock& clock,
                                DirectoryGroupFeed new_directory_groups);

}  // namespace qb::desktop
