// AppState: the one shared state of the back end, built once by start-up from finished
// parts and handed by reference to every command. It holds values fixed for the run, the
// store and the network handle, and shared cells that commands, the network task and the
// background tasks read and change at the same time. Every cell is reference-counted:
// start-up gives tasks their own references to the same cells, and the record itself is
// never copied or replaced.
//
// Lock rules: a Guarded cell's lock is held only to look up, insert or copy, never across a
// wait; an AsyncLocked cell may be held across network and file waits. When the two role
// sets are needed together, relay_server_peers is locked before hubra_peer_ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/src/async_mutex.h"
#include "base/src/channel.h"
#include "base/src/clock.h"
#include "base/src/guarded.h"
#include "core/src/hls/segment_cache.h"
#include "core/src/identity/profile.h"
#include "core/src/media/volume_resolution.h"
#include "core/src/storage/sqlite_store.h"
#include "core/src/vessa/attestation_book.h"
#include "core/src/vessa/config.h"
#include "core/src/vessa/ingest_request.h"
#include "core/src/vessa/registry.h"
#include "desktop/src/state/network_handle.h"
#include "desktop/src/state/status_records.h"

namespace qb::core::moderation {
// The content filter's in-memory state; its owner defines it.
struct ContentFilterState;
}  // namespace qb::core::moderation

namespace qb::desktop {

template <class T>
using Cell = std::shared_ptr<Guarded<T>>;
template <class T>
using AsyncCell = std::shared_ptr<AsyncLocked<T>>;
template <class T>
using AtomicCell = std::shared_ptr<std::atomic<T>>;

template <class T>
Cell<T> make_cell(T value = T{}) {
  return std::make_shared<Guarded<T>>(std::move(value));
}
template <class T>
AsyncCell<T> make_async_cell(T value = T{}) {
  return std::make_shared<AsyncLocked<T>>(std::move(value));
}
template <class T>
AtomicCell<T> make_atomic_cell(T value = T{}) {
  return std::make_shared<std::atomic<T>>(value);
}

using PeerIdSet = std::unordered_set<PeerId>;
using TextSet = std::set<std::string>;

// What one hubra node last reported about itself over gossip.
struct HubraStatsEntry {
  std::set<std::string> group_ids;
  std::set<std::string> client_peer_ids;
  std::uint64_t storage_bytes = 0;
  std::uint64_t messages = 0;
  std::uint64_t media = 0;
  std::int64_t reported_at = 0;  // the report's own timestamp
  TimePoint received_at{};
};

// Who holds one media item, as the last health pass saw it.
struct HolderList {
  std::vector<std::string> holders;  // peer id texts
  std::uint64_t replicas = 0;
  std::int64_t checked_at = 0;  // Unix seconds
};

// One upload in progress, shared by the upload, which advances bytes_sent and reads
// `cancelled` without any lock, cancel_upload, which raises `cancelled` once, and the
// progress forwarder, which measures the speed between its samples.
struct UploadEntry {
  std::string upload_id;
  std::string filename;
  std::string mime_type;
  std::uint64_t bytes_total = 0;
  std::atomic<std::uint64_t> bytes_sent{0};
  // Never lowered again; the upload looks at it at its checkpoints only.
  std::atomic<bool> cancelled{false};
  // The forwarder's previous sample: when it was taken and bytes_sent then. The upload
  // starts it at its own start with 0 bytes.
  struct Sample {
    TimePoint at{};
    std::uint64_t bytes = 0;
  };
  Guarded<Sample> last_sample;
};

// One piece of the node's own media, which it keeps backed up on storage-role peers.
struct OwnMediaEntry {
  std::string cid;
  std::string mime;
  std::uint64_t size = 0;
  bool needs_backup = true;
};

// Attester counts of the CIDs whose attestations changed since the forwarder last sent them.
using AttestationCountUpdates = std::map<std::string, std::uint32_t>;

struct AppState {
  // ---- Fixed for the run.
  std::filesystem::path data_dir;
  PeerId local_peer_id;
  std::shared_ptr<const Bytes> identity_key_bytes;  // protobuf key-pair encoding
  bool identity_is_new = false;
  AsyncCell<std::string> seed_phrase;  // empty when the identity has no phrase
  AsyncCell<core::UserIdentity> profile;
  std::uint16_t media_server_port = 0;

  // ---- Services.
  std::shared_ptr<core::SqliteStore> store;
  NetworkHandle network;
  // The runtime's pool for blocking work that commands start as tasks of their own; null
  // where no runtime was built (tests of single commands).
  asio::thread_pool* blocking_pool = nullptr;

  // ---- Status records.
  Cell<NetworkStatus> network_status;
  AsyncCell<NostrStatus> nostr_status;

  // ---- Settings mirrored in memory.
  Cell<bool> hubra_enabled;
  Cell<std::string> hubra_scope;
  AtomicCell<bool> filter_enabled;
  AsyncCell<core::vessa::VessaConfig> vessa_config;

