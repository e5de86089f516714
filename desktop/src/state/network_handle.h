// NetworkHandle: how everything but the network task reaches the network. Each command
// method builds one NetworkCommand, puts it into the bounded channel of 1024 and, where the
// caller needs an answer, awaits the one-shot reply that travels inside the command. The
// handle also carries the two queues to the download scheduler and small shared cells
// (media sources, requested media, peer contact times, storage hand-over sets). Cloning
// is cheap: every clone sends on the same channels and refers to the same cells. Every
// method is safe from any task and thread; the cell operations take one short lock and
// never wait.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/src/channel.h"
#include "base/src/clock.h"
#include "base/src/guarded.h"
#include "desktop/src/blocking/own_piece_census.h"
#include "desktop/src/network/network_command.h"

namespace qb::desktop {

// Peers known to hold a media item and when the last of them was recorded.
struct MediaSourceEntry {
  PeerSet peers;
  TimePoint recorded_at{};
};

// A download the scheduler is asked to start: the peer to ask first and the CID.
struct DownloadRequest {
  PeerId peer;
  std::string cid;
};

// A seek of the user inside a download: the CID and the byte offset wanted next.
struct SeekRequest {
  std::string cid;
  std::uint64_t byte_offset = 0;
};

// A queue that never makes its senders wait; the download scheduler is its one receiver.
template <class T>
using UnboundedQueue = Channel<T>;

// One piece of the node's own media that the replication keeps backed up.
using BackupPiece = blocking::WatchedPiece;
// Which storage peers answered that they hold which piece: CID to peers.
using VessaCensus = std::unordered_map<std::string, PeerSet>;
// CID to the instant it was last stamped.
using CidStamps = std::unordered_map<std::string, TimePoint>;

// What the backup of the node's own media shares between the replication and the commands.
struct ReplicationCells {
  // At most one entry per CID; entries are appended, never removed.
  Guarded<std::vector<BackupPiece>> backup_queue;
  Guarded<VessaCensus> census;
  // Stamped just before each announcement to a storage peer.
  Guarded<CidStamps> announced_cids;
  // A second in-flight map the backup queue listing reads; nothing stamps it yet.
  Guarded<CidStamps> handed_over_cids;
};

// The shared cells carried by every clone of the handle.
struct NetworkCells {
  // Signalled where arriving media is stored; one stored permit when nobody waits.
  explicit NetworkCells(asio::any_io_executor ex) : media_arrived(ex, 1) {}

  Channel<bool> media_arrived;

  std::mutex requested_mu;
  std::deque<std::string> requested_order;  // oldest first, for the bound
  std::unordered_set<std::string> requested_media;

  std::mutex sources_mu;
  std::unordered_map<std::string, MediaSourceEntry> media_sources;

  std::mutex contact_mu;
  std::unordered_map<PeerId, TimePoint> peer_last_contact;

  std::mutex storage_mu;
  std::set<std::string> storage_pending_cids;
  std::set<std::string> storage_requested_cids;

  // Storage-role peers and the text the network task keeps about each.
  std::mutex storage_peers_mu;
  std::unordered_map<PeerId, std::string> storage_peer_map;

  // When the query of each group's last member count was sent, and when a member that count
  // may lack last announced itself.
  struct MemberCountTimes {
    std::optional<TimePoint> asked_at;
    std::optional<TimePoint> changed_at;
  };
  std::mutex member_counts_mu;
  std::unordered_map<std::string, MemberCountTimes> member_count_times;

  ReplicationCells replication;
};

class NetworkHandle {
 public:
  // Entries of the media-source map live this long.
  static constexpr Duration kMediaSourceLifetime = 300s;
  // `peer_last_contact` drops entries older than an hour once it holds more than this.
  static constexpr std::size_t kContactBound = 1024;
  static constexpr Duration kContactPruneAge = 3600s;
  static constexpr std::size_t kRequestedMediaBound = 4096;
  static constexpr Duration kMediaFromAllSendLimit = 10s;
  static constexpr Duration kHasCidsLimit = 5s;
  static constexpr Duration kNotifyLimit = 6s;
  static constexpr std::size_t kListShardPageLimit = 1000;
  static constexpr std::size_t kListShardMaxRequests = 1000;
  // A member count taken from the DHT answers for this long; then the network is asked again.
  static constexpr Duration kMemberCountLifetime = 300s;

