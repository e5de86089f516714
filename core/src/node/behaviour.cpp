/*
 * Creates the protocol behaviours with this network's settings, registers them on a swarm and
 * merges their events into one queue. build_behaviour fills a NodeBehaviour, attach_to hands its
 * members to the swarm, and NodeEvents starts one coroutine per member it reads, on the strand it
 * is given. The members are shared pointers held by the struct and by those coroutines, and the
 * swarm receives them too. The connection limits are only stored here; the swarm builder copies
 * them into the swarm's configuration.
 */
#include "core/src/node/behaviour.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace qb::core {

namespace gs = p2p::gossipsub;
namespace rr = p2p::request_response;

std::string group_topic(std::string_view group_id) { return "qlbm3/group/" + std::string(group_id); }

gs::MessageId gossip_message_id(const gs::Message& m) { return gs::data_sha256_message_id(m); }

namespace {

// The mesh is kept very small: a node aims for 2 peers per topic, grafts when it has fewer than 1
// and prunes above 4. These bounds must stay ordered as low, target, high, and history_gossip may
// not exceed history_length; build_behaviour validates the result before using it.
gs::Config gossip_config() {
  gs::Config c;
  c.protocols = {"/qlbm3/meshsub/1.1.0", "/qlbm3/meshsub/1.0.0"};
  c.authenticity = gs::Authenticity::signed_by_key;
  c.validation_mode = gs::ValidationMode::strict;
  // Ids come from the data alone, so the same bytes published by two nodes count as one message
  // while the first id is in the 60-second duplicate cache. A payload meant to be delivered again
  // has to differ.
  c.message_id_fn = gossip_message_id;
  c.max_transmit_size = 1'048'576;
  c.heartbeat_interval = 1s;
  c.heartbeat_initial_delay = 5s;
  c.mesh_n = 2;
  c.mesh_n_low = 1;
  c.mesh_n_high = 4;
  c.mesh_outbound_min = 0;
  c.gossip_lazy = 1;
  c.gossip_factor = 0.25;
  // Own messages go to all suitable topic peers and not just to the mesh, which makes up for a
  // mesh of two.
  c.flood_publish = true;
  c.history_length = 5;
  c.history_gossip = 3;
  c.duplicate_cache_time = 60s;
  c.fanout_ttl = 60s;
  c.prune_backoff = 60s;
  c.unsubscribe_backoff = 10s;
  c.backoff_slack = 1;
  c.graft_flood_threshold = 10s;
  c.iwant_followup_time = 3s;
  c.published_message_ids_cache_time = 10s;
  c.max_ihave_length = 5000;
  c.max_ihave_messages = 10;
  // Tick counts are in heartbeats: at 1 s each, this is once a minute, and the explicit-peer check
  // below runs every 300 s.
  c.opportunistic_graft_ticks = 60;
  c.opportunistic_graft_peers = 2;
  c.check_explicit_peers_ticks = 300;
  c.prune_peers = 0;
  // Messages are forwarded without waiting for the application's verdict; switching this on would
  // require the event reader to report one for each message.
  c.validate_messages = false;
  c.allow_self_origin = false;
  c.gossip_retransmission = 3;
  return c;
}

p2p::kad::Config kad_config() {
  p2p::kad::Config c;
  c.protocol = "/qlbm3/kad/1.0.0";
  // Server mode is fixed, so the node answers DHT queries without first finding out whether it is
  // publicly reachable.
  c.mode = p2p::kad::Mode::server;
  // A new connection alone does not put a peer in the routing table; peers have to be added
  // explicitly.
  c.insert_on_connection = false;
  c.k = 20;
  c.parallelism = 3;
  c.query_timeout = 60s;
  c.pending_entry_timeout = 60s;
  c.max_packet_size = 16 * 1024;
  c.store.max_records = 65'536;
  c.store.max_value_bytes = 66'560;
  c.store.max_providers_per_key = 20;
  c.store.max_provided_keys = 65'536;
  c.store_inbound = true;
  c.record_ttl = 24h;
  // Publishing every 8 h against a 24 h lifetime leaves room for two missed rounds before a record
  // expires.
  c.record_publication_interval = 8h;
  c.record_replication_interval = 1h;
  c.provider_record_ttl = 24h;
  c.provider_publication_interval = 8h;
  c.periodic_bootstrap_interval = 300s;
  c.automatic_bootstrap_delay = 500ms;
  c.caching_max_peers = 1;
  return c;
}

// Builds one request-response member for codec C; the callers differ only in codec, protocol ids
// and timeout, while the cap of 1000 concurrent streams is common to them.
template <class C>
std::shared_ptr<RequestResponse<C>> request_response(asio::any_io_executor strand,
                                                     std::vector<std::string> protocols, Duration timeout) {
  rr::Config c;
  c.protocols = std::move(protocols);
  c.request_timeout = timeout;
  c.max_concurrent_streams = 1000;
  return std::make_shared<RequestResponse<C>>(strand, C{}, std::move(c));
}

// Moves events from one member into the merged queue, converting each to the variant on push. The
// coroutine owns the member but only watches the queue, so dropping NodeEvents ends it. It notices
// that only after the next event arrives, which is then discarded, and until then the member stays
// alive.
template <class B, class Q>
void pump(asio::any_io_executor strand, std::shared_ptr<B> member, std::shared_ptr<Q> queue) {
  if (!member) return;
  asio::co_spawn(
      strand,
      [member, q = std::weak_ptr<Q>(queue)]() -> Task<void> {
        while (true) {
          auto e = co_await member->next_event();
          // The strong reference lasts for one pass of the loop; holding it across the next wait
          // would keep the queue alive for good.
          auto queue = q.lock();
          if (!queue) co_return;
          queue->push(std::move(e));
        }
      },
      asio::detached);
}

// Reads and drops a member's events for as long as the merged queue lives.
template <class B, class Q>
void drain(asio::any_io_executor strand, std::shared_ptr<B> member, std::shared_ptr<Q> queue) {
  if (!member) return;
  asio::co_spawn(
      strand,
      [member, q = std::weak_ptr<Q>(queue)]() -> Task<void> {
        while (true) {
          auto e = co_await member->next_event();
          // Checked only after an event has been read, so an idle member keeps its coroutine
          // waiting past the end of the queue.
          if (q.expired()) co_return;
        }
      },
      asio::detached);
}

}  // namespace

