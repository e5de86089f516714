/*
 * Carries out commands for the network task against the swarm and its protocol behaviours. A
 * visitor picks the overload for the command's type and runs it to its end without suspending.
 * Work that finishes at once is answered on the spot or just logged; work whose remote answer must
 * be matched later leaves a reply sender or context in a pending map of the task state. Those maps
 * are keyed by the request or query id, which exists only after sending, so the entry is made
 * right afterwards in the same call.
 */
#include "desktop/src/swarm_task/command_executor.h"

#include "base/src/log.h"
#include "desktop/src/discovery/utf8_text.h"
#include "desktop/src/swarm_task/gossip_context.h"

namespace qb::desktop {

namespace {

constexpr const char* kLog = "quillbeam_desktop::network";

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Counts bytes, not characters, and returns a shorter text whole. Used for log lines only, never
// to build a key or a request.
std::string first_chars(std::string_view text, std::size_t n) { return std::string(text.substr(0, n)); }

std::string dial_error_text(const p2p::DialError& e) { return e.text(); }

// Borrows the task state for one command. The overloads take the command by mutable reference so
// that they can move replies and payloads out of it, which leaves the command spent. std::visit
// needs an overload for each alternative, so a new command type without one does not compile.
struct Executor {
  NetworkTaskState& st;
  p2p::Swarm& swarm() { return *st.swarm; }
  core::NodeBehaviour& b() { return st.behaviour; }

