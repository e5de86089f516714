// The start of the network task: listen, subscribe the stored groups and the directory,
// purge the legacy peer books once, seed and dial the bootstrap addresses and the saved
// peers, start the background tasks, wire the storage role, discover the public IPv4
// address, then run the loop for the rest of the process. Runs once, on the swarm's strand.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/src/vessa/ingest_request.h"
#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

inline constexpr const char* kTcpListenAddress = "/ip4/0.0.0.0/tcp/0";
inline constexpr const char* kQuicListenAddress = "/ip4/0.0.0.0/udp/0/quic-v1";
inline constexpr const char* kPeerFilterMarker = "peer_filter_v2.done";
inline constexpr const char* kBootstrapBook = "bootstrap_nodes.txt";
inline constexpr const char* kBootstrapAliveBook = "bootstrap_known_alive.txt";
inline constexpr const char* kKnownPeersBook = "known_peers.txt";
inline constexpr Duration kEchoLimit = std::chrono::seconds(5);
// A test harness's switch, not a setting: with it (and the test bridge's token) set, the
// program finds no peer on its own network, so a test can prove where a connection came from.
inline constexpr const char* kNoLocalDiscoveryEnv = "QB_TEST_NO_LOCAL_DISCOVERY";

// One background task the start launches, in table order.
struct TaskSpawner {
  std::string name;
  std::function<void(NetworkTaskState&)> spawn;
};

// The two ingest queues of the storage role: the network task's feed (256 places) and the
// local queue (32 places) published in the application state.
struct IngestQueues {
  Channel<core::vessa::IngestRequest> feed;
  Channel<core::vessa::IngestRequest> local;
};

struct NetworkStartOptions {
  std::vector<std::string> listen_addresses = {kTcpListenAddress, kQuicListenAddress};
  std::vector<std::string> fallback_bootstrap;
  std::vector<std::string> echo_urls;
  // The node's background tasks, spawned in order once the peers are dialled.
  std::vector<TaskSpawner> background;
  // Starts the storage role's ingest worker and hands back its two queues.
  std::function<IngestQueues(NetworkTaskState&)> spawn_ingest;
  // The storage role's other tasks, spawned after the ingest worker.
  std::vector<TaskSpawner> storage_role;
};

// The ingest feed the network task keeps; none until the ingest worker is started.
struct StartResult {
  std::optional<Channel<core::vessa::IngestRequest>> ingest_feed;
};

// Steps up to and including the public-address discovery; the loop is not started.
Task<StartResult> start_network(NetworkTaskState& state, NetworkStartOptions options);

// The bootstrap list: the bootstrap book, then the known-alive book, then the fallback
// list, each address once (exact text), in that order.
std::vector<std::string> seed_bootstrap_list(const std::vector<std::string>& book,
                                             const std::vector<std::string>& alive,
                                             const std::vector<std::string>& fallback);

// The node's public IPv4 address from an echo service's answer: a dotted IPv4 address
// with white space around it at most; none for anything else.
std::optional<std::string> parse_echo_answer(std::string_view body);

// True when QB_TEST_NO_LOCAL_DISCOVERY and QB_TEST_BRIDGE_TOKEN are both set and not
// empty: then mDNS stops at the network start and the LAN beacon is not started.
bool local_discovery_switched_off();

// start_network, then the loop; never returns.
Task<void> run_network_task(NetworkTaskState& state, NetworkStartOptions options);

}  // namespace qb::desktop