// Either returns a fully built set or an error text. The gossip settings and the mDNS behaviour
// are the two steps checked for failure; on an early return the members already made are released
// with the local struct. The relay client is taken as given and may be null, since attach_to and
// pump both skip it then.
std::expected<NodeBehaviour, std::string> build_behaviour(asio::any_io_executor strand,
                                                          const p2p::Keypair& keypair,
                                                          std::shared_ptr<p2p::relay::Client> relay_client,
                                                          const BehaviourOptions& options) {
  NodeBehaviour b;
  b.relay_client = std::move(relay_client);
  const p2p::PeerId local = keypair.peer_id();

  auto gossip = gossip_config();
  if (auto v = gossip.validate(); !v) return std::unexpected(v.error());
  b.gossipsub = std::make_shared<gs::Behaviour>(strand, std::move(gossip));
  b.kademlia = std::make_shared<p2p::kad::Behaviour>(strand, local, kad_config());

  p2p::mdns::Config md;
  md.service_name = kMdnsServiceName;
  // The lifetime is longer than the 300 s query interval, so a peer that answers each query is
  // renewed 60 s before its entry would expire.
  md.ttl = 360s;
  md.query_interval = 300s;
  md.clock = options.clock;
  auto mdns = p2p::mdns::Behaviour::create(strand, local, std::move(md));
  if (!mdns) return std::unexpected(mdns.error().text());
  b.mdns = std::move(*mdns);

  p2p::identify::Config id;
  id.protocol_version = kProtocolVersion;
  // Assigned only when given, so that the default agent string in the configuration survives.
  if (options.agent) id.agent_version = *options.agent;
  id.protocol = "/ipfs/id/1.0.0";
  id.push_protocol = "/ipfs/id/push/1.0.0";
  id.interval = 60s;
  id.cache_size = 100;
  id.push_listen_addr_updates = false;
  b.identify = std::make_shared<p2p::identify::Behaviour>(strand, std::move(id));

  p2p::dcutr::Config dc;
  dc.protocol = kDcutrProtocol;
  b.dcutr = std::make_shared<p2p::dcutr::Behaviour>(strand, std::move(dc));

  p2p::autonat::Config an;
  an.protocol = kAutonatProtocol;
  an.timeout = 30s;
  an.boot_delay = 10s;
  an.refresh_interval = 60s;
  an.retry_interval = 30s;
  an.confidence_max = 3;
  an.throttle_server_period = 90s;
  an.only_global_ips = true;
  an.max_dial_back_addresses = 16;
  an.max_probes_per_second = 30;
  an.max_probes_per_peer_per_second = 3;
  b.autonat = std::make_shared<p2p::autonat::Behaviour>(strand, std::move(an));

  b.media = request_response<MediaCodec>(strand, {std::string(kMediaProtocolV1)}, 60s);
  b.media_v2 = request_response<MediaChunkCodec>(strand, {std::string(kMediaProtocolV2)}, 60s);
  b.sync = request_response<SyncCodec>(strand, {std::string(kSyncProtocol)}, 60s);
  b.repl_query = request_response<ReplQueryCodec>(strand, {std::string(kReplQueryProtocol)}, 15s);
  b.dir_sync = request_response<DirSyncCodec>(strand, {std::string(kDirSyncProtocol)}, 30s);
  b.pin_request = request_response<PinRequestCodec>(strand, {std::string(kPinRequestProtocol)}, 15s);
  // Both versions are offered by one member with one codec, in this order, unlike media, where
  // each version has its own member and codec.
  b.vessa_query = request_response<VessaQueryCodec>(
      strand, {std::string(kVessaQueryProtocolV1), std::string(kVessaQueryProtocolV11)}, 10s);

  p2p::ping::Config ping;
  ping.protocol = "/qlbm3/ping/1.0.0";
  ping.interval = 15s;
  ping.timeout = 20s;
  b.ping = std::make_shared<p2p::ping::Behaviour>(strand, std::move(ping));

  b.limits.max_pending_incoming = 64;
  b.limits.max_pending_outgoing = 32;
  b.limits.max_established_incoming = 256;
  b.limits.max_established_outgoing = 256;

  if (options.relay_server) {
    p2p::relay::ServerConfig rs;
    rs.hop_protocol = kRelayHopProtocol;
    rs.stop_protocol = kRelayStopProtocol;
    rs.reservation_duration = 24h;
    rs.circuit_duration = 24h;
    rs.max_reservations = 100'000;
    rs.max_reservations_per_peer = 100;
    rs.max_circuits = 100'000;
    rs.max_circuits_per_peer = 100;
    // An empty optional means no byte cap, so a circuit is bounded by its 24 h duration and not by
    // the traffic it carries.
    rs.max_circuit_bytes = std::nullopt;
    b.relay_server = std::make_shared<p2p::relay::Server>(strand, std::move(rs));
  }
  if (options.hubra_sync) {
    // Gets 300 s, against 60 s at most for the other request-response members.
    b.hubra_sync = request_response<HubraSyncCodec>(strand, {std::string(kHubraSyncProtocol)}, 300s);
  }
  return b;
}

