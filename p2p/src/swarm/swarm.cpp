/*
 * Runs a peer's connections as coroutines on one strand. Accepted connections come in through
 * on_transport_event and run_inbound, dialed ones through dial, run_dial and a dial_attempt per
 * address; both paths end in add_connection, which starts the accept loop and the idle watch. The
 * spawned coroutines hold shared_from_this(), so the swarm outlives its suspended work. The maps
 * of listeners, dials and connections are shared without locks, so what was read from them must be
 * looked up again or held by shared_ptr across a co_await.
 */
#include "p2p/src/swarm/swarm.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/src/log.h"
#include "p2p/src/transport/multistream.h"

namespace qb::p2p {

using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr const char* kSwarmLog = "libp2p_swarm";
}

// The meaning of detail depends on the kind: an address, a condition's name or the reason of a
// denial. The transport kind ignores it and builds its text from failures.
std::string DialError::text() const {
  switch (kind) {
    case Kind::local_peer_id:
      return "Dial error: tried to dial local peer id at " + detail + ".";
    case Kind::no_addresses:
      return "Dial error: no addresses for peer.";
    case Kind::condition_false:
      return "Dial error: condition " + detail + " for dialing peer was false.";
    case Kind::aborted:
      return "Dial error: Pending connection attempt has been aborted.";
    case Kind::wrong_peer_id:
      return "Dial error: Unexpected peer ID " + (obtained ? obtained->to_base58() : std::string()) + " at " +
             detail + ".";
    case Kind::denied:
      return "Dial error: " + detail;
    case Kind::transport: {
      std::string s = "Failed to negotiate transport protocol(s): [";
      // Two failures give "[(A: x), (B: y)]", and an empty list gives "[]".
      for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i) s += ", ";
        s += "(" + failures[i].first.to_string() + ": " + failures[i].second.text() + ")";
      }
      return s + "]";
    }
  }
  return "Dial error";
}

std::string ListenError::text() const {
  switch (kind) {
    case Kind::aborted:
      return "Listen error: Pending connection attempt has been aborted.";
    case Kind::wrong_peer_id:
      return "Listen error: Unexpected peer ID " + detail;
    case Kind::local_peer_id:
      return "Listen error: Local peer ID at " + detail + ".";
    case Kind::denied:
      return "Listen error: " + detail;
    case Kind::transport:
      return "Listen error: " + detail;
  }
  return "Listen error";
}

// State shared by the accept loop, the idle watch and the stream negotiations of one connection.
// Each holds it by shared_ptr, so it stays valid after run_connection has erased the map entry.
struct Swarm::Connection {
  Connection(asio::any_io_executor ex, ConnectionInfo i) : info(std::move(i)), activity(ex), negotiated(ex) {}
  ConnectionInfo info;
  std::shared_ptr<StreamMuxer> session;
  // Inbound streams accepted and not yet through protocol negotiation; `negotiated` wakes
  // the accept loop when one is.
  std::size_t negotiating = 0;
  // Set before a close that our side asked for; run_connection then reports the closing without a
  // cause instead of as an IO error.
  bool closed_locally = false;
  std::optional<std::string> cause;
  // The muxer's activity callback wakes watch_idle through `activity`.
  Notify activity, negotiated;
};

// Shared between run_dial and its attempts: an attempt writes its outcome here and notifies
// `changed`, and run_dial decides from these fields whether to start another address or finish.
struct Swarm::PendingDial {
  PendingDial(asio::any_io_executor ex) : changed(ex) {}
  ConnectionId id;
  std::optional<PeerId> peer;
  std::vector<Multiaddr> addresses;
  PortUse port_use;
  bool upgrade_as_listener = false;
  TimePoint started;
  // Outcome of the attempts, filled as they finish.
  std::vector<std::pair<Multiaddr, TransportError>> failures;
  // At most one of winner and fatal gets set, by the first attempt that reaches a peer; later
  // successes are closed.
  std::shared_ptr<StreamMuxer> winner;
  Multiaddr winner_addr;
  std::optional<DialError> fatal;
  // Raised by run_dial before it spawns an attempt and lowered by the attempt when it ends. Zero
  // with no address left means that the dial is over.
  std::size_t running = 0;
  bool aborted = false;
  // One signal per attempt started. They are kept here because a cancellation slot is usable only
  // while its signal lives.
  std::vector<std::shared_ptr<asio::cancellation_signal>> cancels;
  Notify changed;
};

