/*
 * Runs the message side of gossipsub: it keeps the peers and their streams, handles incoming RPCs
 * and carries out publish, subscribe and unsubscribe. A reader coroutine per inbound stream
 * decodes RPCs into handle_rpc(), while send() puts outgoing parts on a peer's queue, which that
 * peer's single writer coroutine empties. The handlers share mesh_, fanout_, seen_, mcache_ and
 * the back-offs without locks, so everything must run on the strand given at creation. A Peer is
 * shared with its coroutines and can outlive its entry in peers_; its `gone` flag tells the writer
 * to end.
 */
#include "p2p/src/gossipsub/behaviour.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>

#include "base/src/log.h"
#include "p2p/src/core/framing.h"
#include "p2p/src/gossipsub/peer.h"

namespace qb::p2p::gossipsub {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

Bytes be64(std::uint64_t v) {
  Bytes b(8);
  // Fills from the last byte forward, most significant byte first: 258 ends in the bytes 1, 2.
  for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return b;
}

// A back-off a peer asks for is honoured up to a day; longer ones are cut to that.
constexpr std::uint64_t kMaxBackoffSeconds = 24 * 3600;

}  // namespace

// Refuses a bad configuration before an object exists. The object has to be owned by a shared_ptr,
// because its coroutines call shared_from_this().
std::expected<std::shared_ptr<Behaviour>, std::string> Behaviour::create(asio::any_io_executor strand,
                                                                         Config config) {
  if (auto v = config.validate(); !v) return std::unexpected(v.error());
  return std::make_shared<Behaviour>(std::move(strand), std::move(config));
}

Behaviour::Behaviour(asio::any_io_executor strand, Config config)
    : config_(std::move(config)),
      events_(strand),
      stop_(strand),
      mcache_(config_.history_length, config_.history_gossip, config_.max_cached_messages),
      seen_(config_.duplicate_cache_time, config_.max_seen_ids),
      published_(config_.published_message_ids_cache_time, config_.max_seen_ids) {
  if (!config_.message_id_fn) config_.message_id_fn = default_message_id;
  std::random_device rd;
  next_seqno_ = (std::uint64_t{rd()} << 32) | rd();
  // The final | 1 keeps the state from being zero.
  rng_state_ = (std::uint64_t{rd()} << 32) | rd() | 1;
}

void Behaviour::attach(Swarm& swarm) {
  // The base class goes first, since the next line already works through swarm_.
  p2p::Behaviour::attach(swarm);
  asio::co_spawn(swarm_->executor(), heartbeat_loop(), asio::detached);
}

void Behaviour::stop() {
  // Set before the notification, so that the woken loop sees it. Only the heartbeat loop looks at
  // this flag; writers and readers end with their peers and streams.
  stopped_ = true;
  stop_.notify_all();
}

Task<void> Behaviour::heartbeat_loop() {
  // Holds the object alive while the detached coroutine is suspended; writer() and reader() do the
  // same.
  auto self = shared_from_this();
  Interval tick(swarm_->clock(), config_.heartbeat_interval, config_.heartbeat_initial_delay);
  while (!stopped_) {
    auto r = co_await (tick.tick() || stop_.wait());
    // Index 1 means that stop_ fired and not the tick. `continue` goes back to the loop condition,
    // which ends the loop once stopped_ is set.
    if (stopped_ || r.index() == 1) continue;
    heartbeat();
  }
}

// ---- connections and streams ----

void Behaviour::on_connection_established(const ConnectionInfo& c) {
  // Creates an empty pointer for a new peer, filled just below. `outbound` is decided by the
  // peer's first connection, and later ones do not change it.
  auto& st = peers_[c.peer];
  if (!st) {
    st = std::make_shared<Peer>(swarm_->executor());
    st->outbound = c.endpoint.dialer;
  }
  st->connections.push_back(c.id);
  if (!st->supported) return;
  if (st->writer_running) {
    // A further connection may come from the peer's restarted process, which never saw our
    // stream on the old one (a killed peer's old connection can linger until its time-out):
    // the writer moves to the newest connection and says our topics there again.
    st->move_writer = true;
    st->wake.notify_all();
    return;
  }
  asio::co_spawn(swarm_->executor(), writer(c.peer, st), asio::detached);
}