// The optional members are tested for null; the others are passed on as they are, so the struct
// must come from a successful build_behaviour.
void NodeBehaviour::attach_to(p2p::Swarm& swarm) const {
  swarm.add_behaviour(gossipsub);
  swarm.add_behaviour(kademlia);
  swarm.add_behaviour(mdns);
  swarm.add_behaviour(identify);
  if (relay_client) swarm.add_behaviour(relay_client);
  if (relay_server) swarm.add_behaviour(relay_server);
  swarm.add_behaviour(dcutr);
  swarm.add_behaviour(autonat);
  swarm.add_behaviour(ping);
  swarm.add_behaviour(media);
  swarm.add_behaviour(media_v2);
  swarm.add_behaviour(sync);
  swarm.add_behaviour(repl_query);
  swarm.add_behaviour(dir_sync);
  swarm.add_behaviour(pin_request);
  swarm.add_behaviour(vessa_query);
  if (hubra_sync) swarm.add_behaviour(hubra_sync);
}

// Order is kept within one member, while events of different members interleave as they arrive.
// hubra_sync is not pumped: its event type is not in the variant, so its reader has to take events
// from the member itself.
NodeEvents::NodeEvents(asio::any_io_executor strand, const NodeBehaviour& b)
    : queue_(std::make_shared<p2p::EventQueue<NodeBehaviourEvent::Event>>(strand)) {
  pump(strand, b.gossipsub, queue_);
  pump(strand, b.kademlia, queue_);
  pump(strand, b.mdns, queue_);
  pump(strand, b.identify, queue_);
  pump(strand, b.relay_client, queue_);
  drain(strand, b.relay_server, queue_);
  pump(strand, b.dcutr, queue_);
  pump(strand, b.autonat, queue_);
  pump(strand, b.ping, queue_);
  pump(strand, b.media, queue_);
  pump(strand, b.media_v2, queue_);
  pump(strand, b.sync, queue_);
  pump(strand, b.repl_query, queue_);
  pump(strand, b.dir_sync, queue_);
  pump(strand, b.pin_request, queue_);
  pump(strand, b.vessa_query, queue_);
}

}  // namespace qb::core