std::shared_ptr<Swarm> Swarm::create(asio::any_io_executor strand, Keypair identity,
                                     std::shared_ptr<Transport> transport, SwarmConfig config) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Swarm>(
      new Swarm(strand, std::move(identity), std::move(transport), std::move(config)));
}

// Members are initialised in the order the class declares them: local_peer_id_ reads identity_,
// and circuit_upgrade_ reads config_, after the parameters were moved into those members. Moving
// the declarations would break this.
Swarm::Swarm(asio::any_io_executor strand, Keypair identity, std::shared_ptr<Transport> transport,
             SwarmConfig config)
    : strand_(strand),
      identity_(std::move(identity)),
      local_peer_id_(identity_.peer_id()),
      transport_(std::move(transport)),
      config_(std::move(config)),
      circuit_upgrade_{std::nullopt, config_.upgrade.yamux},
      events_(strand) {}

Swarm::~Swarm() = default;

void Swarm::add_behaviour(std::shared_ptr<Behaviour> b) {
  b->attach(*this);
  // weak_from_this() is empty when no shared_ptr owns the swarm, so lifetime_bound_ records
  // whether the weak pointer had an owner to follow.
  b->swarm_lifetime_ = weak_from_this();
  b->lifetime_bound_ = !b->swarm_lifetime_.expired();
  // The map holds raw pointers, which stay valid because behaviours_ owns the objects. When two
  // behaviours name the same protocol, the one added last serves it. The list is read once, here.
  for (const auto& p : b->inbound_protocols()) handlers_[p] = b.get();
  behaviours_.push_back(std::move(b));
}

std::vector<std::string> Swarm::supported_protocols() const {
  std::vector<std::string> out;
  for (const auto& [p, b] : handlers_) out.push_back(p);
  return out;
}

std::expected<ListenerId, TransportError> Swarm::listen_on(const Multiaddr& addr) {
  // Listeners and connections draw from the same counter, so their ids never coincide. A failed
  // listen still uses one up.
  ListenerId id = next_id_++;
  // The sink holds the swarm weakly: the swarm owns the transport, so a strong pointer in a sink
  // the transport keeps would form a cycle.
  std::weak_ptr<Swarm> weak = weak_from_this();
  auto r = transport_->listen(id, addr, [weak](ListenerId lid, TransportEvent ev) {
    if (auto self = weak.lock()) self->on_transport_event(lid, std::move(ev));
  });
  if (!r) return std::unexpected(r.error());
  // A transport may already have reported addresses from inside listen().
  listeners_.try_emplace(id);
  return id;
}

// The entry is not erased here. It goes when the transport reports Closed, which also produces the
// expiry events.
bool Swarm::remove_listener(ListenerId id) {
  return listeners_.contains(id) && transport_->remove_listener(id);
}

std::vector<Multiaddr> Swarm::listen_addresses() const {
  std::vector<Multiaddr> out;
  for (const auto& [id, addrs] : listeners_) out.insert(out.end(), addrs.begin(), addrs.end());
  return out;
}

