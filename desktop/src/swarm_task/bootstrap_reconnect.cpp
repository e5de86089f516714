/*
 * Keeps dialing the nodes of the bootstrap book after their connections are lost. A detached task
 * sleeps, reads the shared network status and then either ends or goes through the book once.
 * Dials are only queued here, so their success shows up solely as relay_active in a later round.
 */
#include "desktop/src/swarm_task/bootstrap_reconnect.h"

#include <algorithm>

#include "base/src/log.h"
#include "core/src/node/address_rules.h"
#include "desktop/src/discovery/addr_text.h"
#include "desktop/src/discovery/peer_books.h"

namespace qb::desktop {

namespace {

constexpr const char* kReconnectLog = "quillbeam_desktop::network";
constexpr const char* kBook = "bootstrap_nodes.txt";

Task<void> redial_book(const std::filesystem::path& data_dir, const NetworkHandle& net) {
  auto lines = discovery::read_lines_file(data_dir / kBook);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line = lines[i];
    if (core::is_private_addr(line)) continue;
    auto addr = co_await discovery::url_to_tcp_multiaddr(line);
    if (!addr) continue;
    co_await net.dial(std::move(*addr));
    log::info(kReconnectLog, "Re-dialing bootstrap: {}", line);
  }
}

}  // namespace

Task<void> bootstrap_reconnect_loop(std::filesystem::path data_dir, Cell<NetworkStatus> status,
                                    NetworkHandle net) {
  Duration pause = kFirstReconnectPause;
  for (;;) {
    co_await net.clock().sleep_for(pause);
    // Checked after the pause and before dialing, so a relay that came back meanwhile ends the
    // loop without another round of dials.
    const bool relay_active = status->with([](const NetworkStatus& s) { return s.relay_active; });
    if (relay_active) {
      log::info(kReconnectLog, "Bootstrap reconnected, stopping retry loop");
      co_return;
    }
    log::info(kReconnectLog, "Attempting bootstrap reconnection (delay was {}s)...",
              std::chrono::duration_cast<std::chrono::seconds>(pause).count());
    co_await redial_book(data_dir, net);
    pause = std::min(pause * 2, kLongestReconnectPause);
  }
}

void start_bootstrap_reconnect(const std::filesystem::path& data_dir, const Cell<NetworkStatus>& status,
                               const NetworkHandle& net) {
  // The loop takes its arguments by value, so the detached coroutine owns its copies and these
  // references may end with the call.
  asio::co_spawn(net.executor(), bootstrap_reconnect_loop(data_dir, status, net), asio::detached);
}

}  // namespace qb::desktop