  // ---- State of other parts held here.
  AsyncCell<core::vessa::VessaRegistry> vessa_registry;
  std::shared_ptr<SharedGuarded<std::shared_ptr<core::moderation::ContentFilterState>>> content_filter_state;
  std::shared_ptr<core::hls::SharedHlsCache> hls_cache;
  // Who vouched for which CID; the network task records, the tick prunes.
  Cell<core::vessa::AttestationBook> attestation_book;
  Cell<AttestationCountUpdates> attestation_counts;
  AtomicCell<std::uint64_t> vessa_hits_today;
  // The local date (yyyymmdd) the hits above count for; a serve on another date starts at 0.
  AtomicCell<std::int64_t> vessa_hits_day;
  // When a chunk of each CID was last served to a peer.
  Cell<std::map<std::string, TimePoint>> served_cids;
  AsyncCell<std::optional<Channel<core::vessa::IngestRequest>>> vessa_task_channel;

  // ---- Peer sets, kept by the network task.
  Cell<PeerIdSet> connected_peers;
  Cell<PeerIdSet> listed_peers;  // the peers with a live connection, as get_peers lists them
  Cell<PeerIdSet> relay_server_peers;
  Cell<PeerIdSet> hubra_peer_ids;
  Cell<PeerIdSet> mdns_peers;
  Cell<PeerIdSet> desktop_peer_ids;
  // Set on every change of connected_peers or desktop_peer_ids; the forwarder clears it.
  AtomicCell<bool> peers_changed;

  // ---- Groups, hubra nodes and media.
  Cell<std::optional<std::string>> current_group;
  Cell<std::map<std::string, std::uint64_t>> group_member_counts;
  AsyncCell<std::vector<HubraNodeView>> hubra_nodes;
  Cell<std::map<std::string, HubraStatsEntry>> hubra_stats;
  Cell<std::map<std::string, HolderList>> holder_lists;
  // Hubra base addresses (normalised: scheme, no trailing "/") taken as reachable: the
  // hubra auto-sync and the hubra probe add, the push and the message pull copy it.
  Cell<TextSet> live_hubra_addresses;
  // The node's own media (one entry per CID), appended by the uploads.
  Cell<std::vector<OwnMediaEntry>> own_media;

  // ---- Downloads and uploads.
  Cell<TextSet> cancelled_downloads;
  AtomicCell<bool> cancel_all_downloads;
  Cell<std::optional<std::string>> foreground_download;
  // Raised when the user opens media: the scheduler serves the newest request first
  // without dropping the others (cancel_all_downloads drops them all).
  AtomicCell<bool> reprioritise_downloads;
  // The CIDs the download scheduler is downloading now.
  Cell<TextSet> active_downloads;
  AtomicCell<std::uint64_t> foreground_until_ms;  // Unix milliseconds
  // The uploads in progress by upload id: send_media_file registers and removes its own,
  // cancel_upload raises an entry's flag, the upload-progress forwarder reports them.
  AsyncCell<std::map<std::string, std::shared_ptr<UploadEntry>>> uploads;

  // ---- Identity files.
  // The peer id of the identity the files on disk hold after a replacement in this run (the
  // running node keeps local_peer_id until the next start); none before any replacement.
  Cell<std::optional<PeerId>> identity_on_disk = make_cell<std::optional<PeerId>>();

  // ---- Storage locations.
  // The attached volumes, read whenever a storage location has to be searched for.
  core::media::VolumeRootsSource volume_roots;
};

// The 30 secure WebSocket relays the build carries, in build order.
const std::vector<std::string>& builtin_nostr_relays();

// The Nostr status before the Nostr task has run: every built-in relay "pending".
NostrStatus initial_nostr_status();

// The filter starts on unless `moderation:filter_enabled` holds a value other than "true";
// an absent or unreadable setting leaves it on.
bool read_filter_enabled(const core::SqliteStore& store);

// `hubra:enabled` is exactly "true".
bool read_hubra_enabled(const core::SqliteStore& store);

// The parts start-up has built, moved into one AppState with every other cell at its
// initial value. Cannot fail.
struct AppStateParts {
  std::filesystem::path data_dir;
  PeerId local_peer_id;
  Bytes identity_key_bytes = {};
  bool identity_is_new = false;
  std::string seed_phrase = {};
  core::UserIdentity profile = {};
  std::uint16_t media_server_port = 0;
  std::shared_ptr<core::SqliteStore> store;
  NetworkHandle network;
  core::vessa::VessaConfig vessa_config = {};
  core::vessa::VessaRegistry vessa_registry{};
  bool hubra_enabled = false;
  std::uint64_t hls_cache_bytes = core::hls::HlsSegmentCache::kDefaultBudget;
  // None: the volumes mounted in the process's namespace.
  core::media::VolumeRootsSource volume_roots = {};
};
std::shared_ptr<AppState> build_app_state(AppStateParts parts);

}  // namespace qb::desktop