void Swarm::on_transport_event(ListenerId id, TransportEvent ev) {
  // Events that arrive after shutdown are dropped, and listeners_ is left as it was.
  if (shut_down_) return;
  if (auto* na = std::get_if<transport_event::NewAddress>(&ev)) {
    // operator[] creates the entry when the transport reports an address before listen_on has
    // recorded the id.
    listeners_[id].push_back(na->address);
    for (auto& b : behaviours_) b->on_new_listen_addr(na->address);
    emit(swarm_event::NewListenAddr{id, na->address});
  } else if (auto* ex = std::get_if<transport_event::AddressExpired>(&ev)) {
    std::erase(listeners_[id], ex->address);
    emit(swarm_event::ExpiredListenAddr{id, ex->address});
  } else if (auto* in = std::get_if<transport_event::Incoming>(&ev)) {
    // Taken before the limit check, so that a refused connection has an id to report as well.
    ConnectionId cid = next_id_++;
    // With a limit of 2 and two upgrades running, the third connection is refused here and
    // released with ev.
    if (config_.limits.max_pending_incoming && pending_incoming_ >= *config_.limits.max_pending_incoming) {
      emit(swarm_event::IncomingConnectionError{
          cid, in->local_addr, in->send_back_addr,
          ListenError{ListenError::Kind::denied, "connection limit exceeded: pending incoming connections"}});
      return;
    }
    emit(swarm_event::IncomingConnection{cid, in->local_addr, in->send_back_addr});
    // Counted here rather than in the coroutine, so that connections reported in one turn all
    // weigh on the limit. run_inbound takes it back.
    ++pending_incoming_;
    asio::co_spawn(strand_, run_inbound(cid, std::move(in->connection), in->local_addr, in->send_back_addr),
                   asio::detached);
  } else if (auto* er = std::get_if<transport_event::Error>(&ev)) {
    emit(swarm_event::ListenerError{id, er->error});
  } else if (auto* cl = std::get_if<transport_event::Closed>(&ev)) {
    // The addresses are moved out and the entry erased first; then each address is reported
    // expired, and ListenerClosed comes last with the same list.
    auto addrs = std::move(listeners_[id]);
    listeners_.erase(id);
    for (const auto& a : addrs) emit(swarm_event::ExpiredListenAddr{id, a});
    emit(swarm_event::ListenerClosed{id, addrs, cl->error});
  }
}

const UpgradeConfig& Swarm::upgrade_for(const Multiaddr& addr) const {
  return addr.contains(Protocol::p2p_circuit) ? circuit_upgrade_ : config_.upgrade;
}

Task<Result<std::shared_ptr<StreamMuxer>>> Swarm::secure(TransportConnection conn, const Multiaddr& addr,
                                                         bool dialer) {
  // An already multiplexed connection skips the upgrade, so the dialer flag has no effect on it.
  if (auto* muxed = std::get_if<std::shared_ptr<StreamMuxer>>(&conn)) co_return std::move(*muxed);
  auto raw = std::move(std::get<std::unique_ptr<io::ByteStream>>(conn));
  auto up = co_await upgrade_connection(strand_, std::move(raw), identity_, upgrade_for(addr), dialer);
  if (!up) co_return std::unexpected(up.error());
  co_return std::shared_ptr<StreamMuxer>(std::move(up->session));
}

Task<void> Swarm::run_inbound(ConnectionId id, TransportConnection conn, Multiaddr local,
                              Multiaddr send_back) {
  auto self = shared_from_this();
  TimePoint started = config_.clock->now();
  // The operator || runs both and cancels the one that loses. Index 0 holds the upgrade's result,
  // index 1 means that the time ran out.
  auto r =
      co_await (secure(std::move(conn), local, false) || config_.clock->sleep_for(config_.upgrade_timeout));
  // Released ahead of the returns below, so that a failed or refused connection frees its pending
  // slot too.
  --pending_incoming_;
  auto error = [&](ListenError::Kind k, std::string d) {
    log::debug(kSwarmLog, "incoming connection from {} failed: {}", send_back.to_string(), d);
    emit(swarm_event::IncomingConnectionError{id, local, send_back, ListenError{k, std::move(d)}});
  };
  if (r.index() == 1) co_return error(ListenError::Kind::transport, "Timeout has been reached");
  auto& up = std::get<0>(r);
  if (!up) co_return error(ListenError::Kind::transport, up.error().text());
  auto muxer = std::move(*up);
  // shutdown() closes what is in connections_, and this connection is not there yet. If the swarm
  // shut down during the upgrade, it has to be closed here.
  if (shut_down_) {
    muxer->close("swarm shut down");
    co_return;
  }
  if (muxer->remote_peer() == local_peer_id_) {
    muxer->close("connection to self");
    co_return error(ListenError::Kind::local_peer_id, send_back.to_string());
  }
  // The peer's id is known only after the upgrade, so the limits are checked this late.
  if (auto denied = check_established_limits(muxer->remote_peer(), false)) {
    muxer->close("connection limit");
    co_return error(ListenError::Kind::denied, *denied);
  }
  ConnectedPoint ep{false, {}, local, send_back};
  add_connection(id, std::move(muxer), ep, started);
}