  // `clock` measures every limit and age of the handle; it must outlive every clone.
  NetworkHandle(asio::any_io_executor ex, NetworkCommandChannel commands,
                UnboundedQueue<DownloadRequest> downloads, UnboundedQueue<SeekRequest> seeks,
                Clock& clock = Clock::real());

  asio::any_io_executor executor() const { return ex_; }
  Clock& clock() const { return *clock_; }
  NetworkCommandChannel& commands() { return commands_; }
  UnboundedQueue<DownloadRequest>& download_requests() { return downloads_; }
  UnboundedQueue<SeekRequest>& seek_requests() { return seeks_; }
  NetworkCells& cells() const { return *cells_; }

  // ---- Gossip: publishing never waits; a full or closed channel drops the message.
  void publish_to_network(std::string topic, Bytes data) const;
  Task<void> subscribe_group(std::string topic) const;
  Task<TextOutcome> subscribe_group_and_wait(std::string topic) const;
  Task<void> unsubscribe_group(std::string topic) const;

  // ---- Dialing and peers.
  Task<void> dial(Multiaddr addr) const;
  Task<TextOutcome> dial_and_wait(Multiaddr addr) const;
  Task<void> dial_peer_id(PeerId peer) const;
  Task<void> dial_and_push_identify(PeerId peer) const;
  Task<void> disconnect_peer(PeerId peer) const;
  Task<void> add_peer_address(PeerId peer, Multiaddr addr) const;
  Task<std::vector<PeerId>> connected_peers() const;
  Task<std::vector<PeerId>> connected_peers_with_roles() const;
  Task<std::vector<std::string>> get_listen_addrs() const;

  // ---- The DHT.
  Task<void> put_group_record(std::string key, Bytes value) const;
  // The receiver on which the lookup's outcome arrives later (the caller bounds the wait).
  Task<std::expected<OneShotReceiver<std::optional<core::Group>>, std::string>> get_group_record(
      Bytes key) const;
  Task<void> provide_group_membership(std::string group_id) const;
  Task<PeerSet> count_group_members(std::string group_id) const;
  // The same query, telling an unanswered one apart: none when the command could not be
  // sent or its reply closed without a value, the (possibly empty) set otherwise.
  Task<std::optional<PeerSet>> count_group_members_checked(std::string group_id) const;
  Task<void> start_providing(std::string cid) const;
  Task<PeerSet> find_media_providers(std::string cid) const;

  // ---- Requests to peers.
  Task<void> request_media(PeerId peer, std::vector<std::string> cids) const;
  // Waits at most 10 s for room in the channel.
  Task<void> request_media_from_all(std::string cid) const;
  Task<std::expected<MediaMeta, std::string>> request_media_meta(PeerId peer, std::string cid) const;
  Task<std::expected<Bytes, std::string>> request_media_chunk(PeerId peer, std::string cid,
                                                              std::uint64_t offset,
                                                              std::uint32_t length) const;
  // Starts an exchange that asks for the group's messages from `after_ts` on (0: the whole
  // history).
  Task<void> request_group_sync(std::string group_id, PeerId peer, std::uint64_t after_ts) const;
  // Asks for a later page of `exchange`.
  Task<void> request_group_sync(std::string group_id, PeerId peer, std::uint64_t after_ts,
                                SyncExchange exchange) const;
  Task<void> request_group_sync_from_peers(std::string group_id) const;
  Task<void> request_full_sync(PeerId peer, std::vector<std::string> group_ids) const;
  Task<void> request_directory(PeerId peer, std::uint64_t after_ts) const;
  Task<std::vector<OneShotReceiver<core::ReplQueryResponse>>> query_group_replication(
      std::vector<PeerId> peers, std::string group_id) const;
  Task<void> smart_pin(std::vector<PinEntry> pins) const;

