// NetworkTaskState: everything the network task owns besides the shared application state:
// the swarm and its behaviours, the receiving end of the command channel, the outstanding
// requests and queries the command executor leaves for the event handler, and the
// connection registry. Touched only by the network task, on the swarm's strand.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/src/node/behaviour.h"
#include "core/src/node/swarm_builder.h"
#include "desktop/src/host/app_handle.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/swarm_task/dedup.h"
#include "desktop/src/swarm_task/gossip_state.h"
#include "desktop/src/swarm_task/hls_regen.h"
#include "desktop/src/swarm_task/identify_state.h"
#include "desktop/src/swarm_task/peer_health.h"

namespace qb::desktop {

// A provider lookup in flight: what it looks for and the providers found so far.
struct ProviderQuery {
  std::string key_text;
  PeerSet providers;
  OneShotSender<PeerSet> reply;
};

// A chunk request in flight: the offset asked for, which its answer must echo, and the
// caller's reply.
struct PendingChunk {
  std::uint64_t offset = 0;
  OneShotSender<std::expected<Bytes, std::string>> reply;
};

// A media v2 request in flight: a meta request with its caller's reply, or a chunk request.
using PendingChunkReply = std::variant<OneShotSender<std::expected<MediaMeta, std::string>>, PendingChunk>;

using RequestId = std::uint64_t;

// A sync request in flight: the group its answer may fill, whether it is a page of a fetch
// of the whole history, whether the group was joined when its exchange began (an answer
// that arrives after the group was left or deleted is then dropped), the cursor it asked from,
// and where its exchange began while the exchange's end may extend the group's mark of
// whole history.
struct PendingSync {
  std::string group_id;
  bool full_history = false;
  bool joined = false;
  std::uint64_t after_ts = 0;
  std::optional<std::uint64_t> whole_from;
};

// An attestation query in flight: only the asked peer's attestations of the asked CIDs count.
struct PendingAttestationQuery {
  PeerId peer;
  std::vector<std::string> cids;
};

// Media timeouts of one peer within a 60 s window; the second closes its connections.
struct TimeoutStrike {
  std::uint32_t strike = 0;
  TimePoint since{};
};

// Scans a host for a hubra node's API: the port whose "/health" answers, or none.
using PortScan = std::function<Task<std::optional<std::uint16_t>>(std::string host, std::string peer_id)>;

struct NetworkTaskState;

// What failed dials leave behind. Every entry is keyed by a peer we dialed; the tick drops
// entries past their window.
struct FailureState {
  std::unordered_map<PeerId, PeerHealth> peer_health = {};
  // Until then no relay circuit is tried for the peer.
  std::unordered_map<PeerId, TimePoint> circuit_deny_until = {};
  // The last relay fallback dial to the peer.
  std::unordered_map<PeerId, TimePoint> relay_dial_attempts = {};
  // The dead periods of peer_health, shared with the rendezvous loop; an entry leaves once
  // its period is over.
  Cell<DeadPeers> dead_peers = make_cell<DeadPeers>();
};

// The first TCP and QUIC listen ports, for the router's port mapping, which starts once
// both are known and at most once per process.
struct ListenerState {
  Cell<std::optional<std::uint16_t>> upnp_tcp_port = make_cell<std::optional<std::uint16_t>>();
  Cell<std::optional<std::uint16_t>> upnp_udp_port = make_cell<std::optional<std::uint16_t>>();
  AtomicCell<bool> upnp_mapping_started = make_atomic_cell(false);
  // Starts the mapping task with the TCP and the UDP port; none maps nothing.
  std::function<void(NetworkTaskState&, std::uint16_t, std::uint16_t)> start_port_mapping = {};
};

struct NetworkTaskState {
  std::shared_ptr<p2p::Swarm> swarm;
  core::NodeBehaviour behaviour;
  std::shared_ptr<core::NodeEvents> node_events;
  NetworkCommandChannel commands;  // this task is its only receiver
  std::shared_ptr<AppState> shared;
  std::shared_ptr<AppHandle> app;
  Clock* clock = &Clock::real();
  // Runs file work off the strand; null runs it in place (tests).
  asio::thread_pool* blocking = nullptr;