// Asked before the new connection is added, hence >=: with a limit of 8 and 8 established, the
// ninth is denied. A closing connection still counts until run_connection erases it. The first
// limit that is reached, in the order direction, total, peer, gives the text.
std::optional<std::string> Swarm::check_established_limits(const PeerId& peer, bool dialer) const {
  std::size_t in = 0, out = 0;
  for (const auto& [id, c] : connections_) (c->info.endpoint.dialer ? out : in)++;
  const auto& l = config_.limits;
  if (dialer && l.max_established_outgoing && out >= *l.max_established_outgoing)
    return "connection limit exceeded: established outgoing connections";
  if (!dialer && l.max_established_incoming && in >= *l.max_established_incoming)
    return "connection limit exceeded: established incoming connections";
  if (l.max_established_total && in + out >= *l.max_established_total)
    return "connection limit exceeded: established connections";
  if (l.max_established_per_peer && count_of(peer) >= *l.max_established_per_peer)
    return "connection limit exceeded: established connections per peer";
  return std::nullopt;
}

std::uint32_t Swarm::count_of(const PeerId& peer) const {
  std::uint32_t n = 0;
  for (const auto& [id, c] : connections_)
    if (c->info.peer == peer) ++n;
  return n;
}

// The callers have already checked for ourselves and for the limits. They do not suspend between
// that check and the insertion below, so the counts cannot change in between.
void Swarm::add_connection(ConnectionId id, std::shared_ptr<StreamMuxer> muxer, ConnectedPoint endpoint,
                           TimePoint started) {
  auto c =
      std::make_shared<Connection>(strand_, ConnectionInfo{id, muxer->remote_peer(), std::move(endpoint)});
  c->session = std::move(muxer);
  // The session belongs to the connection and holds this callback; a shared_ptr in it would keep
  // both alive forever.
  std::weak_ptr<Connection> weak = c;
  c->session->on_activity([weak] {
    if (auto conn = weak.lock()) conn->activity.notify_all();
  });
  // Inserted before anyone is told, so that a behaviour can look the connection up from its
  // callback. The count includes it: a peer's first connection reports 1.
  connections_[id] = c;
  std::uint32_t n = count_of(c->info.peer);
  log::debug(kSwarmLog, "connection established with {} ({})", c->info.peer.to_base58(),
             c->info.endpoint.remote_address().to_string());
  emit(swarm_event::ConnectionEstablished{c->info.peer, id, c->info.endpoint, n,
                                          config_.clock->now() - started});
  // The behaviours hear of the connection before run_connection starts, and so before its first
  // inbound stream. A callback must not add a behaviour, since growing the vector would invalidate
  // this loop.
  for (auto& b : behaviours_) b->on_connection_established(c->info);
  asio::co_spawn(strand_, run_connection(c), asio::detached);
}

// Owns the connection's life: accepts streams until the muxer gives no more, waits for the close,
// then removes the entry and reports. Other methods just close the session and leave the cleanup
// to this one.
Task<void> Swarm::run_connection(std::shared_ptr<Connection> c) {
  auto self = shared_from_this();
  asio::co_spawn(strand_, watch_idle(c), asio::detached);
  while (true) {
    // At the cap the next inbound stream waits in the muxer, which bounds how many the peer
    // may open, until a negotiation ends: resetting it would fail a stream the peer was
    // allowed to open, whenever a burst of them arrives faster than negotiations finish.
    while (c->negotiating >= config_.max_negotiating_inbound_streams && !c->session->closed())
      co_await (c->negotiated.wait() || c->session->wait_closed());
    auto s = co_await c->session->accept_stream();
    if (!s) break;
    // Counted from the accept, so that streams accepted in one turn count before they run.
    ++c->negotiating;
    asio::co_spawn(strand_, negotiate_inbound(c, std::move(*s)), asio::detached);
  }
  co_await c->session->wait_closed();
  // Erased before counting, so that `remaining` leaves this connection out: of two to a peer, the
  // first to close reports 1. `c` keeps the info alive for the reports below.
  connections_.erase(c->info.id);
  std::uint32_t remaining = count_of(c->info.peer);
  std::optional<std::string> cause = c->cause;
  // An idle timeout has set its own cause, and a close from our side has none. What is left is
  // reported as an IO error with the muxer's reason.
  if (!cause && !c->closed_locally) cause = "IO error: " + c->session->close_reason();
  log::debug(kSwarmLog, "connection {} to {} closed: {}", c->info.id, c->info.peer.to_base58(),
             cause.value_or("-"));
  emit(swarm_event::ConnectionClosed{c->info.peer, c->info.id, c->info.endpoint, remaining, cause});
  for (auto& b : behaviours_) b->on_connection_closed(c->info, remaining);
}