void Behaviour::on_connection_closed(const ConnectionInfo& c, std::uint32_t remaining) {
  auto it = peers_.find(c.peer);
  if (it == peers_.end()) return;
  auto& st = *it->second;
  std::erase(st.connections, c.id);
  // While another connection remains the peer keeps its topics, mesh places and queue; only a
  // writer that sat on the closed connection has to move.
  if (remaining > 0 && !st.connections.empty()) {
    if (st.writer_running && st.writer_conn == c.id) {
      st.move_writer = true;
      st.wake.notify_all();
    }
    return;
  }
  // The writer holds its own pointer to the Peer, so it must be told and woken; erasing the map
  // entry alone would leave it waiting.
  st.gone = true;
  st.wake.notify_all();
  for (auto& [t, m] : mesh_) m.erase(c.peer);
  for (auto& [t, f] : fanout_) f.erase(c.peer);
  peers_.erase(it);
}

void Behaviour::on_inbound_stream(const ConnectionInfo& c, std::unique_ptr<io::ByteStream> s,
                                  const std::string&) {
  auto it = peers_.find(c.peer);
  if (it == peers_.end()) return;
  if (it->second->inbound_streams >= config_.max_inbound_streams_per_peer) {
    log::debug(kLog, "refusing another inbound stream of {}: it has {}", c.peer.to_base58(),
               it->second->inbound_streams);
    return;  // dropping the stream resets it
  }
  // Raised here and not in the reader, so that streams arriving before the coroutine starts are
  // already counted against the limit.
  ++it->second->inbound_streams;
  asio::co_spawn(swarm_->executor(), reader(c.peer, it->second, std::move(s)), asio::detached);
}

// Sends one peer's queue over one stream until the peer is gone, the stream breaks or a move is
// asked for. It may be spawned more than once, for example by two send() calls in a row: the first
// to run sets writer_running and the others return at once.
Task<void> Behaviour::writer(PeerId peer, std::shared_ptr<Peer> st) {
  auto self = shared_from_this();
  if (st->connections.empty() || st->writer_running || st->gone) co_return;
  st->writer_running = true;
  // Cleared before the stream is opened, so a move requested during the opening is noticed
  // afterwards.
  st->move_writer = false;
  const ConnectionId conn = st->connections.back();
  st->writer_conn = conn;
  auto protos = config_.protocols;
  auto opened = co_await swarm_->open_stream(conn, protos);
  if (!opened) {
    st->writer_running = false;
    if (opened.error().kind == StreamError::Kind::unsupported_protocols && !st->gone) {
      // From here on send() ignores this peer and new connections start no writer, so what is
      // queued could never leave and is dropped.
      st->supported = false;
      st->queue.clear();
      st->queued_bytes = 0;
      log::debug(kLog, "peer {} does not speak gossipsub", peer.to_base58());
      events_.push(event::GossipsubNotSupported{peer});
    } else if (st->move_writer && !st->gone) {
      asio::co_spawn(swarm_->executor(), writer(peer, st), asio::detached);
    }
    co_return;
  }
  st->protocol = opened->protocol;
  // Every stream opens with our topics, so that a peer hears them on whichever stream it
  // reads; a repeated subscription changes nothing.
  Rpc hello;
  for (const auto& t : subscriptions_) hello.subscriptions.push_back(SubOpts{true, t});
  // From here on a failed write only sets `broken` and does not return, so the clean-up and the
  // decision to restart at the end are always reached.
  bool broken = false;
  if (!hello.empty()) {
    for (auto& part : split_rpc(hello, config_.max_transmit_size))
      if (!broken && !co_await write_length_prefixed(*opened->stream, part)) broken = true;
  }
  while (!broken && !st->gone && !st->move_writer) {
    if (st->queue.empty()) {
      co_await st->wake.wait();
      continue;
    }
    // Taken off the queue only once written: an RPC that met a broken stream goes out again
    // on the next one.
    auto w = co_await write_length_prefixed(*opened->stream, st->queue.front());
    if (!w) {
      log::debug(kLog, "sending to {} failed: {}", peer.to_base58(), w.error().message);
      broken = true;
      break;
    }
    st->queued_bytes -= st->queue.front().size();
    st->queue.pop_front();
  }
  // A stream left for a newer connection is finished properly; a broken one has nothing left to
  // close in order.
  if (!broken && st->move_writer && !st->gone) (void)co_await opened->stream->close_write();
  // Must be false before a successor is spawned, which would otherwise leave at its first check.
  st->writer_running = false;
  const bool newer = !st->connections.empty() && st->connections.back() != conn;
  // After a break the writer restarts by itself only if a newer connection exists. Without one it
  // would retry in a loop on the same failing connection; the queue waits instead for the next
  // send() or connection to start a writer.
  if (!st->gone && st->supported && (st->move_writer || (broken && newer)))
    asio::co_spawn(swarm_->executor(), writer(peer, st), asio::detached);
}