  std::unordered_map<RequestId, std::string> pending_media_requests = {};
  std::unordered_map<RequestId, PendingChunkReply> pending_chunk_requests = {};
  std::unordered_map<p2p::kad::QueryId, OneShotSender<std::optional<core::Group>>> pending_group_lookups = {};
  std::unordered_map<p2p::kad::QueryId, ProviderQuery> pending_provider_queries = {};
  std::unordered_map<RequestId, OneShotSender<core::ReplQueryResponse>> pending_replication_queries = {};
  std::unordered_map<RequestId, OneShotSender<std::expected<ShardPage, std::string>>> pending_shard_listings =
      {};
  std::unordered_map<RequestId, OneShotSender<std::vector<bool>>> pending_has_cids_queries = {};
  std::unordered_map<RequestId, OneShotSender<bool>> pending_notifies = {};
  std::unordered_map<RequestId, PendingSync> pending_sync_requests = {};
  std::unordered_map<RequestId, PendingAttestationQuery> pending_attestation_queries = {};

  std::unordered_map<PeerId, ConnectionMap> peer_connections = {};
  // Chunk answers in a row that could not be handed to each peer; the entry goes with the
  // peer's last connection.
  std::unordered_map<PeerId, std::uint32_t> chunk_send_failures = {};
  // When each peer was last asked for the directory on connecting; the tick drops entries
  // past their 300 s window.
  std::unordered_map<PeerId, TimePoint> last_directory_request = {};
  // When a delta sync with each peer last started; the tick drops entries past 30 s.
  std::unordered_map<PeerId, TimePoint> last_auto_sync = {};
  // Whole-file media that failed to arrive, with its retries so far; a new connection
  // asks the new peer for each.
  std::unordered_map<std::string, std::uint32_t> media_retry_attempts = {};
  // Peers whose whole-file media requests timed out; the entry goes with the last connection.
  std::unordered_map<PeerId, TimeoutStrike> media_timeout_strikes = {};
  // The content filter's verdict on a CID we are asked to serve; none blocks nothing.
  std::function<bool(std::string_view)> is_blocked_cid = {};
  // The content filter's verdict on arriving media bytes (`source` tags the path); none
  // blocks nothing.
  std::function<bool(ByteSpan, std::string_view source)> is_blocked_media = {};
  // Fetches a thumbnail from the hubra nodes over HTTP (cid, group id); none fetches nothing.
  std::function<Task<void>(std::string cid, std::string group_id)> fetch_media_from_hubra = {};
  // Finds a hubra node's API port; none probes nothing.
  PortScan scan_port_range = {};
  // The one packaging permit of the process, shared with everything that regenerates HLS.
  std::shared_ptr<HlsRegenPermit> hls_regen = {};
  TimePoint last_kad_bootstrap{};
  std::optional<std::string> public_ipv4 = {};
  GossipState gossip = {};
  IdentifyState identify = {};
  FailureState failures = {};
  ListenerState listeners = {};

  // Sends a UI event; a missing page drops it.
  void emit(std::string_view name, std::string payload_json) const {
    if (app && app->emit) app->emit(name, std::move(payload_json));
  }
};

// The state of one network task over a freshly built swarm; `commands` is the receiving
// side of the channel the application's NetworkHandle sends on.
std::unique_ptr<NetworkTaskState> make_network_task_state(core::BuiltSwarm built,
                                                          NetworkCommandChannel commands,
                                                          std::shared_ptr<AppState> shared,
                                                          std::shared_ptr<AppHandle> app, Clock& clock);

}  // namespace qb::desktop