// Closes a connection that had no streams and no activity for the whole timeout. Activity restarts
// the wait. A behaviour's keep_alive is asked once the wait ends, and a yes starts a full new one:
// with 600 s, a connection kept at 600 s and given up at 700 s closes at 1200 s.
Task<void> Swarm::watch_idle(std::shared_ptr<Connection> c) {
  auto self = shared_from_this();
  while (!c->session->closed()) {
    if (c->session->active_streams() > 0) {
      co_await c->activity.wait();
      continue;
    }
    auto r = co_await (config_.clock->wait_for(config_.idle_connection_timeout) || c->activity.wait());
    auto kept = [&] {
      return std::any_of(behaviours_.begin(), behaviours_.end(),
                         [&](const auto& b) { return b->keep_alive(c->info); });
    };
    const bool idle_timed_out = r.index() == 0 && std::get<0>(r);
    // Streams may have opened, or the session closed, by the time this coroutine runs again, so
    // the timer alone does not decide.
    if (idle_timed_out && !c->session->closed() && c->session->active_streams() == 0 && !kept()) {
      // Set before the close, because run_connection reads it once the session has closed.
      c->cause = "KeepAliveTimeout";
      c->session->close("idle timeout");
    }
  }
}

Task<void> Swarm::negotiate_inbound(std::shared_ptr<Connection> c, std::unique_ptr<io::ByteStream> s) {
  auto self = shared_from_this();
  std::function<bool(std::string_view)> supported = [this](std::string_view p) {
    return handlers_.contains(std::string(p));
  };
  // Two layers of result: an empty outer one means the timeout, and the inner one holds the agreed
  // protocol or the negotiation's error.
  auto r = co_await with_timeout(*config_.clock, config_.stream_negotiation_timeout,
                                 select_inbound(*s, supported));
  // Done whatever the outcome, or the accept loop would stay at its cap.
  --c->negotiating;
  c->negotiated.notify_all();
  if (!r) {
    log::debug(kSwarmLog, "inbound stream of {} timed out in negotiation", c->info.peer.to_base58());
    co_return;
  }
  auto& proto = *r;
  if (!proto) {
    log::debug(kSwarmLog, "inbound stream of {} failed negotiation: {}", c->info.peer.to_base58(),
               proto.error().message);
    co_return;
  }
  auto it = handlers_.find(*proto);
  // The session may have closed during the negotiation. The stream is then dropped here instead of
  // being handed to a behaviour.
  if (it == handlers_.end() || c->session->closed()) co_return;
  it->second->on_inbound_stream(c->info, std::move(s), *proto);
}

Task<std::expected<OpenedStream, StreamError>> Swarm::open_stream(ConnectionId id,
                                                                  std::vector<std::string> protocols) {
  auto self = shared_from_this();
  auto it = connections_.find(id);
  if (it == connections_.end())
    co_return std::unexpected(StreamError{StreamError::Kind::connection_closed, "connection closed"});
  // The copy keeps the connection and its session alive across the awaits below, while
  // run_connection may erase the entry and invalidate the iterator.
  auto conn = it->second;
  auto s = co_await conn->session->open_stream();
  if (!s) {
    // A session that has closed by now turns the failure into connection_closed, which tells the
    // caller that this connection id is of no more use.
    auto kind = conn->session->closed() ? StreamError::Kind::connection_closed : StreamError::Kind::io;
    co_return std::unexpected(StreamError{kind, s.error().text()});
  }
  auto r = co_await with_timeout(*config_.clock, config_.stream_negotiation_timeout,
                                 select_outbound(**s, protocols));
  if (!r) co_return std::unexpected(StreamError{StreamError::Kind::io, "protocol negotiation timed out"});
  auto& p = *r;
  if (!p) {
    // Checked first: the peer's refusal is reported as such even if the session has closed since.
    if (p.error().kind == NegotiationError::Kind::unsupported)
      co_return std::unexpected(StreamError{StreamError::Kind::unsupported_protocols, p.error().message});
    auto kind = conn->session->closed() ? StreamError::Kind::connection_closed : StreamError::Kind::io;
    co_return std::unexpected(StreamError{kind, p.error().message});
  }
  co_return OpenedStream{std::move(*s), *p};
}