  void operator()(net_cmd::Publish& c) {
    auto r = b().gossipsub->publish(c.topic, c.data);
    if (r) {
      log::info(kLog, "[NET] Published to {}: {}", c.topic, std::string(r->begin(), r->end()));
    } else {
      log::warn(kLog, "[NET] Publish failed for {}: {}", c.topic, r.error().text());
    }
  }
  void operator()(net_cmd::Subscribe& c) {
    // The subscription is made whether or not somebody waits for the result; only the answer is
    // optional.
    auto r = b().gossipsub->subscribe(c.topic);
    if (!c.reply) return;
    if (r) {
      c.reply->send(TextOutcome{});
    } else {
      c.reply->send(std::unexpected(r.error().text()));
    }
  }
  void operator()(net_cmd::Unsubscribe& c) { b().gossipsub->unsubscribe(c.topic); }
  void operator()(net_cmd::Dial& c) {
    auto r = swarm().dial(dial_options_for(c.addr));
    if (!c.reply) return;
    // The condition fails only when the named peer is connected or being dialed already,
    // which is what the dial was for.
    if (r || r.error().kind == p2p::DialError::Kind::condition_false) {
      c.reply->send(TextOutcome{});
    } else {
      c.reply->send(std::unexpected(dial_error_text(r.error())));
    }
  }
  void operator()(net_cmd::ListenOn& c) { (void)swarm().listen_on(c.addr); }
  void operator()(net_cmd::PutGroupRecord& c) {
    p2p::kad::Record record;
    record.key = text_bytes(c.key);
    record.value = std::move(c.value);
    (void)b().kademlia->put_record(std::move(record), 1);
  }
  void operator()(net_cmd::GetGroupRecord& c) {
    const auto id = b().kademlia->get_record(std::move(c.key));
    // The caller is answered in two steps: it gets the receiver at once, and the group itself
    // comes later through the sender filed under the query id.
    auto pair = make_oneshot<std::optional<core::Group>>(swarm().executor());
    st.pending_group_lookups.insert_or_assign(id, std::move(pair.sender));
    c.reply.send(std::move(pair.receiver));
  }
  void operator()(net_cmd::AddPeerAddress& c) { b().kademlia->add_address(c.peer, c.addr); }
  void operator()(net_cmd::DialAddress& c) {
    if (c.addrs.empty()) return;
    p2p::DialOpts opts;
    opts.peer = c.peer;
    opts.addresses = std::move(c.addrs);
    // Only an established connection stops this dial; one still in progress does not, unlike in
    // DialPeerId, so the addresses given here are tried alongside it.
    opts.condition = p2p::PeerCondition::disconnected;
    if (auto r = swarm().dial(std::move(opts)); !r)
      log::debug(kLog, "[LAN-BCAST] dial dispatch failed for {}: {}", c.peer.to_base58(),
                 dial_error_text(r.error()));
  }
  void operator()(net_cmd::KademliaBootstrap&) { (void)b().kademlia->bootstrap(); }
  void operator()(net_cmd::ConnectedPeers& c) { c.reply.send(swarm().connected_peers()); }
  void operator()(net_cmd::ConnectedPeersWithRoles& c) { c.reply.send(user_peers(st)); }
  void operator()(net_cmd::GetListenAddrs& c) {
    std::vector<std::string> out;
    for (const auto& a : swarm().listen_addresses()) out.push_back(a.to_string());
    c.reply.send(std::move(out));
  }
  void operator()(net_cmd::StartProviding& c) { provide(media_provider_key(c.cid), c.cid, false); }
  void operator()(net_cmd::ProvideGroupMembership& c) {
    provide(group_member_key(c.group_id), c.group_id, true);
  }
  void operator()(net_cmd::FindMediaProviders& c) {
    find_providers(media_provider_key(c.cid), c.cid, std::move(c.reply));
  }
  // The reply carries the set of providing peers, not a number; counting is left to the caller.
  void operator()(net_cmd::CountGroupMembers& c) {
    find_providers(group_member_key(c.group_id), c.group_id, std::move(c.reply));
  }
  void operator()(net_cmd::AddExternalAddress& c) {
    log::info(kLog, "[UPnP] Registering external address: {}", c.addr.to_string());
    swarm().add_external_address(c.addr);
  }
  void operator()(net_cmd::RemoveExternalAddress& c) {
    log::info(kLog, "[UPnP] Withdrawing external address: {}", c.addr.to_string());
    swarm().remove_external_address(c.addr);
  }
  void operator()(net_cmd::DialPeerId& c) {
    p2p::DialOpts opts;
    opts.peer = c.peer;
    // The command brings no address, so the dial depends on those the behaviours already know for
    // this peer.
    opts.extend_addresses_through_behaviour = true;
    opts.condition = p2p::PeerCondition::disconnected_and_not_dialing;
    if (auto r = swarm().dial(std::move(opts)); r) {
      log::debug(kLog, "[RENDEZVOUS] Dial by peer_id initiated: {}", short_peer_id(c.peer));
    } else {
      log::debug(kLog, "[RENDEZVOUS] Dial by peer_id {} failed: {}", short_peer_id(c.peer),
                 dial_error_text(r.error()));
    }
  }
  void operator()(net_cmd::DialAndPushIdentify& c) {
    if (swarm().is_connected(c.peer)) {
      swarm().disconnect_peer_id(c.peer);
      log::info(kLog, "[RECONNECT] Conexion zombie a {} cerrada; re-dialando", short_peer_id(c.peer));
    }
    p2p::DialOpts opts;
    opts.peer = c.peer;
    opts.extend_addresses_through_behaviour = true;
    // The old connection may still be closing at this point, and a condition that asks for a
    // disconnected peer could then refuse the dial.
    opts.condition = p2p::PeerCondition::always;
    (void)swarm().dial(std::move(opts));
    b().identify->push({c.peer});
  }
  void operator()(net_cmd::DisconnectPeer& c) {
    if (!swarm().is_connected(c.peer)) return;
    swarm().disconnect_peer_id(c.peer);
    log::info(kLog, "[VESSA-CONN] conexión zombi a {} cerrada (failover ordenado)", short_peer_id(c.peer));
  }

  // ---- Requests to peers. None waits: the answers reach the event handler, which finds
  // the caller through the pending maps.
  void request_media(const PeerId& peer, const std::string& cid) {
    const auto id = b().media->send_request(peer, core::MediaRequest{cid});
    // Filed by request id rather than by CID, so the same CID asked of several peers keeps one
    // entry for each request.
    st.pending_media_requests.insert_or_assign(id, cid);
  }
  void send_sync(const PeerId& peer, const std::string& group_id, std::uint64_t after_ts,
                 const SyncExchange& exchange) {
    const auto id = b().sync->send_request(peer, core::SyncRequest{group_id, after_ts});
    auto group = st.shared->store->get_group(group_id);
    // Starting from 0 is by itself a full history. Later pages start from a non-zero time, so the
    // exchange has to carry the flag on: after_ts 500 with the flag set stays full, while 500
    // without it is recorded as incremental.
    const bool full_history = after_ts == 0 || exchange.full_history;
    // What the exchange says about membership wins. Only when it says nothing does the store
    // decide, and then a failed lookup counts as not joined, just like an absent group.
    const bool joined = exchange.joined.value_or(group && *group);
    st.pending_sync_requests.insert_or_assign(
        id, PendingSync{group_id, full_history, joined, after_ts, exchange.whole_from});
  }
  // Wraps one kind of question in the shared query envelope. The returned id is the only link to
  // the answer, so a caller that expects one must file its reply under it.
  template <class V>
  RequestId vessa(const PeerId& peer, V request) {
    return b().vessa_query->send_request(peer, core::VessaQueryRequest{std::move(request)});
  }