Task<void> Behaviour::reader(PeerId peer, std::shared_ptr<Peer> st, std::unique_ptr<io::ByteStream> s) {
  auto self = shared_from_this();
  // Gives back the stream's place in the limit on every way out of the coroutine, including
  // exceptions. The Peer stays valid because st is a parameter and outlives this local.
  struct Release {
    Peer& p;
    ~Release() { --p.inbound_streams; }
  } release{*st};
  while (true) {
    auto len = co_await read_length_prefix(*s);
    if (!len) {
      if (len.error().kind == io::ErrorKind::invalid_data)
        log::warn(kLog, "closing the stream of {}: {}", peer.to_base58(), len.error().message);
      co_return;
    }
    // An RPC over the limit costs only itself: it is read past in small steps and the
    // stream goes on, so the peer's next messages still arrive.
    if (*len > config_.max_transmit_size) {
      log::warn(kLog, "dropping an RPC of {} bytes from {}: larger than {}", *len, peer.to_base58(),
                config_.max_transmit_size);
      if (!co_await skip_message_body(*s, *len)) co_return;
      continue;
    }
    auto bytes = co_await read_message_body(*s, *len);
    if (!bytes) co_return;
    auto rpc = decode_rpc(*bytes);
    if (!rpc) {
      log::warn(kLog, "closing the stream of {}: malformed RPC: {}", peer.to_base58(), rpc.error().text());
      co_return;
    }
    // The peer may have disconnected during the awaits above, and the handlers expect an entry in
    // peers_.
    if (!peers_.contains(peer)) co_return;
    handle_rpc(peer, std::move(*rpc));
  }
}

// Queues the RPC in parts that fit the transmit limit and makes sure that a writer is there to
// send them. It does not alter peers_, so callers may loop over that map while sending.
void Behaviour::send(const PeerId& peer, const Rpc& rpc) {
  auto it = peers_.find(peer);
  if (it == peers_.end() || !it->second->supported) return;
  auto st = it->second;
  for (auto& part : split_rpc(rpc, config_.max_transmit_size)) {
    // Either limit stops it: with 900 bytes queued and a limit of 1000, a part of 200 is refused.
    // The remaining parts are dropped too, while parts already queued stay.
    if (st->queue.size() >= config_.max_queued_rpcs_per_peer ||
        st->queued_bytes + part.size() > config_.max_queued_bytes_per_peer) {
      log::debug(kLog, "queue to {} is full; an RPC is dropped", peer.to_base58());
      break;
    }
    st->queued_bytes += part.size();
    st->queue.push_back(std::move(part));
  }
  st->wake.notify_all();
  if (!st->writer_running && !st->connections.empty() && !st->gone)
    asio::co_spawn(swarm_->executor(), writer(peer, st), asio::detached);
}