// Checks run from cheapest refusal to the start of the work. A refusal for our own id, the
// condition or the pending limit takes no connection id and calls no behaviour; one for missing
// addresses does both.
std::expected<ConnectionId, DialError> Swarm::dial(DialOpts opts) {
  if (opts.peer && *opts.peer == local_peer_id_)
    return std::unexpected(DialError{DialError::Kind::local_peer_id, {}, {}, local_peer_id_.to_base58()});
  if (opts.peer) {
    bool connected = is_connected(*opts.peer);
    // A dial started without a peer id does not count, as there is no telling whom it will reach.
    bool dialing = std::any_of(pending_dials_.begin(), pending_dials_.end(),
                               [&](const auto& d) { return d.second->peer == opts.peer; });
    // Indexed by the enumerator's value, so the order must match PeerCondition.
    const char* names[] = {"Disconnected", "NotDialing", "DisconnectedAndNotDialing", "Always"};
    bool ok = true;
    switch (opts.condition) {
      case PeerCondition::disconnected:
        ok = !connected;
        break;
      case PeerCondition::not_dialing:
        ok = !dialing;
        break;
      case PeerCondition::disconnected_and_not_dialing:
        ok = !connected && !dialing;
        break;
      case PeerCondition::always:
        break;
    }
    if (!ok)
      return std::unexpected(
          DialError{DialError::Kind::condition_false, {}, {}, names[static_cast<int>(opts.condition)]});
  }
  if (config_.limits.max_pending_outgoing && pending_dials_.size() >= *config_.limits.max_pending_outgoing)
    return std::unexpected(DialError{
        DialError::Kind::denied, {}, {}, "connection limit exceeded: pending outgoing connections"});
  std::vector<Multiaddr> addrs;
  // Drops duplicates and, when the peer is known, addresses that end in another peer's id. An
  // address without a trailing id is kept, and dial_attempt checks who answers.
  auto add = [&](const Multiaddr& a) {
    if (opts.peer) {
      auto tp = a.trailing_peer();
      if (tp && *tp != opts.peer->to_bytes()) return;  // an address of another peer
    }
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  };
  for (const auto& a : opts.addresses) add(a);
  if (opts.peer && opts.extend_addresses_through_behaviour)
    for (auto& b : behaviours_)
      for (const auto& a : b->addresses_of_peer(*opts.peer)) add(a);
  // Direct addresses before relayed ones; otherwise the caller's order.
  std::stable_partition(addrs.begin(), addrs.end(),
                        [](const Multiaddr& a) { return !a.contains(Protocol::p2p_circuit); });
  ConnectionId id = next_id_++;
  // Also reached when addresses were given but `add` dropped them all.
  if (addrs.empty()) {
    DialError e{DialError::Kind::no_addresses, {}, {}, {}};
    for (auto& b : behaviours_) b->on_dial_failure(opts.peer, id, e);
    return std::unexpected(e);
  }
  auto d = std::make_shared<PendingDial>(strand_);
  d->id = id;
  d->peer = opts.peer;
  d->addresses = std::move(addrs);
  d->port_use = opts.port_use;
  d->upgrade_as_listener = opts.upgrade_as_listener;
  d->started = config_.clock->now();
  // Registered before the coroutine starts, so that a second dial to the same peer in this turn
  // already sees this one.
  pending_dials_[id] = d;
  emit(swarm_event::Dialing{opts.peer, id});
  asio::co_spawn(strand_, run_dial(d), asio::detached);
  return id;
}