  // ---- The storage role.
  // Every CID of the peer's shard, page by page (at most 1000 requests).
  Task<std::expected<std::vector<std::string>, std::string>> list_vessa_shard_all(PeerId peer,
                                                                                  std::string shard_prefix,
                                                                                  std::uint8_t shard_bits,
                                                                                  std::uint64_t since,
                                                                                  std::uint32_t limit) const;
  // One flag per CID when a complete answer arrives within 5 s; none otherwise.
  Task<std::optional<std::vector<bool>>> query_vessa_has_cids(PeerId peer,
                                                              std::vector<std::string> cids) const;
  // True when any answer arrives within 5 s.
  Task<bool> ping_vessa_peer(PeerId peer) const;
  // True only when the peer accepts within 6 s.
  Task<bool> notify_vessa(PeerId peer, std::string cid, std::string mime, std::uint64_t size) const;
  Task<void> query_vessa_attestations(PeerId peer, std::vector<std::string> cids) const;
  Task<void> push_attestation(PeerId peer, core::Attestation attestation) const;
  Task<void> add_external_address(Multiaddr addr) const;
  Task<void> remove_external_address(Multiaddr addr) const;
  Task<void> listen_on(Multiaddr addr) const;
  Task<void> dial_address(PeerId peer, std::vector<Multiaddr> addrs) const;
  Task<void> kademlia_bootstrap() const;

  // ---- Shared cells.
  void record_media_source(const std::string& cid, PeerSet peers) const;
  void record_media_source(const std::string& cid, const PeerId& peer) const;
  std::vector<PeerId> known_media_sources(const std::string& cid) const;
  void mark_media_requested(const std::string& cid) const;
  bool is_media_requested(const std::string& cid) const;
  void touch_timestamp(const PeerId& peer) const;
  bool contacted_within(const PeerId& peer, Duration within) const;
  // Notes that the group's member count was taken by a query sent at `asked_at` (this
  // handle's clock); an older count than the one noted is ignored.
  void stamp_member_count(const std::string& group_id, TimePoint asked_at) const;
  // True while the group's last noted count is younger than kMemberCountLifetime and its
  // query was sent after the last expire_member_count; false for a group never noted.
  bool member_count_fresh(const std::string& group_id) const;
  // A member the noted count may lack announced itself: the count is stale, and so is one
  // whose query is still under way.
  void expire_member_count(const std::string& group_id) const;
  void enqueue_media_downloads(const PeerId& peer, std::vector<std::string> cids) const;
  void request_seek(std::string cid, std::uint64_t byte_offset) const;
  // Hands every pending storage CID to `peer`: marks it requested and queues its download.
  // Returns how many were handed over.
  std::size_t hand_over_pending_to_storage_peer(const PeerId& peer) const;

 private:
  // The waiting send; false when the network task is gone.
  Task<bool> send(NetworkCommand cmd) const;
  template <class T>
  OneShotPair<T> reply_pair() const {
    return make_oneshot<T>(ex_);
  }

  asio::any_io_executor ex_;
  mutable NetworkCommandChannel commands_;
  mutable UnboundedQueue<DownloadRequest> downloads_;
  mutable UnboundedQueue<SeekRequest> seeks_;
  Clock* clock_;
  std::shared_ptr<NetworkCells> cells_;
};

// The error text of a request whose network task is gone or dropped the reply.
inline constexpr const char* kNetworkTaskDropped = "Network task dropped";

// The channels of one application run: the network task takes `commands`' receiving side,
// the download scheduler those of `downloads` and `seeks`.
struct NetworkChannels {
  NetworkCommandChannel commands;
  UnboundedQueue<DownloadRequest> downloads;
  UnboundedQueue<SeekRequest> seeks;
};
NetworkChannels make_network_channels(asio::any_io_executor ex);

}  // namespace qb::desktop
