// The network task's side of hubra nodes: recognising one by its Identify record, asking it
// for the open group's history, finding its HTTP API on the host it is connected from, and
// taking in the statistics hubra nodes publish over gossip. Called on the network task; the
// probe runs as a task of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/swarm_task/gossip_context.h"
#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

inline constexpr const char* kHubraBook = "hubra_nodes.txt";
inline constexpr std::size_t kHubraBookLines = 50;
inline constexpr std::size_t kMaxHubraRecords = 256;
inline constexpr Duration kHubraSnapshotLife = std::chrono::seconds(900);
inline constexpr Duration kHubraHealthLimit = std::chrono::seconds(5);

// What a hubra node's agent text says of its API: pieces separated by "|", "hostname=" and
// "api_port=" (a 16-bit decimal, an optional leading "+"); a later piece wins.
struct HubraAgentFields {
  std::optional<std::string> host;
  std::optional<std::uint16_t> api_port;
};
HubraAgentFields parse_hubra_agent(std::string_view agent_version);

struct HubraNetworkSummary {
  std::uint64_t total_groups = 0;
  std::uint64_t total_storage_mb = 0;
  std::uint64_t total_messages = 0;
  std::uint64_t total_media = 0;
  std::uint64_t total_clients = 0;
  std::uint64_t live_hubras = 0;
};

// The snapshots received at most 900 s before `now`, merged: distinct groups and clients,
// and the sums (saturating) of what they hold divided by the three copies kept of each item.
HubraNetworkSummary merge_hubra_snapshots(const std::map<std::string, HubraStatsEntry>& snapshots,
                                          TimePoint now);

// A NetworkStats snapshot from gossip counts only when its author is a known hubra node
// speaking for itself; storing it drops the snapshots past their life, then "network-stats".
void on_network_stats(const core::NetworkStats& stats, const std::optional<PeerId>& author,
                      GossipContext& ctx);

// The IP of the peer's live direct connection, as a URL host ("[..]" around IPv6); none
// without one.
std::optional<std::string> direct_connection_host(const NetworkTaskState& state, const PeerId& peer);

// What the probe of one hubra node needs; everything is shared, so it outlives the event.
struct HubraProbe {
  std::shared_ptr<AppHandle> app;
  std::string host;
  std::string peer_id;
  std::filesystem::path data_dir;
  Cell<TextSet> alive_urls;
  AsyncCell<std::vector<HubraNodeView>> hubra_nodes;
  Clock* clock = &Clock::real();
  PortScan scan;
};

// Finds the API port, and only when its "/health" answer names the peer id adds the URL to
// the hubra book (its newest 50 lines) and the live set and tells the page; the peer's
// record gets the URL either way once a port answered.
Task<void> probe_identified_hubra(HubraProbe probe);

// A peer whose Identify names the hubra-sync protocol, the first time: recorded as a hubra
// node, asked for the open group's missing history, listed (at most 256 records) and
// announced, and probed on the host of its direct connection.
Task<void> handle_hubra_identify(NetworkTaskState& state, const PeerId& peer,
                                 const std::string& agent_version);

}  // namespace qb::desktop