Task<void> Swarm::dial_attempt(std::shared_ptr<PendingDial> d, Multiaddr addr) {
  auto self = shared_from_this();
  // The coroutine reads its captures through this lambda object, so the lambda is a named local
  // that outlives the await.
  auto attempt = [&]() -> Task<std::expected<std::shared_ptr<StreamMuxer>, TransportError>> {
    auto dialed = co_await transport_->dial(addr, d->port_use);
    if (!dialed) co_return std::unexpected(dialed.error());
    // A hole-punching dial may take the listener's side of the upgrade.
    auto up = co_await secure(std::move(*dialed), addr, !d->upgrade_as_listener);
    if (!up) co_return std::unexpected(TransportError{TransportError::Kind::io, up.error().text()});
    co_return std::move(*up);
  };
  std::expected<std::shared_ptr<StreamMuxer>, TransportError> r = std::unexpected(TransportError{});
  try {
    // One timeout spans both the dial and the upgrade: of 10 s, a dial that takes 7 s leaves 3 s
    // for the upgrade.
    auto raced = co_await (attempt() || config_.clock->sleep_for(config_.upgrade_timeout));
    if (raced.index() == 0)
      r = std::move(std::get<0>(raced));
    else
      r = std::unexpected(TransportError{TransportError::Kind::io, "Timeout has been reached"});
  } catch (const boost::system::system_error&) {
    // An exception such as a cancelled operation raises becomes an ordinary failure, so that the
    // count and the notification below are still reached.
    r = std::unexpected(TransportError{TransportError::Kind::io, "aborted"});
  }
  --d->running;
  if (r) {
    if (d->winner || d->fatal || d->aborted) {
      (*r)->close("another address won the dial");
    } else if (d->peer && (*r)->remote_peer() != *d->peer) {
      (*r)->close("wrong peer id");
      // An unexpected peer ends the whole dial; the remaining addresses are not tried.
      d->fatal = DialError{DialError::Kind::wrong_peer_id, (*r)->remote_peer(), {}, addr.to_string()};
    } else {
      d->winner = std::move(*r);
      d->winner_addr = addr;
    }
  } else if (!d->winner && !d->aborted) {
    // Failures after a winner or an abort are dropped, since the dial is already decided.
    d->failures.emplace_back(addr, r.error());
  }
  d->changed.notify_all();
}

Task<void> Swarm::run_dial(std::shared_ptr<PendingDial> d) {
  auto self = shared_from_this();
  std::size_t next = 0;
  while (true) {
    // Keeps up to dial_concurrency attempts running: of five addresses with a limit of 3, three
    // start at once and each failure lets in the next. The max with 1 keeps a limit of zero from
    // waiting forever.
    while (!d->winner && !d->fatal && !d->aborted && next < d->addresses.size() &&
           d->running < std::max<std::size_t>(1, config_.dial_concurrency)) {
      // Raised before the spawn, because this loop and the end test below read it before the
      // attempt has run.
      ++d->running;
      auto sig = std::make_shared<asio::cancellation_signal>();
      d->cancels.push_back(sig);
      asio::co_spawn(strand_, dial_attempt(d, d->addresses[next++]),
                     asio::bind_cancellation_slot(sig->slot(), asio::detached));
    }
    if (d->winner || d->fatal || d->aborted || (d->running == 0 && next >= d->addresses.size())) break;
    co_await d->changed.wait();
  }
  // The losers are cancelled; their sockets close as their coroutines unwind.
  for (auto& sig : d->cancels) sig->emit(asio::cancellation_type::terminal);
  // Removed before the failure is reported, so that a behaviour may dial the peer again from
  // on_dial_failure without this dial counting against it.
  pending_dials_.erase(d->id);
  auto fail_with = [&](DialError e) {
    log::debug(kSwarmLog, "dial {} failed: {}", d->id, e.text());
    for (auto& b : behaviours_) b->on_dial_failure(d->peer, d->id, e);
    emit(swarm_event::OutgoingConnectionError{d->id, d->peer, std::move(e)});
  };
  // An abort goes before the other outcomes, and a connection already won is closed too.
  if (d->aborted || shut_down_) {
    if (d->winner) d->winner->close("dial aborted");
    co_return fail_with(DialError{DialError::Kind::aborted, {}, {}, {}});
  }
  if (d->fatal) co_return fail_with(*d->fatal);
  if (!d->winner) co_return fail_with(DialError{DialError::Kind::transport, {}, d->failures, {}});
  // dial() can refuse our own id only when the caller names it; a dial by address alone finds out
  // here.
  if (d->winner->remote_peer() == local_peer_id_) {
    d->winner->close("connection to self");
    co_return fail_with(DialError{DialError::Kind::local_peer_id, {}, {}, d->winner_addr.to_string()});
  }
  // Checked now and not at the start, because other connections may have been established during
  // the dial.
  if (auto denied = check_established_limits(d->winner->remote_peer(), true)) {
    d->winner->close("connection limit");
    co_return fail_with(DialError{DialError::Kind::denied, {}, {}, *denied});
  }
  ConnectedPoint ep{true, d->winner_addr, {}, {}};
  add_connection(d->id, std::move(d->winner), ep, d->started);
}

