/*
 * Offers network operations as methods that turn each call into a command on one bounded channel.
 * A question puts the sending half of a reply pair into its command, queues it and awaits the
 * receiving half; an empty receive means that the sending half went away unanswered. Downloads and
 * seeks have queues of their own and are added without waiting. The remaining methods work on
 * cells held through a shared pointer, where each group of data has its own mutex, and no lock is
 * held across a co_await.
 */
#include "desktop/src/state/network_handle.h"

#include <algorithm>
#include <limits>

#include "base/src/log.h"

namespace qb::desktop {

namespace {

constexpr const char* kStateLog = "quillbeam_desktop::state";

// Age of `at` at `now`, zero when `at` lies in the future.
Duration age_of(TimePoint at, TimePoint now) { return now > at ? now - at : Duration::zero(); }

}  // namespace

NetworkChannels make_network_channels(asio::any_io_executor ex) {
  constexpr auto unbounded = std::numeric_limits<std::size_t>::max();
  // Senders wait or give up when the command channel reaches its capacity. The other two get the
  // largest possible capacity, so try_send is not refused there for lack of room.
  return NetworkChannels{NetworkCommandChannel(ex, kNetworkCommandCapacity),
                         UnboundedQueue<DownloadRequest>(ex, unbounded),
                         UnboundedQueue<SeekRequest>(ex, unbounded)};
}

// The clock is kept by address, so it must outlive the handle and its running coroutines. The
// cells are created once here, and a copy of the handle would work on the same ones.
NetworkHandle::NetworkHandle(asio::any_io_executor ex, NetworkCommandChannel commands,
                             UnboundedQueue<DownloadRequest> downloads, UnboundedQueue<SeekRequest> seeks,
                             Clock& clock)
    : ex_(ex),
      commands_(std::move(commands)),
      downloads_(std::move(downloads)),
      seeks_(std::move(seeks)),
      clock_(&clock),
      cells_(std::make_shared<NetworkCells>(ex)) {}

// Waits for room in the channel; false means the command was not taken. Many callers ignore the
// result: a question that was not taken is destroyed together with its reply half, so the receive
// that follows ends empty and covers this case too.
Task<bool> NetworkHandle::send(NetworkCommand cmd) const {
  co_return co_await commands_.send(std::move(cmd));
}

// ---- Gossip.

void NetworkHandle::publish_to_network(std::string topic, Bytes data) const {
  // This never waits, so it can be called outside a coroutine, at the price of losing the message
  // when the channel is full. The reason is looked up only after the failure.
  if (commands_.try_send(net_cmd::Publish{std::move(topic), std::move(data)})) return;
  log::warn(kStateLog, "[NET] Publish dropped (channel full): {}",
            commands_.is_open() ? "no available capacity" : "channel closed");
}

Task<void> NetworkHandle::subscribe_group(std::string topic) const {
  // The empty second member asks for no reply, so returning from here means at most that the
  // command was queued, not that the subscription took effect.
  NetworkCommand cmd = net_cmd::Subscribe{std::move(topic), std::nullopt};
  co_await send(std::move(cmd));
}

// Waits for the outcome as well as for room in the channel. No time limit applies here: the call
// lasts as long as the reply half is held without an answer.
Task<TextOutcome> NetworkHandle::subscribe_group_and_wait(std::string topic) const {
  auto pair = reply_pair<TextOutcome>();
  auto& tx = pair.sender;
  auto& rx = pair.receiver;
  NetworkCommand cmd = net_cmd::Subscribe{std::move(topic), std::move(tx)};
  co_await send(std::move(cmd));
  auto r = co_await rx.receive();
  // A vanished reply half becomes an error text, so the caller handles it in the same way as a
  // failure that was reported.
  if (!r) co_return std::unexpected(std::string(kNetworkTaskDropped));
  co_return std::move(*r);
}

Task<void> NetworkHandle::unsubscribe_group(std::string topic) const {
  NetworkCommand cmd = net_cmd::Unsubscribe{std::move(topic)};
  co_await send(std::move(cmd));
}

// ---- Dialing and peers.

Task<void> NetworkHandle::dial(Multiaddr addr) const {
  NetworkCommand cmd = net_cmd::Dial{std::move(addr), std::nullopt};
  co_await send(std::move(cmd));
}

// Follows the same exchange as subscribe_group_and_wait, also without a time limit; dial returns
// once the command is queued.
Task<TextOutcome> NetworkHandle::dial_and_wait(Multiaddr addr) const {
  auto pair = reply_pair<TextOutcome>();
  auto& tx = pair.sender;
  auto& rx = pair.receiver;
  NetworkCommand cmd = net_cmd::Dial{std::move(addr), std::move(tx)};
  co_await send(std::move(cmd));
  auto r = co_await rx.receive();
  if (!r) co_return std::unexpected(std::string(kNetworkTaskDropped));
  co_return std::move(*r);
}

Task<void> NetworkHandle::dial_peer_id(PeerId peer) const {
  NetworkCommand cmd = net_cmd::DialPeerId{std::move(peer)};
  co_await send(std::move(cmd));
}

Task<void> NetworkHandle::dial_and_push_identify(PeerId peer) const {
  NetworkCommand cmd = net_cmd::DialAndPushIdentify{std::move(peer)};
  co_await send(std::move(cmd));
}

Task<void> NetworkHandle::disconnect_peer(PeerId peer) const {
  NetworkCommand cmd = net_cmd::DisconnectPeer{std::move(peer)};
  co_await send(std::move(cmd));
}

Task<void> NetworkHandle::add_peer_address(PeerId peer, Multiaddr addr) const {
  // Commands are filled by position, and this one takes the address before the peer, the reverse
  // of the parameters. Several commands below also put the peer after the other values, so check
  // the order when changing one.
  NetworkCommand cmd = net_cmd::AddPeerAddress{std::move(addr), std::move(peer)};
  co_await send(std::move(cmd));
}

Task<std::vector<PeerId>> NetworkHandle::connected_peers() const {
  auto pair = reply_pair<std::vector<PeerId>>();
  auto& tx = pair.sender;
  auto& rx = pair.receiver;
  NetworkCommand cmd = net_cmd::ConnectedPeers{std::move(tx)};
  co_await send(std::move(cmd));
  auto r = co_await rx.receive();
  // No answer becomes an empty list, which the caller cannot tell from having no connected peers.
  co_return r ? std::move(*r) : std::vector<PeerId>{};
}

Task<std::vector<PeerId>> NetworkHandle::connected_peers_with_roles() const {
  auto pair = reply_pair<std::vector<PeerId>>();
  auto& tx = pair.sender;
  auto& rx = pair.receiver;
  NetworkCommand cmd = net_cmd::ConnectedPeersWithRoles{std::move(tx)};
  co_await send(std::move(cmd));
  auto r = co_await rx.receive();
  co_return r ? std::move(*r) : std::vector<PeerId>{};
}

Task<std::vector<std::string>> NetworkHandle::get_listen_addrs() const {
  auto pair = reply_pair<std::vector<std::string>>();
  auto& tx = pair.sender;
  auto& rx = pair.receiver;
  NetworkCommand cmd = net_cmd::GetListenAddrs{std::move(tx)};
  co_await send(std::move(cmd));
  auto r = co_await rx.receive();
  co_return r ? std::move(*r) : std::vector<std::string>{};
}

// ---- The DHT.

Task<void> NetworkHandle::put_group_record(std::string key, Bytes value) const {
  NetworkCommand cmd = net_cmd::PutGroupRecord{std::move(key), std::move(value)};
  co_await send(std::move(cmd));
}

// The answer comes in two stages. The reply awaited here only hands over a second receiver, and
// the group arrives through that one, so the caller decides how long to wait for it. The error
// covers the first stage alone.
Task<std::expected<OneShotReceiver<std::optional<core::Group>>, std::string>> NetworkHandle::get_group_record(
    Bytes key) const {
  auto pair = reply_pair<OneShotReceiver<std::optional<core::Group>>>();
  auto& tx = pair.sender;
  auto& rx = pair.receiver;
  NetworkCommand cmd = net_cmd::GetGroupRecord{std::move(key), std::move(tx)};
  co_await send(std::move(cmd));
  auto r = co_await rx.receive();
  if (!r) co_return std::unexpected(std::string(kNetworkTaskDropped));
  co_return std::move(*r);
}

Task<void> NetworkHandle::provide_group_membership(std::string group_id) const {
  NetworkCommand cmd = net_cmd::ProvideGroupMembership{std::move(group_id)};
  co_await send(std::move(cmd));
}

Task<PeerSet> NetworkHandle::count_group_members(std::string group_id) const {
  auto pair = reply_pair<PeerSet>();
  auto& tx = pair.sender;
  auto& rx = pair.receiver;
  NetworkCommand cmd = net_cmd::CountGroupMembers{std::move(group_id), std::move(tx)};
  co_await send(std::move(cmd));
  auto r = co_await rx.receive();
  co_return r ? std::move(*r) : PeerSet{};
}

// Sends the same command as count_group_members but keeps the two empty cases apart: nullopt means
// no answer came, an empty set means the answer named no peers.
Task<std::optional<PeerSet>> NetworkHandle::count_group_members_checked(std::string group_id) const {
  auto pair = reply_pair<PeerSet>();
  auto& tx = pair.sender;
  auto& rx = pair.receiver;
  NetworkCommand cmd = net_cmd::CountGroupMembers{std::move(group_id), std::move(tx)};
  co_await send(std::move(cmd));
  co_return co_await rx.receive();
}

Task<void> NetworkHandle::start_providing(std::string cid) const {
  NetworkCommand cmd = net_cmd::StartProviding{std::move(cid)};
  co_await send(std::move(cmd));
}

Task<PeerSet> NetworkHandle::find_media_providers(std::string cid) const {
  auto pair = reply_pair<PeerSet>();
  auto& tx = pair.sender;
  auto& rx = pair.receiver;
  NetworkCommand cmd = net_cmd::FindMediaProviders{std::move(cid), std::move(tx)};
  co_await send(std::move(cmd));
  auto r = co_await rx.receive();
  // A lookup that was never answered and one that found nobody both give an empty set.
  co_return r ? std::move(*r) : PeerSet{};
}

// ---- Requests to peers.

Task<void> NetworkHandle::request_media(PeerId peer, std::vector<std::string> cids) const {
  NetworkCommand cmd = net_cmd::RequestMedia{std::move(cids), std::move(peer)};
  co_await send(std::move(cmd));
}

Task<void> NetworkHandle::request_media_from_all(std::string cid) const {
  NetworkCommand cmd = net_cmd::RequestMediaFromAll{std::move(cid)};
  // The timed send keeps a full channel from holding the caller longer than the limit, after which
  // the request is given up. The 10s in the log text below is written out and does not follow the
  // constant.
  bool sent = co_await commands_.timed_send(std::move(cmd), *clock_, kMediaFromAllSendLimit);
  if (sent) co_return;
  // A false result stands for a closed channel as well as for a timeout, so the channel's state
  // picks the message.
  if (!commands_.is_open()) {
    log::warn(kStateLog, "[NET] RequestMediaFromAll failed (channel closed): channel closed");
  } else {
    log::warn(kStateLog, "[NET] RequestMediaFromAll timed out after 10s (network thread saturated)");
  }
}

// The reply is itself an expected, so an error sent as the answer passes through unchanged, while
// a missing answer gets the dropped-task text.
Task<std::expected<MediaMeta, std::string>> NetworkHandle::request_media_meta(PeerId peer,
                                                                              std::string cid) const {
  auto pair = reply_pair<std::expected<MediaMeta, std::string>>();
  auto& tx = pair.sender;
  auto& rx = pair.receiver;
  NetworkCommand cmd = net_cmd::RequestMediaMeta{std::move(cid), std::move(peer), std::move(tx)};
  co_await send(std::move(cmd));
  auto r = co_await rx.receive();
  if (!r) co_return std::unexpected(std::string(kNetworkTaskDropped));
  co_return std::move(*r);
}

// The bytes are returned as they arrive. Their count is not compared with length here, so a caller
// that needs a full chunk has to check it.
Task<std::expected<Bytes, std::string>> NetworkHandle::request_media_chunk(PeerId peer, std::string cid,
                                                                           std::uint64_t offset,
                                                                           std::uint32_t length) const {
  auto pair = reply_pair<std::expected<Bytes, std::string>>();
  auto& tx = pair.sender;
  auto& rx = pair.receiver;
  NetworkCommand cmd =
      net_cmd::RequestMediaChunk{std::move(cid), std::move(peer), offset, length, std::move(tx)};
  co_await send(std::move(cmd));
  auto r = co_await rx.receive();
  if (!r) co_return std::unexpected(std::string(kNetworkTaskDropped));
  co_return std::move(*r);
}

Task<void> NetworkHandle::request_group_sync(std::string group_id, PeerId peer,
                                             std::uint64_t after_ts) const {
  // Without an exchange from the caller, one is built that repeats after_ts, so that the command
  // and its exchange agree. The overload below takes both as given and does not compare them.
  NetworkCommand cmd = net_cmd::RequestGroupSync{std::move(group_id), std::move(peer), after_ts,
                                                 SyncExchange{false, after_ts, std::nullopt}};
  co_await send(std::move(cmd));
}

Task<void> NetworkHandle::request_group_sync(std::string group_id, PeerId peer, std::uint64_t after_ts,
                                             SyncExchange exchange) const {
  NetworkCommand cmd =
      net_cmd::RequestGroupSync{std::move(group_id), std::move(peer), after_ts, std::move(exchange)};
  co_await send(std::move(cmd));
}

Task<void> NetworkHandle::request_group_sync_from_peers(std::string group_id) const {
  NetworkCommand cmd = net_cmd::RequestGroupSyncFromPeers{std::move(group_id)};
  co_await send(std::move(cmd));
}

Task<void> NetworkHandle::request_full_sync(PeerId peer, std::vector<std::string> group_ids) const {
  NetworkCommand cmd = net_cmd::RequestFullSync{std::move(group_ids), std::move(peer)};
  co_await send(std::move(cmd));
}

Task<void> NetworkHandle::request_directory(PeerId peer, std::uint64_t after_ts) const {
  NetworkCommand cmd = net_cmd::RequestDirectory{std::move(peer), after_ts};
  co_await send(std::move(cmd));
}

// Each receiver in the list still has to be awaited for its own response. An empty list also
// stands for a command that got no answer.
Task<std::vector<OneShotReceiver<core::ReplQueryResponse>>> NetworkHandle::query_group_replication(
    std::vector<PeerId> peers, std::string group_id) const {
  auto pair = reply_pair<std::vector<OneShotReceiver<core::ReplQueryResponse>>>();
  auto& tx = pair.sender;
  auto& rx = pair.receiver;
  NetworkCommand cmd = net_cmd::QueryGroupReplication{std::move(peers), std::move(group_id), std::move(tx)};
  co_await send(std::move(cmd));
  auto r = co_await rx.receive();
  if (!r) co_return std::vector<OneShotReceiver<core::ReplQueryResponse>>{};
  co_return std::move(*r);
}

Task<void> NetworkHandle::smart_pin(std::vector<PinEntry> pins) const {
  NetworkCommand cmd = net_cmd::SmartPin{std::move(pins)};
  co_await send(std::move(cmd));
}

// ---- The storage role.

Task<std::expected<std::vector<std::string>, std::string>> NetworkHandle::list_vessa_shard_all(
    PeerId peer, std::string shard_prefix, std::uint8_t shard_bits, std::uint64_t since,
    std::uint32_t limit) const {
  // Ids are kept in order of arrival; seen stops an id that occurs on several pages from being
  // listed twice.
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::uint64_t cursor = since;
  // The bound ends the loop even if the peer reports more pages every time. Reaching it returns
  // the ids gathered so far, not an error.
  for (std::size_t requests = 0; requests < kListShardMaxRequests;) {
    auto pair = reply_pair<std::expected<ShardPage, std::string>>();
    auto& tx = pair.sender;
    auto& rx = pair.receiver;
    // The prefix and the peer are copied, not moved, because the next page needs them again.
    NetworkCommand cmd =
        net_cmd::ListVessaShard{shard_prefix, shard_bits, cursor, limit, peer, std::move(tx)};
    co_await send(std::move(cmd));
    ++requests;
    auto r = co_await rx.receive();
    if (!r) co_return std::unexpected(std::string(kNetworkTaskDropped));
    // One failed page ends the whole listing with its error, and the ids of earlier pages are
    // discarded.
    if (!*r) co_return std::unexpected(std::move(r->error()));
    auto& page = **r;
    // The insert copies the id, which leaves the page's own text free to be moved into out.
    for (auto& cid : page.cids)
      if (seen.insert(cid).second) out.push_back(std::move(cid));
    // The cursor has to advance. After a request from 100, a page that reports more with
    // next_cursor 140 leads to a request from 140, but one with next_cursor 100 stops here, since
    // it would repeat the same request.
    if (!page.more || page.next_cursor <= cursor) break;
    cursor = page.next_cursor;
  }
  co_return out;
}

Task<std::optional<std::vector<bool>>> NetworkHandle::query_vessa_has_cids(
    PeerId peer, std::vector<std::string> cids) const {
  // Taken before cids is moved into the command, because the length check below needs it.
  const std::size_t asked = cids.size();
  auto pair = reply_pair<std::vector<bool>>();
  auto& tx = pair.sender;
  auto& rx = pair.receiver;
  NetworkCommand cmd = net_cmd::QueryVessaHasCids{std::move(cids), std::move(peer), std::move(tx)};
  if (!co_await send(std::move(cmd))) co_return std::nullopt;
  auto answer = rx.receive();
  // The limit starts once the command is queued, so waiting for room in the channel is not
  // counted.
  auto r = co_await with_timeout(*clock_, kHasCidsLimit, std::move(answer));
  // The three tests cover a timeout, a dropped reply half and an answer of the wrong length. Flags
  // match ids by position, so 2 flags for 3 ids cannot be assigned and count as no answer.
  if (!r || !*r || (*r)->size() != asked) co_return std::nullopt;
  co_return std::move(**r);
}

Task<bool> NetworkHandle::ping_vessa_peer(PeerId peer) const {
  auto pair = reply_pair<std::vector<bool>>();
  auto& tx = pair.sender;
  auto& rx = pair.receiver;
  // The has-cids query with an empty list serves as the ping. Its answer is not examined: getting
  // one within the limit is enough.
  NetworkCommand cmd = net_cmd::QueryVessaHasCids{{}, std::move(peer), std::move(tx)};
  if (!co_await send(std::move(cmd))) co_return false;
  auto answer = rx.receive();
  auto r = co_await with_timeout(*clock_, kHasCidsLimit, std::move(answer));
  co_return r && r->has_value();
}

Task<bool> NetworkHandle::notify_vessa(PeerId peer, std::string cid, std::string mime,
                                       std::uint64_t size) const {
  auto pair = reply_pair<bool>();
  auto& tx = pair.sender;
  auto& rx = pair.receiver;
  NetworkCommand cmd =
      net_cmd::NotifyVessa{std::move(cid), std::move(mime), size, std::move(peer), std::move(tx)};
  if (!co_await send(std::move(cmd))) co_return false;
  auto answer = rx.receive();
  auto r = co_await with_timeout(*clock_, kNotifyLimit, std::move(answer));
  // True needs an answer in time that is itself true. False does not tell a refusal from a timeout
  // or a dropped reply.
  co_return r && r->has_value() && **r;
}

Task<void> NetworkHandle::query_vessa_attestations(PeerId peer, std::vector<std::string> cids) const {
  NetworkCommand cmd = net_cmd::QueryVessaAttestations{std::move(cids), std::move(peer)};
  co_await send(std::move(cmd));
}

Task<void> NetworkHandle::push_attestation(PeerId peer, core::Attestation attestation) const {
  NetworkCommand cmd = net_cmd::PushAttestation{std::move(attestation), std::move(peer)};
  co_await send(std::move(cmd));
}

Task<void> NetworkHandle::add_external_address(Multiaddr addr) const {
  NetworkCommand cmd = net_cmd::AddExternalAddress{std::move(addr)};
  co_await send(std::move(cmd));
}

Task<void> NetworkHandle::remove_external_address(Multiaddr addr) const {
  NetworkCommand cmd = net_cmd::RemoveExternalAddress{std::move(addr)};
  co_await send(std::move(cmd));
}

Task<void> NetworkHandle::listen_on(Multiaddr addr) const {
  NetworkCommand cmd = net_cmd::ListenOn{std::move(addr)};
  co_await send(std::move(cmd));
}

Task<void> NetworkHandle::dial_address(PeerId peer, std::vector<Multiaddr> addrs) const {
  NetworkCommand cmd = net_cmd::DialAddress{std::move(addrs), std::move(peer)};
  co_await send(std::move(cmd));
}

Task<void> NetworkHandle::kademlia_bootstrap() const {
  NetworkCommand cmd = net_cmd::KademliaBootstrap{};
  co_await send(std::move(cmd));
}

// ---- Shared cells.

void NetworkHandle::record_media_source(const std::string& cid, PeerSet peers) const {
  const auto now = clock_->now();
  std::lock_guard l(cells_->sources_mu);
  // Expired entries of all cids are removed on each write, so the map needs no timer. This has to
  // precede the lookup below: a cid whose entry has expired then starts with an empty set and does
  // not pass its old peers on under a new time.
  std::erase_if(cells_->media_sources,
                [&](const auto& kv) { return age_of(kv.second.recorded_at, now) >= kMediaSourceLifetime; });
  auto& entry = cells_->media_sources[cid];
  // The time belongs to the whole entry, so one new peer also renews the peers recorded before it.
  entry.recorded_at = now;
  entry.peers.merge(peers);
}

void NetworkHandle::record_media_source(const std::string& cid, const PeerId& peer) const {
  record_media_source(cid, PeerSet{peer});
}

std::vector<PeerId> NetworkHandle::known_media_sources(const std::string& cid) const {
  const auto now = clock_->now();
  std::lock_guard l(cells_->sources_mu);
  auto it = cells_->media_sources.find(cid);
  // Lookups erase nothing, so an expired entry may still be present and its age is tested here.
  // The comparison matches the one used for removal: an entry exactly as old as the lifetime has
  // expired.
  if (it == cells_->media_sources.end() || age_of(it->second.recorded_at, now) >= kMediaSourceLifetime)
    return {};
  return {it->second.peers.begin(), it->second.peers.end()};
}

void NetworkHandle::mark_media_requested(const std::string& cid) const {
  std::lock_guard l(cells_->requested_mu);
  // A repeated id returns early and keeps its place in the order, so the set and the queue hold
  // the same ids, once each.
  if (!cells_->requested_media.insert(cid).second) return;
  cells_->requested_order.push_back(cid);
  // The id marked first is forgotten first. If the bound were 3 with a, b and c held, marking d
  // would remove a, which then reads as not requested. The erase must come before the pop because
  // it uses the queue's front element.
  while (cells_->requested_order.size() > kRequestedMediaBound) {
    cells_->requested_media.erase(cells_->requested_order.front());
    cells_->requested_order.pop_front();
  }
}

bool NetworkHandle::is_media_requested(const std::string& cid) const {
  std::lock_guard l(cells_->requested_mu);
  return cells_->requested_media.contains(cid);
}

void NetworkHandle::touch_timestamp(const PeerId& peer) const {
  std::lock_guard l(cells_->contact_mu);
  // Read under the lock, so a thread that waited for it cannot replace a later stamp with an
  // earlier one.
  const auto now = clock_->now();
  auto& map = cells_->peer_last_contact;
  map[peer] = now;
  // The bound triggers pruning but is not a hard cap: if no entry is older than the prune age, the
  // map stays above it. The peer just stamped has age zero.
  if (map.size() > kContactBound)
    std::erase_if(map, [&](const auto& kv) { return age_of(kv.second, now) > kContactPruneAge; });
}

bool NetworkHandle::contacted_within(const PeerId& peer, Duration within) const {
  std::lock_guard l(cells_->contact_mu);
  auto it = cells_->peer_last_contact.find(peer);
  if (it == cells_->peer_last_contact.end()) return false;
  // The comparison is strict, so a zero interval gives false even for a contact made this instant.
  // A stamp ahead of the clock counts as age zero.
  return age_of(it->second, clock_->now()) < within;
}

void NetworkHandle::stamp_member_count(const std::string& group_id, TimePoint asked_at) const {
  std::lock_guard l(cells_->member_counts_mu);
  auto& t = cells_->member_count_times[group_id];
  // Stamps may arrive out of order and the latest asking time wins: 20 followed by 15 stays 20.
  // asked_at should be when the count was requested, not when it was answered, or
  // member_count_fresh would miss a change made in between.
  if (!t.asked_at || *t.asked_at < asked_at) t.asked_at = asked_at;
}

bool NetworkHandle::member_count_fresh(const std::string& group_id) const {
  const auto now = clock_->now();
  std::lock_guard l(cells_->member_counts_mu);
  auto it = cells_->member_count_times.find(group_id);
  if (it == cells_->member_count_times.end() || !it->second.asked_at) return false;
  const auto& t = it->second;
  // A count must be young enough and asked strictly after the last change. Asked at 10 with a
  // change at 12, it is not fresh even if it is stamped at 14; equal times are not fresh either.
  return age_of(*t.asked_at, now) < kMemberCountLifetime && (!t.changed_at || *t.asked_at > *t.changed_at);
}

void NetworkHandle::expire_member_count(const std::string& group_id) const {
  const auto now = clock_->now();
  std::lock_guard l(cells_->member_counts_mu);
  // The change is recorded and the entry kept, because a count already under way may be stamped
  // later with its earlier asking time and must still read as outdated. A group never counted gets
  // an entry without an asking time.
  cells_->member_count_times[group_id].changed_at = now;
}

void NetworkHandle::enqueue_media_downloads(const PeerId& peer, std::vector<std::string> cids) const {
  // Queues one request per id in the given order without waiting, so no coroutine is needed.
  for (auto& cid : cids) downloads_.try_send(DownloadRequest{peer, std::move(cid)});
}

void NetworkHandle::request_seek(std::string cid, std::uint64_t byte_offset) const {
  seeks_.try_send(SeekRequest{std::move(cid), byte_offset});
}

std::size_t NetworkHandle::hand_over_pending_to_storage_peer(const PeerId& peer) const {
  std::set<std::string> pending;
  {
    std::lock_guard l(cells_->storage_mu);
    // The swap takes the whole set in one locked step, so two peers arriving together cannot both
    // be given the same id. Ids added afterwards wait for the next call.
    pending.swap(cells_->storage_pending_cids);
  }
  for (const auto& cid : pending) {
    {
      // The id is marked before its request is queued, so whoever takes the request already finds
      // it in the set. The lock is released again before try_send.
      std::lock_guard l(cells_->storage_mu);
      cells_->storage_requested_cids.insert(cid);
    }
    downloads_.try_send(DownloadRequest{peer, cid});
  }
  return pending.size();
}

}  // namespace qb::desktop