void Behaviour::send_control(std::map<PeerId, Control>& out) {
  for (auto& [p, c] : out) {
    if (c.empty()) continue;
    Rpc r;
    // Moves the control data out of the map, which is then cleared, so the caller can fill it
    // again.
    r.control = std::move(c);
    send(p, r);
  }
  out.clear();
}

std::size_t Behaviour::queued_bytes(const PeerId& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second->queued_bytes;
}

bool Behaviour::is_gossip_peer(const PeerId& p) const {
  auto it = peers_.find(p);
  return it != peers_.end() && it->second->supported;
}

// ---- incoming RPCs ----

void Behaviour::handle_rpc(const PeerId& from, Rpc rpc) {
  // Order matters: subscriptions come first so that the peer's topics are current for what
  // follows, and messages come before IHAVE so that ids delivered in this same RPC are already
  // seen and not asked for again.
  for (const auto& s : rpc.subscriptions) handle_subscription(from, s);
  for (auto& m : rpc.publish) handle_message(from, std::move(m));
  // handle_ihave() looks the peer up with at(), which throws if the entry is missing.
  if (!peers_.contains(from)) return;
  // IWANT requests, requested messages and PRUNE answers are gathered into one RPC.
  Rpc reply;
  handle_ihave(from, rpc.control.ihave, reply.control);
  handle_iwant(from, rpc.control.iwant, reply);
  handle_graft(from, rpc.control.graft, reply.control);
  handle_prune(from, rpc.control.prune);
  if (!reply.empty()) send(from, reply);
}

void Behaviour::handle_subscription(const PeerId& from, const SubOpts& s) {
  auto it = peers_.find(from);
  if (it == peers_.end()) return;
  auto& topics = it->second->topics;
  if (s.subscribe) {
    // A repeated subscription is normal, as each new stream opens with the full list; it raises no
    // second event.
    if (topics.contains(s.topic)) return;
    if (s.topic.size() > config_.max_topic_length) {
      log::debug(kLog, "peer {} subscribes to a topic of {} bytes; ignored", from.to_base58(),
                 s.topic.size());
      return;
    }
    if (topics.size() >= config_.max_topics_per_peer) {
      log::debug(kLog, "peer {} subscribes to too many topics; {} ignored", from.to_base58(), s.topic);
      return;
    }
    topics.insert(s.topic);
    events_.push(event::Subscribed{from, s.topic});
  } else if (topics.erase(s.topic)) {
    if (auto m = mesh_.find(s.topic); m != mesh_.end()) m->second.erase(from);
    if (auto f = fanout_.find(s.topic); f != fanout_.end()) f->second.erase(from);
    events_.push(event::Unsubscribed{from, s.topic});
  }
}

// Returns the reason for refusal, or nullopt for an acceptable message. The cheap field checks
// come before the signature.
std::optional<std::string> Behaviour::validate(const RawMessage& m) const {
  auto seqno_ok = [&] { return !m.seqno || m.seqno->size() == 8; };
  switch (config_.validation_mode) {
    case ValidationMode::strict:
      if (!m.from) return "no author";
      if (!m.seqno) return "no sequence number";
      if (!seqno_ok()) return "sequence number is not 8 bytes";
      if (auto v = verify_signature(m); !v) return v.error();
      return std::nullopt;
    // Author, sequence number and signature may be absent here, but whatever is present must hold.
    case ValidationMode::permissive:
      if (!seqno_ok()) return "sequence number is not 8 bytes";
      if (m.from && !PeerId::from_bytes(*m.from)) return "author is not a peer id";
      if (m.signature)
        if (auto v = verify_signature(m); !v) return v.error();
      return std::nullopt;
    case ValidationMode::anonymous:
      if (m.from || m.seqno || m.signature || m.key) return "author data in an anonymous message";
      return std::nullopt;
    case ValidationMode::none:
      return std::nullopt;
  }
  return std::nullopt;
}