// The entries stay until run_connection has seen the close, so is_connected() can still be true
// right after this returns.
bool Swarm::disconnect_peer_id(const PeerId& peer) {
  bool any = false;
  for (auto& [id, c] : connections_) {
    if (c->info.peer == peer && !c->session->closed()) {
      c->closed_locally = true;
      c->session->close("disconnected");
      any = true;
    }
  }
  return any;
}

bool Swarm::close_connection(ConnectionId id) {
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second->session->closed()) return false;
  it->second->closed_locally = true;
  it->second->session->close("closed");
  return true;
}

bool Swarm::is_connected(const PeerId& peer) const {
  return std::any_of(connections_.begin(), connections_.end(),
                     [&](const auto& c) { return c.second->info.peer == peer; });
}

// Each peer appears once however many connections it has, in the order of its lowest connection
// id.
std::vector<PeerId> Swarm::connected_peers() const {
  std::vector<PeerId> out;
  for (const auto& [id, c] : connections_)
    if (std::find(out.begin(), out.end(), c->info.peer) == out.end()) out.push_back(c->info.peer);
  return out;
}

std::vector<ConnectionId> Swarm::connections_of(const PeerId& peer) const {
  std::vector<ConnectionId> out;
  for (const auto& [id, c] : connections_)
    if (c->info.peer == peer) out.push_back(id);
  return out;
}

// Ids grow and the map walks them upwards, so the last assignment is the newest. With direct
// connections 4 and 7 and a relayed 9, the result is 7.
std::optional<ConnectionId> Swarm::preferred_connection(const PeerId& peer) const {
  std::optional<ConnectionId> direct, relayed;
  for (const auto& [id, c] : connections_) {
    if (c->info.peer != peer) continue;
    if (c->info.endpoint.remote_address().contains(Protocol::p2p_circuit))
      relayed = id;
    else
      direct = id;
  }
  return direct ? direct : relayed;
}

// The pointer leads into the connection's entry, so do not keep it across a co_await, where
// run_connection may erase it. Null for an unknown id.
const ConnectionInfo* Swarm::connection(ConnectionId id) const {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : &it->second->info;
}

// An address already confirmed is ignored, without a second event.
void Swarm::add_external_address(const Multiaddr& addr) {
  if (std::find(external_.begin(), external_.end(), addr) != external_.end()) return;
  external_.push_back(addr);
  for (auto& b : behaviours_) b->on_external_addr_confirmed(addr);
  emit(swarm_event::ExternalAddrConfirmed{addr});
}

void Swarm::remove_external_address(const Multiaddr& addr) {
  auto it = std::find(external_.begin(), external_.end(), addr);
  if (it == external_.end()) return;
  external_.erase(it);
  emit(swarm_event::ExternalAddrExpired{addr});
}

// A candidate is announced but not stored; external_ changes only through the add and remove
// methods.
void Swarm::report_external_candidate(const Multiaddr& addr) {
  for (auto& b : behaviours_) b->on_new_external_addr_candidate(addr);
  emit(swarm_event::NewExternalAddrCandidate{addr});
}

void Swarm::report_peer_addresses(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
  for (auto& b : behaviours_) b->on_new_peer_addresses(peer, addrs);
}

void Swarm::shutdown() {
  // Set first: a transport that reports Closed from inside remove_listener would otherwise have
  // on_transport_event erase from listeners_ during the loop below.
  shut_down_ = true;
  for (auto& [id, d] : pending_dials_) {
    // Marks and wakes the dial; run_dial itself cancels the attempts and reports the abort.
    d->aborted = true;
    d->changed.notify_all();
  }
  for (auto& [id, addrs] : listeners_) transport_->remove_listener(id);
  for (auto& [id, c] : connections_) {
    c->closed_locally = true;
    c->session->close("swarm shut down");
  }
}

}  // namespace qb::p2p
