// UPnP port mapping: the node asks the local Internet gateway to forward its TCP and QUIC
// listen ports to it, learns the gateway's public IPv4 address, hands the resulting public
// addresses to the network task and renews the mappings every 2700 s (leases of 3600 s). A
// public address is registered only when the gateway's answer is a global IPv4 address. A
// pass that fails takes back the addresses it registered, and the task starts again from the
// gateway search after 60 s, the wait doubled per failure up to 2700 s. Every step shows in
// the shared network status (`upnp_status`, `upnp_detail` and the "UPnP" strategy).
//
// run_upnp_mapping is one task on the shared runtime, started once per run by the network
// task when both listen ports are known; the gateway calls block and run on the blocking
// pool, every pause on the given clock.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "desktop/src/platform/igd_client.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop::discovery {

inline constexpr std::uint32_t kUpnpLeaseSeconds = 3600;
inline constexpr Duration kUpnpRenewal = std::chrono::seconds(2700);
inline constexpr Duration kUpnpFirstRetry = std::chrono::seconds(60);
inline constexpr Duration kUpnpLongestRetry = std::chrono::seconds(2700);
inline constexpr const char* kUpnpStrategy = "UPnP";

// The wait before the search that follows `failures` failures in a row (1 or more).
Duration upnp_retry_delay(std::uint32_t failures);

struct UpnpOptions {
  std::shared_ptr<platform::IgdClient> client;
  asio::thread_pool* blocking = nullptr;  // where the gateway calls run; required
  Clock* clock = &Clock::real();
  // Which external addresses may be registered; tests widen it.
  std::function<bool(const boost::asio::ip::address&)> is_global;
  // The local IPv4 address towards the gateway's control address.
  std::function<std::optional<std::string>(std::string_view ip, std::uint16_t port)> local_ipv4;

  // The options of the running application: miniupnpc, AutoNAT's rule of what is global.
  static UpnpOptions application(asio::thread_pool* blocking, Clock& clock = Clock::real());
};

// Runs for the life of the process: search, map, renew; after a failure, wait and search again.
Task<void> run_upnp_mapping(PeerId local, NetworkHandle network, Cell<NetworkStatus> status,
                            std::uint16_t tcp_port, std::uint16_t udp_port, UpnpOptions options);

}  // namespace qb::desktop::discovery