  void operator()(net_cmd::RequestMediaFromAll& c) {
    const PeerIdSet desktops = snapshot(st.shared->desktop_peer_ids);
    // The fallback depends on the set being empty, not on the targets found: if desktop peers are
    // known but none is connected, the request goes to nobody. A set whose lock is busy reads as
    // empty and also leads to the fallback.
    const bool fallback = desktops.empty();
    std::vector<PeerId> targets;
    if (fallback) {
      targets = user_peers(st);
    } else {
      for (const auto& p : swarm().connected_peers())
        if (desktops.contains(p)) targets.push_back(p);
    }
    for (const auto& p : targets) request_media(p, c.cid);
    log::info(kLog, "[NET] Requesting media {} from {} desktop peers (desktop_set={}, fallback={})",
              first_chars(c.cid, 16), targets.size(), desktops.size(), fallback);
  }
  void operator()(net_cmd::RequestMedia& c) {
    for (const auto& cid : c.cids) request_media(c.peer, cid);
  }
  void operator()(net_cmd::RequestGroupSyncFromPeers& c) {
    // For the log only. It adds up the known relay and hubra peers whether connected or not, so it
    // can exceed the number of connections really passed over.
    const auto skipped =
        snapshot(st.shared->relay_server_peers).size() + snapshot(st.shared->hubra_peer_ids).size();
    const auto targets = user_peers(st);
    log::info(kLog, "[NET] Sending sync request to {} user peers (skipped {} infra) for group {}",
              targets.size(), skipped, first_chars(c.group_id, 8));
    // Asked for a joined group (a join's fall-back, a switch into it): a group deleted or
    // left before the command got here gets nothing back.
    for (const auto& p : targets) send_sync(p, c.group_id, 0, SyncExchange{true, 0, true});
  }
  void operator()(net_cmd::RequestFullSync& c) {
    // The peer may have gone while the command was queued. Leaving here sends nothing and makes no
    // pending entries.
    if (!swarm().is_connected(c.peer)) {
      log::debug(kLog, "[NET] Peer {} disconnected, skipping sync", c.peer.to_base58());
      return;
    }
    for (const auto& g : c.group_ids) send_sync(c.peer, g, 0, SyncExchange{true, 0, true});
    log::info(kLog, "[NET] Requested {} groups from peer {}", c.group_ids.size(), c.peer.to_base58());
  }
  void operator()(net_cmd::RequestGroupSync& c) {
    if (!swarm().is_connected(c.peer)) {
      log::debug(kLog, "[SYNC-PAGE] Peer {} disconnected, skipping paginated sync", c.peer.to_base58());
      return;
    }
    // Every page is recorded: an answer to a request nobody made is dropped.
    send_sync(c.peer, c.group_id, c.after_ts, c.exchange);
    log::info(kLog, "[SYNC-PAGE] Requesting group {} from {} after_ts={}", first_chars(c.group_id, 8),
              c.peer.to_base58(), c.after_ts);
  }
  void operator()(net_cmd::QueryGroupReplication& c) {
    std::vector<OneShotReceiver<core::ReplQueryResponse>> receivers;
    for (const auto& p : c.peers) {
      const auto id = b().repl_query->send_request(p, core::ReplQueryRequest{c.group_id});
      // One channel per peer, so the answers arrive independently. The receivers are in the order
      // of c.peers, and an empty peer list gives an empty reply.
      auto pair = make_oneshot<core::ReplQueryResponse>(swarm().executor());
      st.pending_replication_queries.insert_or_assign(id, std::move(pair.sender));
      receivers.push_back(std::move(pair.receiver));
    }
    c.reply.send(std::move(receivers));
  }
  void operator()(net_cmd::RequestDirectory& c) {
    if (!swarm().is_connected(c.peer)) {
      log::debug(kLog, "[DIR-SYNC] Peer {} disconnected, skipping dir-sync", c.peer.to_base58());
      return;
    }
    (void)b().dir_sync->send_request(c.peer, core::DirSyncRequest{c.after_ts});
    log::info(kLog, "[DIR-SYNC] Requested directory from peer {} (after_ts={})", c.peer.to_base58(),
              c.after_ts);
  }
  void operator()(net_cmd::RequestMediaMeta& c) {
    const auto id =
        b().media_v2->send_request(c.peer, core::MediaChunkRequest{core::MediaChunkRequest::Meta{c.cid}});
    // Metadata and chunk requests use one protocol and share this map; the type held in
    // PendingChunkReply tells which kind of answer the caller expects. A chunk entry also keeps
    // its offset.
    st.pending_chunk_requests.insert_or_assign(id, PendingChunkReply{std::move(c.reply)});
  }
  void operator()(net_cmd::RequestMediaChunk& c) {
    const auto id = b().media_v2->send_request(
        c.peer, core::MediaChunkRequest{core::MediaChunkRequest::Chunk{c.cid, c.offset, c.length}});
    st.pending_chunk_requests.insert_or_assign(id,
                                               PendingChunkReply{PendingChunk{c.offset, std::move(c.reply)}});
  }
  void operator()(net_cmd::ListVessaShard& c) {
    const auto id =
        vessa(c.peer, core::VessaQueryRequest::ListShard{c.shard_prefix, c.shard_bits, c.since, c.limit});
    st.pending_shard_listings.insert_or_assign(id, std::move(c.reply));
  }
  void operator()(net_cmd::QueryVessaHasCids& c) {
    const auto id = vessa(c.peer, core::VessaQueryRequest::HasCids{c.cids});
    st.pending_has_cids_queries.insert_or_assign(id, std::move(c.reply));
  }
  void operator()(net_cmd::NotifyVessa& c) {
    const auto id = vessa(c.peer, core::VessaQueryRequest::Notify{c.cid, c.size, c.mime});
    st.pending_notifies.insert_or_assign(id, std::move(c.reply));
  }
  void operator()(net_cmd::PushAttestation& c) {
    const auto& content = c.attestation.content_id;
    const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    // Must be worked out before the attestation is moved into the request, because text only views
    // its bytes. Lossy decoding alters invalid UTF-8, so the two are equal only when the id is
    // valid text and fit for the log.
    const std::string shown =
        discovery::lossy_utf8(content) == text ? short_id(text, 16) : std::string("<non-utf8>");
    const auto id = vessa(c.peer, core::VessaQueryRequest::AttestationPush{std::move(c.attestation)});
    log::info(kLog, "[ATTEST-PUSH-OUT] sent cid={} to peer={} req_id={}", shown, c.peer.to_base58(), id);
  }
  void operator()(net_cmd::QueryVessaAttestations& c) {
    // Taken first because the list is moved into the pending entry below, while the log line still
    // needs its length.
    const auto n = c.cids.size();
    const auto id = vessa(c.peer, core::VessaQueryRequest::AttestationQuery{c.cids});
    st.pending_attestation_queries.insert_or_assign(id, PendingAttestationQuery{c.peer, std::move(c.cids)});
    log::debug(kLog, "[ATTEST-QUERY-OUT] asked peer={} for {} cids req_id={}", c.peer.to_base58(), n, id);
  }
  void operator()(net_cmd::SmartPin& c) {
    std::vector<PeerId> hubras;
    // Asks for the lock directly instead of through snapshot, so that a busy lock can be told from
    // an empty set in the log. Either way hubras stays empty and the pins of this command are not
    // sent.
    auto locked = st.shared->hubra_peer_ids->try_get();
    if (!locked) {
      log::warn(kLog, "[SMART-PIN] hubra_peer_ids lock contended, skipping {} pin requests", c.pins.size());
    } else {
      const auto connected = swarm().connected_peers();
      const PeerIdSet connected_set(connected.begin(), connected.end());
      log::info(kLog, "[SMART-PIN] hubra_peer_ids={}, connected_peers={}", locked->size(),
                connected_set.size());
      for (const auto& p : connected)
        if (locked->contains(p)) hubras.push_back(p);
    }
    if (hubras.empty()) {
      log::info(kLog, "[SMART-PIN] No connected hubras found, skipping {} pin requests", c.pins.size());
      return;
    }
    std::size_t sent = 0;
    // Every pin goes to every connected hubra: 3 pins and 2 hubras make 6 requests. The request
    // ids are not kept, so no caller is tied to the answers.
    for (const auto& pin : c.pins)
      for (const auto& h : hubras) {
        (void)b().pin_request->send_request(h, core::PinRequest{pin.cid, pin.count});
        ++sent;
      }
    log::info(kLog, "[SMART-PIN] Sent {} pin requests ({} CIDs x {} hubras)", sent, c.pins.size(),
              hubras.size());
  }

