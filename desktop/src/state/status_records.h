// The records with which the settings, status and storage-role pages read the node's state:
// network status and its peer lists, node and peers, Nostr, content filter, storage paths,
// migrations, vessa and hubra figures, group replication, the update check, and the payload
// of "storage-volume-status". Member names are the JSON keys, written in declaration order.
// NetworkStatus and NostrStatus are also the live status cells of the application: whoever
// shares one guards it with its lock; the records themselves have no locking of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json_writer.h"

namespace qb::desktop {

// One connectivity strategy of the network status.
struct NamedStatus {
  std::string name;
  std::string status;
  std::string detail;
};

// One endpoint of a peer list; an endpoint whose peer id is not known has no peer_id key.
struct EndpointStatus {
  std::string url;
  std::string status;
  std::optional<std::string> peer_id;
};

// Connectivity of the node. The defaults are what the page shows before the network task
// has reported anything.
struct NetworkStatus {
  std::string nat_status = "Desconocido";
  std::uint32_t direct_connections = 0;
  std::uint32_t relay_connections = 0;
  bool hole_punch_attempted = false;
  bool hole_punch_success = false;
  bool hole_punch_failed = false;
  std::string hole_punch_detail;
  bool relay_active = false;
  bool relay_reservation_only = false;
  std::uint32_t relay_peer_circuits = 0;
  std::string ip_stack = "Detectando...";
  std::string upnp_status = "pending";
  std::string upnp_detail = "Esperando puertos...";
  std::vector<NamedStatus> strategies;
  std::string nostr_status = "Conectando...";
  std::uint32_t nostr_peers_discovered = 0;
  std::vector<EndpointStatus> bootstrap_entries;
  std::vector<EndpointStatus> hubra_entries;
  std::vector<EndpointStatus> mdns_entries;
};

// This node.
struct NodeInfo {
  std::string peer_id;
  std::string peer_id_short;
  std::string display_name;
  std::uint64_t connected_peers = 0;
  std::vector<std::string> listeners;
  std::uint64_t groups_count = 0;
  std::string build_timestamp;  // "YYYY-MM-DD HH:MM"
};

// One connected peer.
struct PeerView {
  std::string peer_id;
  std::string short_id;
};

// Network-wide counts.
struct NetworkStatsView {
  std::uint64_t total_groups = 0;
  std::uint64_t total_messages = 0;
  std::int64_t timestamp = 0;  // Unix seconds
};

// Nostr discovery. Start-up fills `relays` with the built-in relay list, each "pending".
struct NostrStatus {
  std::uint32_t connected_relays = 0;
  std::uint32_t peers_discovered = 0;
  std::int64_t last_announce = 0;
  std::vector<EndpointStatus> relays;
};

// The content filter.
struct ContentFilterStatus {
  bool csam_active = false;
  bool terrorism_active = false;
  std::int64_t blocklist_sha256_count = 0;
  std::int64_t blocklist_phash_count = 0;
  std::int64_t total_blocked_events = 0;
  std::string last_blocklist_update;
};

struct IdentityStatus {
  bool is_new = false;
  bool seed_acknowledged = false;
};

// The media storage location.
struct MediaPathInfo {
  std::string custom_path;
  std::string default_path;
  std::string volume_id;
  bool available = false;
  std::string relocated_to;
};

// The vessa storage location; as MediaPathInfo, with the folder in use third.
struct VessaPathInfo {
  std::string custom_path;
  std::string default_path;
  std::string resolved_root;
  std::string volume_id;
  bool available = false;
  std::string relocated_to;
};

// State of one storage location.
struct StorageVolumeStatus {
  std::string role;
  std::string status;
  std::string path;
  std::string expected_volume_id;
  std::string previous_path;
};

// Outcome of a move of stored files; `errors` counts the files that failed.
struct MigrationResult {
  std::uint32_t moved = 0;
  std::uint32_t skipped = 0;
  std::uint32_t errors = 0;
};

// The node's storage role.
struct VessaStats {
  bool enabled = false;
  std::uint32_t capacity_gb = 0;  // 0: unlimited
  std::uint64_t used_bytes = 0;
  double used_gb = 0;
  std::uint64_t fragments_count = 0;
  std::uint64_t hits_served_today = 0;
  std::vector<std::string> shard_prefixes;
  std::uint8_t shard_bits = 0;
  double coverage_fraction = 0;
  std::string coverage_label;
};

// The storage role's settings as the page reads them.
struct VessaConfigView {
  bool enabled = false;
  std::uint32_t capacity_gb = 0;  // 0: unlimited
  std::vector<std::string> shard_prefixes;
  std::uint8_t shard_bits = 0;
  std::uint64_t updated_at = 0;
};

// Attestations of one CID; `latest_ts_ns` is null when no attestation carries a time.
struct AttestationSummary {
  std::uint32_t count = 0;
  std::vector<std::string> attesters;
  std::optional<std::uint64_t> latest_ts_ns;  // Unix nanoseconds
};

// One media item of the node's backup to vessa peers.
struct BackupQueueItem {
  std::string cid;
  std::string filename;
  std::string mime;
  std::uint64_t size = 0;
  std::string group_id;
  std::string group_name;
  std::uint32_t replicas = 0;
  bool in_flight = false;
};

// One hubra node.
struct HubraNodeView {
  std::string peer_id;
  std::string peer_id_short;
  std::string api_url;
  std::uint64_t storage_used_mb = 0;
  std::uint64_t messages_count = 0;
  std::uint64_t groups_count = 0;
  std::uint64_t media_count = 0;
  bool connected = false;
};

// The known hubra nodes and their totals.
struct HubraNetworkInfo {
  std::vector<HubraNodeView> hubras;
  std::uint64_t total_hubras = 0;
  std::uint64_t discovered_hubras = 0;
  std::uint64_t total_storage_mb = 0;
  std::uint64_t total_messages = 0;
  std::uint64_t total_groups = 0;
  std::uint64_t total_media = 0;
  std::uint64_t total_clients = 0;
};

// This node's hubra role.
struct HubraStats {
  bool enabled = false;
  std::string scope;
  std::uint64_t groups_pinned = 0;
  std::uint64_t messages_stored = 0;
  std::uint64_t media_count = 0;
  std::uint64_t storage_bytes = 0;
};

// Outcome of a sync from hubra nodes; `errors` holds one message per failure.
struct HubraSyncResult {
  std::uint32_t synced = 0;
  std::vector<std::string> errors;
};

// The version check.
struct UpdateCheck {
  std::string current;
  std::string latest;
  std::string telegram_url;
  bool update_available = false;
  bool checked = false;
};

// Replication of one group on hubra nodes.
struct GroupReplication {
  std::string group_id;
  std::string group_name;
  std::string description;
  std::uint64_t message_count = 0;
  std::uint64_t replication = 0;
  std::uint64_t target = 0;
  bool syncing = false;
  std::vector<std::string> hubras_with_group;
  bool has_hubras = false;
  std::uint64_t total_known_hubras = 0;
  std::uint64_t queryable_hubras = 0;
};

// One storage-role peer of the registry as the page lists it.
struct VessaPeerView {
  std::string peer_id;
  std::vector<std::string> shard_prefixes;
  std::uint8_t shard_bits = 0;
  std::uint32_t capacity_gb = 0;
  std::uint32_t used_gb = 0;
  std::uint64_t last_seen = 0;  // Unix seconds
  std::string reachability;     // "unknown", "open", "relay" or "closed"
  std::vector<std::string> multiaddrs;
};

void write_json(JsonWriter& w, const NamedStatus& v);
void write_json(JsonWriter& w, const EndpointStatus& v);
void write_json(JsonWriter& w, const NetworkStatus& v);
void write_json(JsonWriter& w, const NodeInfo& v);
void write_json(JsonWriter& w, const PeerView& v);
void write_json(JsonWriter& w, const NetworkStatsView& v);
void write_json(JsonWriter& w, const NostrStatus& v);
void write_json(JsonWriter& w, const ContentFilterStatus& v);
void write_json(JsonWriter& w, const IdentityStatus& v);
void write_json(JsonWriter& w, const MediaPathInfo& v);
void write_json(JsonWriter& w, const VessaPathInfo& v);
void write_json(JsonWriter& w, const StorageVolumeStatus& v);
void write_json(JsonWriter& w, const MigrationResult& v);
void write_json(JsonWriter& w, const VessaStats& v);
void write_json(JsonWriter& w, const VessaConfigView& v);
void write_json(JsonWriter& w, const AttestationSummary& v);
void write_json(JsonWriter& w, const BackupQueueItem& v);
void write_json(JsonWriter& w, const HubraNodeView& v);
void write_json(JsonWriter& w, const HubraNetworkInfo& v);
void write_json(JsonWriter& w, const HubraStats& v);
void write_json(JsonWriter& w, const HubraSyncResult& v);
void write_json(JsonWriter& w, const UpdateCheck& v);
void write_json(JsonWriter& w, const GroupReplication& v);
void write_json(JsonWriter& w, const VessaPeerView& v);

}  // namespace qb::desktop