// Leaves out an author or sequence number that doesn't parse instead of failing, because the id is
// computed from this form before the message is validated.
Message Behaviour::to_message(const RawMessage& m) const {
  Message out;
  if (m.from)
    if (auto p = PeerId::from_bytes(*m.from)) out.source = *p;
  if (m.seqno && m.seqno->size() == 8) {
    std::uint64_t v = 0;
    for (auto b : *m.seqno) v = (v << 8) | b;
    out.sequence_number = v;
  }
  out.data = m.data;
  out.topic = m.topic;
  return out;
}

// The id function sees author, sequence number, topic and data, but not the signature or key,
// which to_message() does not carry over.
MessageId Behaviour::id_of(const RawMessage& m) const { return config_.message_id_fn(to_message(m)); }

void Behaviour::handle_message(const PeerId& from, RawMessage m) {
  auto id = id_of(m);
  auto now = swarm_->clock().now();
  // A duplicate is dropped before its signature is checked: every mesh peer forwards each
  // message, and only the first copy can bring anything new.
  if (seen_.contains(id, now)) return;
  if (auto err = validate(m)) {
    // Not remembered as seen: a genuine message with the same id may still come.
    ++invalid_messages_;
    log::debug(kLog, "dropped an invalid message from {} on {}: {}", from.to_base58(), m.topic, *err);
    return;
  }
  // Only a message that passed validation settles the promise; an invalid one with the same id
  // leaves it open.
  promises_.erase(id);
  // Recorded before the origin and subscription checks, so that further copies of a message
  // dropped there are turned away at the top.
  seen_.insert(id, now);
  auto msg = to_message(m);
  if (!config_.allow_self_origin &&
      ((msg.source && *msg.source == swarm_->local_peer_id()) || published_.contains(id, now)))
    return;
  if (!subscriptions_.contains(m.topic)) return;
  if (config_.validate_messages) {
    // Makes room by giving up the oldest messages. When the application later reports on one of
    // those, report_message_validation_result() returns false.
    while (pending_validation_.size() >= config_.max_pending_validation && !pending_order_.empty()) {
      pending_validation_.erase(pending_order_.front());
      pending_order_.pop_front();
    }
    pending_order_.push_back(id);
    // The message is not in mcache_ yet, so it can't be handed out through IWANT before the
    // application accepts it.
    pending_validation_.emplace(id, std::make_pair(m, from));
    events_.push(event::Message{from, id, std::move(msg)});
    return;
  }
  mcache_.put(id, m);
  events_.push(event::Message{from, id, std::move(msg)});
  forward(id, m, from);
}

void Behaviour::forward(const MessageId& id, const RawMessage& m, const PeerId& propagation_source) {
  (void)id;
  // Mesh peers plus explicit peers subscribed to the topic, less the peer it came from and its
  // author, who both have it already. The set keeps a peer found in both groups from getting it
  // twice.
  std::set<PeerId> to;
  if (auto it = mesh_.find(m.topic); it != mesh_.end()) to = it->second;
  for (const auto& p : explicit_peers_)
    if (auto it = peers_.find(p); it != peers_.end() && it->second->topics.contains(m.topic)) to.insert(p);
  to.erase(propagation_source);
  if (m.from)
    if (auto author = PeerId::from_bytes(*m.from)) to.erase(*author);
  Rpc r;
  r.publish.push_back(m);
  for (const auto& p : to) send(p, r);
}

bool Behaviour::report_message_validation_result(const MessageId& id, Acceptance acceptance) {
  auto it = pending_validation_.find(id);
  if (it == pending_validation_.end()) return false;
  auto [m, source] = std::move(it->second);
  pending_validation_.erase(it);
  // Any other verdict just forgets the message. Its id stays in seen_, so copies from other peers
  // are ignored as well.
  if (acceptance == Acceptance::accept) {
    mcache_.put(id, m);
    forward(id, m, source);
  }
  return true;
}

