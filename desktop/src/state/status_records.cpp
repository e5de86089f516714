/*
 * Turns each status record into one JSON object on a caller-supplied JsonWriter, copying members
 * as they stand: nothing is computed, checked or locked here. Each overload opens and closes its
 * own object, so it can serve as a whole document or as an element inside another record, as the
 * endpoint lists of NetworkStatus and NostrStatus do. The key strings are literals that the
 * reading pages depend on, so renaming a member in the header leaves its key unchanged until the
 * literal is edited too. A new member likewise stays invisible to the pages until it gets a field
 * call here.
 */
#include "desktop/src/state/status_records.h"

namespace qb::desktop {

void write_json(JsonWriter& w, const NamedStatus& v) {
  w.begin_object().field("name", v.name).field("status", v.status).field("detail", v.detail).end_object();
}

// The chain stops before end_object so that the optional key can still be added to the open
// object. A relay with no known peer id and status "pending" therefore gives just two keys, url
// and status.
void write_json(JsonWriter& w, const EndpointStatus& v) {
  w.begin_object().field("url", v.url).field("status", v.status);
  // Absent rather than null: the page shows a peer id only where one is known.
  if (v.peer_id) w.field("peer_id", *v.peer_id);
  // Runs on both paths, with or without a peer id; the object must be closed before the next list
  // element is written.
  w.end_object();
}

// Reads the strings and lists of the record in place, so a caller passing the live status cell has
// to hold its lock until this returns, or pass a copy taken under the lock. The three hole punch
// flags are written independently; no rule between them is enforced here. An untouched record
// still produces every key, with the header's default texts and empty lists.
void write_json(JsonWriter& w, const NetworkStatus& v) {
  w.begin_object()
      .field("nat_status", v.nat_status)
      .field("direct_connections", v.direct_connections)
      .field("relay_connections", v.relay_connections)
      .field("hole_punch_attempted", v.hole_punch_attempted)
      .field("hole_punch_success", v.hole_punch_success)
      .field("hole_punch_failed", v.hole_punch_failed)
      .field("hole_punch_detail", v.hole_punch_detail)
      .field("relay_active", v.relay_active)
      .field("relay_reservation_only", v.relay_reservation_only)
      .field("relay_peer_circuits", v.relay_peer_circuits)
      .field("ip_stack", v.ip_stack)
      .field("upnp_status", v.upnp_status)
      .field("upnp_detail", v.upnp_detail)
      .field("strategies", v.strategies)
      .field("nostr_status", v.nostr_status)
      .field("nostr_peers_discovered", v.nostr_peers_discovered)
      .field("bootstrap_entries", v.bootstrap_entries)
      .field("hubra_entries", v.hubra_entries)
      .field("mdns_entries", v.mdns_entries)
      .end_object();
}

// connected_peers is a number here, not a list of peers; listeners is the one array in this
// object.
void write_json(JsonWriter& w, const NodeInfo& v) {
  w.begin_object()
      .field("peer_id", v.peer_id)
      .field("peer_id_short", v.peer_id_short)
      .field("display_name", v.display_name)
      .field("connected_peers", v.connected_peers)
      .field("listeners", v.listeners)
      .field("groups_count", v.groups_count)
      .field("build_timestamp", v.build_timestamp)
      .end_object();
}

void write_json(JsonWriter& w, const PeerView& v) {
  w.begin_object().field("peer_id", v.peer_id).field("short_id", v.short_id).end_object();
}

void write_json(JsonWriter& w, const NetworkStatsView& v) {
  w.begin_object()
      .field("total_groups", v.total_groups)
      .field("total_messages", v.total_messages)
      .field("timestamp", v.timestamp)
      .end_object();
}

// The same locking duty as for NetworkStatus applies when the live cell is passed. The relays go
// through the EndpointStatus overload, so their peer_id key appears only where one is set.
void write_json(JsonWriter& w, const NostrStatus& v) {
  w.begin_object()
      .field("connected_relays", v.connected_relays)
      .field("peers_discovered", v.peers_discovered)
      .field("last_announce", v.last_announce)
      .field("relays", v.relays)
      .end_object();
}

void write_json(JsonWriter& w, const ContentFilterStatus& v) {
  w.begin_object()
      .field("csam_active", v.csam_active)
      .field("terrorism_active", v.terrorism_active)
      .field("blocklist_sha256_count", v.blocklist_sha256_count)
      .field("blocklist_phash_count", v.blocklist_phash_count)
      .field("total_blocked_events", v.total_blocked_events)
      .field("last_blocklist_update", v.last_blocklist_update)
      .end_object();
}

void write_json(JsonWriter& w, const IdentityStatus& v) {
  w.begin_object().field("is_new", v.is_new).field("seed_acknowledged", v.seed_acknowledged).end_object();
}

void write_json(JsonWriter& w, const MediaPathInfo& v) {
  w.begin_object()
      .field("custom_path", v.custom_path)
      .field("default_path", v.default_path)
      .field("volume_id", v.volume_id)
      .field("available", v.available)
      .field("relocated_to", v.relocated_to)
      .end_object();
}

// Differs from MediaPathInfo by resolved_root alone, written between default_path and volume_id.
// The two writers share no helper, so a key added for both locations has to be added twice.
void write_json(JsonWriter& w, const VessaPathInfo& v) {
  w.begin_object()
      .field("custom_path", v.custom_path)
      .field("default_path", v.default_path)
      .field("resolved_root", v.resolved_root)
      .field("volume_id", v.volume_id)
      .field("available", v.available)
      .field("relocated_to", v.relocated_to)
      .end_object();
}

void write_json(JsonWriter& w, const StorageVolumeStatus& v) {
  w.begin_object()
      .field("role", v.role)
      .field("status", v.status)
      .field("path", v.path)
      .field("expected_volume_id", v.expected_volume_id)
      .field("previous_path", v.previous_path)
      .end_object();
}

// errors is a count here, whereas HubraSyncResult writes a list of messages under the same key; a
// page cannot treat the two results alike.
void write_json(JsonWriter& w, const MigrationResult& v) {
  w.begin_object().field("moved", v.moved).field("skipped", v.skipped).field("errors", v.errors).end_object();
}

// used_bytes and used_gb are two separate members and both go out as stored, so whoever fills the
// record must keep them in agreement. A capacity_gb of 0 is written as plain 0, and the reader has
// to take it as unlimited before dividing by it for a usage share.
void write_json(JsonWriter& w, const VessaStats& v) {
  w.begin_object()
      .field("enabled", v.enabled)
      .field("capacity_gb", v.capacity_gb)
      .field("used_bytes", v.used_bytes)
      .field("used_gb", v.used_gb)
      .field("fragments_count", v.fragments_count)
      .field("hits_served_today", v.hits_served_today)
      .field("shard_prefixes", v.shard_prefixes)
      .field("shard_bits", v.shard_bits)
      .field("coverage_fraction", v.coverage_fraction)
      .field("coverage_label", v.coverage_label)
      .end_object();
}

// Shares four keys with VessaStats, with the same meaning of 0 for capacity_gb, but carries
// settings only and no usage figures.
void write_json(JsonWriter& w, const VessaConfigView& v) {
  w.begin_object()
      .field("enabled", v.enabled)
      .field("capacity_gb", v.capacity_gb)
      .field("shard_prefixes", v.shard_prefixes)
      .field("shard_bits", v.shard_bits)
      .field("updated_at", v.updated_at)
      .end_object();
}

// The optional time is handed over whole, unlike peer_id of EndpointStatus: the key is always
// present and holds null when no time is known. Dereferencing it here would be undefined for an
// empty optional.
void write_json(JsonWriter& w, const AttestationSummary& v) {
  w.begin_object()
      .field("count", v.count)
      .field("attesters", v.attesters)
      .field("latest_ts_ns", v.latest_ts_ns)
      .end_object();
}

void write_json(JsonWriter& w, const BackupQueueItem& v) {
  w.begin_object()
      .field("cid", v.cid)
      .field("filename", v.filename)
      .field("mime", v.mime)
      .field("size", v.size)
      .field("group_id", v.group_id)
      .field("group_name", v.group_name)
      .field("replicas", v.replicas)
      .field("in_flight", v.in_flight)
      .end_object();
}

void write_json(JsonWriter& w, const HubraNodeView& v) {
  w.begin_object()
      .field("peer_id", v.peer_id)
      .field("peer_id_short", v.peer_id_short)
      .field("api_url", v.api_url)
      .field("storage_used_mb", v.storage_used_mb)
      .field("messages_count", v.messages_count)
      .field("groups_count", v.groups_count)
      .field("media_count", v.media_count)
      .field("connected", v.connected)
      .end_object();
}

// The totals are taken from the record and not summed from hubras here, so a change to the list
// after the totals were set makes the object disagree with itself.
void write_json(JsonWriter& w, const HubraNetworkInfo& v) {
  w.begin_object()
      .field("hubras", v.hubras)
      .field("total_hubras", v.total_hubras)
      .field("discovered_hubras", v.discovered_hubras)
      .field("total_storage_mb", v.total_storage_mb)
      .field("total_messages", v.total_messages)
      .field("total_groups", v.total_groups)
      .field("total_media", v.total_media)
      .field("total_clients", v.total_clients)
      .end_object();
}

// storage_bytes is in bytes, while the per-node figure in HubraNodeView and the network total are
// in megabytes.
void write_json(JsonWriter& w, const HubraStats& v) {
  w.begin_object()
      .field("enabled", v.enabled)
      .field("scope", v.scope)
      .field("groups_pinned", v.groups_pinned)
      .field("messages_stored", v.messages_stored)
      .field("media_count", v.media_count)
      .field("storage_bytes", v.storage_bytes)
      .end_object();
}

void write_json(JsonWriter& w, const HubraSyncResult& v) {
  w.begin_object().field("synced", v.synced).field("errors", v.errors).end_object();
}

// Both flags are written whatever their values, so a page can tell update_available false with
// checked true from the default state, in which both are false.
void write_json(JsonWriter& w, const UpdateCheck& v) {
  w.begin_object()
      .field("current", v.current)
      .field("latest", v.latest)
      .field("telegram_url", v.telegram_url)
      .field("update_available", v.update_available)
      .field("checked", v.checked)
      .end_object();
}

// hubras_with_group is an array of strings, while total_known_hubras and queryable_hubras are
// plain counts; replication and target go out side by side without being compared.
void write_json(JsonWriter& w, const GroupReplication& v) {
  w.begin_object()
      .field("group_id", v.group_id)
      .field("group_name", v.group_name)
      .field("description", v.description)
      .field("message_count", v.message_count)
      .field("replication", v.replication)
      .field("target", v.target)
      .field("syncing", v.syncing)
      .field("hubras_with_group", v.hubras_with_group)
      .field("has_hubras", v.has_hubras)
      .field("total_known_hubras", v.total_known_hubras)
      .field("queryable_hubras", v.queryable_hubras)
      .end_object();
}

// capacity_gb and used_gb are whole numbers here, so a peer's use below one gigabyte cannot show
// as a fraction, unlike used_gb of VessaStats, which is a double.
void write_json(JsonWriter& w, const VessaPeerView& v) {
  w.begin_object()
      .field("peer_id", v.peer_id)
      .field("shard_prefixes", v.shard_prefixes)
      .field("shard_bits", v.shard_bits)
      .field("capacity_gb", v.capacity_gb)
      .field("used_gb", v.used_gb)
      .field("last_seen", v.last_seen)
      .field("reachability", v.reachability)
      .field("multiaddrs", v.multiaddrs)
      .end_object();
}

}  // namespace qb::desktop