  // The group flag changes only the wording of the log. The key is what gets announced, and what
  // is the bare id shown to the reader; a failure is logged and not reported back.
  void provide(Bytes key, std::string_view what, bool group) {
    auto r = b().kademlia->start_providing(std::move(key));
    const std::string shown = first_chars(what, 16);
    if (r) {
      if (group) {
        log::info(kLog, "[DHT] StartProviding group membership for {}", shown);
      } else {
        log::info(kLog, "[DHT] StartProviding for CID {}", shown);
      }
    } else if (group) {
      log::warn(kLog, "[DHT] StartProviding group membership failed for {}: {}", shown, r.error().text());
    } else {
      log::warn(kLog, "[DHT] StartProviding failed for {}: {}", shown, r.error().text());
    }
  }
  void find_providers(Bytes key, std::string what, OneShotSender<PeerSet> reply) {
    const auto id = b().kademlia->get_providers(std::move(key));
    // The query starts with an empty peer set and holds the reply sender, so the caller goes on
    // waiting until the entry is answered or dropped.
    st.pending_provider_queries.insert_or_assign(id, ProviderQuery{std::move(what), {}, std::move(reply)});
  }
};

}  // namespace

// Without a peer id at its end, the address is dialed unconditionally, since there is no peer to
// compare with existing connections. Trailing bytes that do not parse as a peer id are treated the
// same way.
p2p::DialOpts dial_options_for(const Multiaddr& addr) {
  p2p::DialOpts opts;
  opts.addresses = {addr};
  opts.condition = p2p::PeerCondition::always;
  if (auto bytes = addr.trailing_peer()) {
    if (auto peer = PeerId::from_bytes(*bytes)) {
      opts.peer = *peer;
      // With the peer known, a second dial to it is refused while it is connected or being dialed;
      // the Dial command counts that refusal as success.
      opts.condition = p2p::PeerCondition::disconnected_and_not_dialing;
    }
  }
  return opts;
}

// Never waits for the lock, so the network task is not held up. An empty result can therefore mean
// no peers, no set at all or a set in use just now.
PeerIdSet snapshot(const Cell<PeerIdSet>& set) {
  if (!set) return {};
  return set->try_get().value_or(PeerIdSet{});
}

// User peers are found by exclusion: a connected peer counts as one unless it is listed as a relay
// or a hubra. While one of those sets is busy, its peers pass for users in this call.
std::vector<PeerId> user_peers(NetworkTaskState& state) {
  const PeerIdSet relays = snapshot(state.shared->relay_server_peers);
  const PeerIdSet hubras = snapshot(state.shared->hubra_peer_ids);
  std::vector<PeerId> out;
  for (auto& p : state.swarm->connected_peers())
    if (!relays.contains(p) && !hubras.contains(p)) out.push_back(std::move(p));
  return out;
}

// The prefixes keep media and group ids apart in the one DHT key space, so the id abc becomes
// media:abc or grp-member:abc. Announcing and searching both build their keys here; nodes with
// different prefixes would not find each other.
Bytes media_provider_key(std::string_view cid) { return text_bytes("media:" + std::string(cid)); }
Bytes group_member_key(std::string_view group_id) {
  return text_bytes("grp-member:" + std::string(group_id));
}

// Taking the command by value gives the visitor an object of its own to move from.
void handle_network_command(NetworkCommand cmd, NetworkTaskState& state) { std::visit(Executor{state}, cmd); }

}  // namespace qb::desktop