void Behaviour::handle_ihave(const PeerId& from, const std::vector<IHave>& ihave, Control& reply) {
  if (ihave.empty()) return;
  // Requires an entry for the peer; handle_rpc() checks that just before.
  auto& st = *peers_.at(from);
  if (++st.ihaves_this_heartbeat > config_.max_ihave_messages) return;
  auto deadline = swarm_->clock().now() + config_.iwant_followup_time;
  IWant want;
  for (const auto& h : ihave) {
    if (!mesh_.contains(h.topic)) continue;
    for (const auto& id : h.ids) {
      // Counts over all IHAVEs between heartbeats: with a limit of 5 and 3 already asked for, 4
      // new ids yield 2 requests. The break leaves only this topic, but the next ones meet the
      // same limit.
      if (st.iwant_ids_this_heartbeat >= config_.max_ihave_length) break;
      // An id promised by another peer is not requested a second time while that promise stands.
      if (seen_.contains(id, swarm_->clock().now()) || promises_.contains(id)) continue;
      ++st.iwant_ids_this_heartbeat;
      want.ids.push_back(id);
      // When the promise table is full the id is still requested; it is just not followed up.
      if (promises_.size() < config_.max_promises) promises_[id][from] = deadline;
    }
  }
  if (!want.ids.empty()) reply.iwant.push_back(std::move(want));
}

void Behaviour::handle_iwant(const PeerId& from, const std::vector<IWant>& iwant, Rpc& reply) {
  for (const auto& w : iwant)
    for (const auto& id : w.ids)
      if (const auto* m = mcache_.get_for_peer(id, from, config_.gossip_retransmission))
        reply.publish.push_back(*m);
}

void Behaviour::handle_graft(const PeerId& from, const std::vector<Graft>& graft, Control& reply) {
  auto now = swarm_->clock().now();
  for (const auto& g : graft) {
    // Explicit peers get messages outside the mesh, so they are refused a place in it. This check
    // also precedes mesh_[g.topic] below, which would otherwise create an entry for each topic a
    // peer names.
    if (!subscriptions_.contains(g.topic) || explicit_peers_.contains(from)) {
      reply.prune.push_back(make_prune(g.topic, config_.prune_backoff));
      continue;
    }
    auto& mesh = mesh_[g.topic];
    if (mesh.contains(from)) continue;
    if (in_backoff(g.topic, from, Duration::zero())) {
      auto remaining = backoff_[g.topic][from] - now;
      // A long remainder means that the GRAFT came soon after the PRUNE: with a back-off of 60 s
      // and a threshold of 10 s, 55 s left is more than 50, so only 5 s have passed. This only
      // adds a log line; the refusal is the same either way.
      if (remaining > config_.prune_backoff - config_.graft_flood_threshold)
        log::debug(kLog, "GRAFT flood from {} on {}", from.to_base58(), g.topic);
      add_backoff(g.topic, from, config_.prune_backoff);
      reply.prune.push_back(make_prune(g.topic, config_.prune_backoff));
      continue;
    }
    // At the high mark the newcomer is refused with a back-off, and existing members keep their
    // places.
    if (mesh.size() >= config_.mesh_n_high) {
      add_backoff(g.topic, from, config_.prune_backoff);
      reply.prune.push_back(make_prune(g.topic, config_.prune_backoff));
      continue;
    }
    mesh.insert(from);
  }
}

