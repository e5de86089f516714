// After the last connection to a bootstrap node closes: re-dial the bootstrap book with a
// growing pause until a relay is active again.
#pragma once

#include <filesystem>

#include "desktop/src/state/app_state.h"

namespace qb::desktop {

inline constexpr Duration kFirstReconnectPause = std::chrono::seconds(5);
inline constexpr Duration kLongestReconnectPause = std::chrono::seconds(60);

// Pauses 5, 10, 20, 40, 60, 60, ... s on the handle's clock; after each it ends when the
// status says a relay is active, else queues a dial of every public line of
// bootstrap_nodes.txt (read afresh each time) that makes an address.
Task<void> bootstrap_reconnect_loop(std::filesystem::path data_dir, Cell<NetworkStatus> status,
                                    NetworkHandle net);

// Starts the loop on the handle's executor; nobody waits for it.
void start_bootstrap_reconnect(const std::filesystem::path& data_dir, const Cell<NetworkStatus>& status,
                               const NetworkHandle& net);

}  // namespace qb::desktop
