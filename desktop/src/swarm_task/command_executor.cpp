#include "desktop/src/swarm_task/command_executor.h"

#include "base/src/log.h"

namespace qb::desktop {

namespace {

constexpr const char* kLog = "quillbeam_desktop::network";

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string first_chars(std::string_view text, std::size_t n) { return std::string(text.substr(0, n)); }

std::string dial_error_text(const p2p::DialError& e) { return e.text(); }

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
    if (r) {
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
  void operator()(net_cmd::CountGroupMembers& c) {
    find_providers(group_member_key(c.group_id), c.group_id, std::move(c.reply));
  }
  void operator()(net_cmd::AddExternalAddress& c) {
    log::info(kLog, "[UPnP] Registering external address: {}", c.addr.to_string());
    swarm().add_external_address(c.addr);
  }
  void operator()(net_cmd::DialPeerId& c) {
    p2p::DialOpts opts;
    opts.peer = c.peer;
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
    opts.condition = p2p::PeerCondition::always;
    (void)swarm().dial(std::move(opts));
    b().identify->push({c.peer});
  }
  void operator()(net_cmd::DisconnectPeer& c) {
    if (!swarm().is_connected(c.peer)) return;
    swarm().disconnect_peer_id(c.peer);
    log::info(kLog, "[VESSA-CONN] conexión zombi a {} cerrada (failover ordenado)", short_peer_id(c.peer));
  }

  // Requests of the application's own protocols are served by their own handlers once
  // those exist; until then a caller waiting for an answer sees its reply dropped.
  template <class C>
  void operator()(C&) {
    log::debug(kLog, "[NET] command not served by this node: {}", typeid(C).name());
  }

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
    st.pending_provider_queries.insert_or_assign(id, ProviderQuery{std::move(what), {}, std::move(reply)});
  }
};

}  // namespace

p2p::DialOpts dial_options_for(const Multiaddr& addr) {
  p2p::DialOpts opts;
  opts.addresses = {addr};
  opts.condition = p2p::PeerCondition::always;
  if (auto bytes = addr.trailing_peer()) {
    if (auto peer = PeerId::from_bytes(*bytes)) {
      opts.peer = *peer;
      opts.condition = p2p::PeerCondition::disconnected_and_not_dialing;
    }
  }
  return opts;
}

PeerIdSet snapshot(const Cell<PeerIdSet>& set) {
  if (!set) return {};
  return set->try_get().value_or(PeerIdSet{});
}

std::vector<PeerId> user_peers(NetworkTaskState& state) {
  const PeerIdSet relays = snapshot(state.shared->relay_server_peers);
  const PeerIdSet hubras = snapshot(state.shared->hubra_peer_ids);
  std::vector<PeerId> out;
  for (auto& p : state.swarm->connected_peers())
    if (!relays.contains(p) && !hubras.contains(p)) out.push_back(std::move(p));
  return out;
}

Bytes media_provider_key(std::string_view cid) { return text_bytes("media:" + std::string(cid)); }
Bytes group_member_key(std::string_view group_id) {
  return text_bytes("grp-member:" + std::string(group_id));
}

void handle_network_command(NetworkCommand cmd, NetworkTaskState& state) { std::visit(Executor{state}, cmd); }

}  // namespace qb::desktop