void Behaviour::handle_prune(const PeerId& from, const std::vector<Prune>& prune) {
  std::map<PeerId, Control> out;
  for (const auto& p : prune) {
    auto it = mesh_.find(p.topic);
    // Topics without a mesh are ignored, so a peer can't fill the back-off table with invented
    // names.
    if (it == mesh_.end()) continue;
    auto& mesh = it->second;
    const bool was_member = mesh.erase(from) > 0;
    // Cut while still a plain number, before it becomes a Duration: a request for a week, 604800
    // s, turns into 86400. Without a value our own prune_backoff applies.
    auto secs = p.backoff_seconds ? std::min(*p.backoff_seconds, kMaxBackoffSeconds) : 0;
    Duration d = p.backoff_seconds ? Duration(std::chrono::seconds(secs)) : config_.prune_backoff;
    // Recorded before the candidates are gathered, as the sender has just left the mesh and would
    // otherwise qualify as its own replacement.
    add_backoff(p.topic, from, d);
    // A mesh member that left (most often a full peer refusing our graft) is replaced now, up
    // to the target: with a target this small, meshes that kept only each other stay cut off
    // from the rest, the heartbeat leaves any mesh at its low mark alone, and until a heartbeat
    // only gossip would bring this topic's messages.
    if (!was_member || mesh.size() >= config_.mesh_n || !subscriptions_.contains(p.topic)) continue;
    std::vector<PeerId> cands;
    for (const auto& q : peers_of_topic(p.topic))
      if (!mesh.contains(q) && !explicit_peers_.contains(q) && !in_backoff(p.topic, q, Duration::zero()))
        cands.push_back(q);
    // The subtraction is unsigned and can't wrap, since a mesh at or above mesh_n was skipped
    // above.
    for (auto& q : pick(std::move(cands), config_.mesh_n - mesh.size())) {
      mesh.insert(q);
      out[q].graft.push_back(Graft{p.topic});
    }
  }
  if (!out.empty()) send_control(out);
}

// ---- the application's operations ----

std::expected<MessageId, PublishError> Behaviour::publish(const std::string& topic, ByteSpan data) {
  RawMessage m;
  m.topic = topic;
  m.data.assign(data.begin(), data.end());
  if (config_.authenticity != Authenticity::anonymous) {
    m.from = swarm_->local_peer_id().to_bytes();
    m.seqno = be64(next_seqno_++);
    // Signing comes after the other fields have been filled in.
    if (config_.authenticity == Authenticity::signed_by_key) sign_message(m, swarm_->identity());
  }
  Rpc r;
  r.publish.push_back(m);
  // Measures the whole encoded RPC and not the payload alone, so a payload just under the limit
  // can still be too large.
  if (encode_rpc(r).size() > config_.max_transmit_size)
    return std::unexpected(PublishError{PublishError::Kind::message_too_large});
  auto id = id_of(m);
  auto now = swarm_->clock().now();
  if (seen_.contains(id, now)) return std::unexpected(PublishError{PublishError::Kind::duplicate});
  std::set<PeerId> to;
  // Recipients are all peers of the topic when flooding, the mesh when there is one, and otherwise
  // a fanout. After subscribe() the mesh entry exists even when it is empty, so a subscribed topic
  // doesn't use the fanout.
  if (config_.flood_publish) {
    for (const auto& p : peers_of_topic(topic)) to.insert(p);
  } else if (auto it = mesh_.find(topic); it != mesh_.end()) {
    to = it->second;
  } else {
    auto& f = fanout_[topic];
    // A fanout is chosen once and reused by later publishes, so a topic we only publish to keeps
    // the same peers until they leave.
    if (f.empty()) {
      std::vector<PeerId> cands;
      for (const auto& p : peers_of_topic(topic))
        if (!explicit_peers_.contains(p)) cands.push_back(p);
      for (auto& p : pick(std::move(cands), config_.mesh_n)) f.insert(p);
    }
    fanout_last_publish_[topic] = now;
    to = f;
    // Don't keep empty entries for topics nobody listens to; the next publish tries again.
    if (f.empty()) {
      fanout_.erase(topic);
      fanout_last_publish_.erase(topic);
    }
  }
  for (const auto& p : explicit_peers_)
    if (auto it = peers_.find(p); it != peers_.end() && it->second->topics.contains(topic)) to.insert(p);
  // Returns before the id is recorded, so publishing again later isn't refused as a duplicate on
  // account of this attempt.
  if (to.empty()) return std::unexpected(PublishError{PublishError::Kind::insufficient_peers});
  seen_.insert(id, now);
  // Lets handle_message() recognise our own message when it comes back, even if it carries no
  // author.
  published_.insert(id, now);
  mcache_.put(id, m);
  for (const auto& p : to) send(p, r);
  return id;
}

std::expected<bool, SubscriptionError> Behaviour::subscribe(const std::string& topic) {
  if (topic.empty()) return std::unexpected(SubscriptionError{"a topic must not be empty"});
  if (!subscriptions_.insert(topic).second) return false;
  Rpc sub;
  sub.subscriptions.push_back(SubOpts{true, topic});
  // Queued before the GRAFTs below. As the queue keeps its order, a peer learns of our
  // subscription before it is asked to join the mesh.
  for (const auto& [p, st] : peers_) send(p, sub);
  auto& mesh = mesh_[topic];
  if (auto f = fanout_.find(topic); f != fanout_.end()) {
    // Peers already used for publishing move into the mesh first, up to mesh_n; the fanout is then
    // no longer needed.
    for (const auto& p : f->second)
      if (mesh.size() < config_.mesh_n) mesh.insert(p);
    fanout_.erase(f);
    fanout_last_publish_.erase(topic);
  }
  std::vector<PeerId> cands;
  for (const auto& p : peers_of_topic(topic))
    if (!mesh.contains(p) && !explicit_peers_.contains(p) && !in_backoff(topic, p, Duration::zero()))
      cands.push_back(p);
  // With a target of 6 and 2 peers taken from the fanout, 4 more are picked. The comparison guards
  // the unsigned subtraction.
  auto want = config_.mesh_n > mesh.size() ? config_.mesh_n - mesh.size() : 0;
  for (auto& p : pick(std::move(cands), want)) mesh.insert(p);
  std::map<PeerId, Control> out;
  for (const auto& p : mesh) out[p].graft.push_back(Graft{topic});
  send_control(out);
  return true;
}

bool Behaviour::unsubscribe(const std::string& topic) {
  if (!subscriptions_.erase(topic)) return false;
  std::set<PeerId> mesh;
  // Taken out before the loop, so the former members are still known when each peer's RPC is
  // built.
  if (auto it = mesh_.find(topic); it != mesh_.end()) mesh = std::move(it->second);
  mesh_.erase(topic);
  for (const auto& [p, st] : peers_) {
    Rpc r;
    r.subscriptions.push_back(SubOpts{false, topic});
    // Former mesh members get the PRUNE in the same RPC as the unsubscription. The back-off is
    // kept on our side too, so a quick new subscribe() does not pick them as candidates straight
    // away.
    if (mesh.contains(p)) {
      r.control.prune.push_back(make_prune(topic, config_.unsubscribe_backoff));
      add_backoff(topic, p, config_.unsubscribe_backoff);
    }
    send(p, r);
  }
  return true;
}

void Behaviour::add_explicit_peer(const PeerId& peer) {
  explicit_peers_.insert(peer);
  // Explicit peers are served directly by publish() and forward(), so they must not take up mesh
  // places as well.
  for (auto& [t, m] : mesh_) m.erase(peer);
  if (!swarm_->is_connected(peer)) {
    DialOpts o;
    o.peer = peer;
    o.extend_addresses_through_behaviour = true;
    (void)swarm_->dial(o);
  }
}

// The peer does not return to any mesh by this; it merely becomes eligible again when candidates
// are next gathered.
void Behaviour::remove_explicit_peer(const PeerId& peer) { explicit_peers_.erase(peer); }

std::vector<PeerId> Behaviour::mesh_peers(const std::string& topic) const {
  auto it = mesh_.find(topic);
  return it == mesh_.end() ? std::vector<PeerId>{}
                           : std::vector<PeerId>(it->second.begin(), it->second.end());
}

std::vector<PeerId> Behaviour::peers_of_topic(const std::string& topic) const {
  std::vector<PeerId> out;
  for (const auto& [p, st] : peers_)
    if (st->supported && st->topics.contains(topic)) out.push_back(p);
  return out;
}

}  // namespace qb::p2p::gossipsub
