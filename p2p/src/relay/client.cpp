/*
 * Acts as the client of circuit relays on top of the swarm: it holds reservations for listeners,
 * opens circuits to other peers through a relay and accepts those a relay brings in. A listen runs
 * from connection_to() to reserve(), which announces the address and starts renew_after(), which
 * in turn calls reserve() again. Coroutines that wait for a connection or a renewal sleep on
 * changed_, which the connection callbacks and close_listener() notify. A listener can vanish
 * during a wait, so it is looked up by id again afterwards. ClientTransport sits in front of an
 * inner transport and sends addresses with a p2p-circuit part here.
 */
#include "p2p/src/relay/client.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/src/log.h"

namespace qb::p2p::relay {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct CircuitAddr {
  Multiaddr relay_addr;  // up to and including /p2p/<relay>
  PeerId relay;
  std::optional<PeerId> target;
};

// "<relay address>/p2p/<relay>/p2p-circuit[/p2p/<target>]"
std::expected<CircuitAddr, TransportError> split(const Multiaddr& addr) {
  auto bad = [&](const char* why) {
    return std::unexpected(
        TransportError{TransportError::Kind::not_supported, addr.to_string() + " (" + why + ")"});
  };
  Multiaddr before, after;
  bool seen = false;
  for (const auto& c : addr.components()) {
    if (!seen && c.protocol == Protocol::p2p_circuit) {
      seen = true;
      continue;
    }
    (seen ? after : before).push(c.protocol, c.value);
  }
  if (!seen) return bad("no p2p-circuit");
  // The loop drops only the first marker, so a second one ends up in `after` and reveals a chained
  // circuit.
  if (after.contains(Protocol::p2p_circuit)) return bad("more than one hop");
  auto relay_bytes = before.trailing_peer();
  if (!relay_bytes) return bad("the relay's peer id is missing");
  auto relay = PeerId::from_bytes(*relay_bytes);
  if (!relay) return bad("invalid relay peer id");
  CircuitAddr out{before, *relay, std::nullopt};
  if (!after.empty()) {
    auto t = after.trailing_peer();
    // trailing_peer() looks at the end only; the count also refuses components between the marker
    // and the target's peer id.
    if (!t || after.components().size() != 1) return bad("expected /p2p/<target> after p2p-circuit");
    auto target = PeerId::from_bytes(*t);
    if (!target) return bad("invalid target peer id");
    out.target = *target;
  }
  return out;
}

std::string limit_text(const std::optional<Limit>& l) {
  if (!l) return "None";
  // Doubled braces are literal ones to fmt. A duration of 120 without a data limit prints as
  // Some(Limit { duration: Some(120s), data: None }).
  return fmt::format("Some(Limit {{ duration: {}, data: {} }})",
                     l->duration ? fmt::format("Some({}s)", *l->duration) : "None",
                     l->data ? fmt::format("Some({})", *l->data) : "None");
}

}  // namespace

std::string to_string(const ClientEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The last branch takes every alternative not tested before it, so a new event type needs
        // a branch of its own.
        if constexpr (std::is_same_v<T, client_event::ReservationReqAccepted>)
          return fmt::format("ReservationReqAccepted {{ relay_peer_id: {}, renewal: {}, limit: {} }}",
                             v.relay_peer_id.to_base58(), v.renewal, limit_text(v.limit));
        else if constexpr (std::is_same_v<T, client_event::ReservationReqFailed>)
          return fmt::format("ReservationReqFailed {{ relay_peer_id: {}, renewal: {}, error: {} }}",
                             v.relay_peer_id.to_base58(), v.renewal, v.error);
        else if constexpr (std::is_same_v<T, client_event::OutboundCircuitEstablished>)
          return fmt::format("OutboundCircuitEstablished {{ relay_peer_id: {}, limit: {} }}",
                             v.relay_peer_id.to_base58(), limit_text(v.limit));
        else if constexpr (std::is_same_v<T, client_event::OutboundCircuitReqFailed>)
          return fmt::format("OutboundCircuitReqFailed {{ relay_peer_id: {}, error: {} }}",
                             v.relay_peer_id.to_base58(), v.error);
        else
          return fmt::format("InboundCircuitEstablished {{ src_peer_id: {}, limit: {} }}",
                             v.src_peer_id.to_base58(), limit_text(v.limit));
      },
      e);
}

Client::Client(asio::any_io_executor strand, ClientConfig config)
    : config_(std::move(config)), events_(strand), changed_(strand) {}

std::expected<void, TransportError> Client::listen(ListenerId id, const Multiaddr& addr,
                                                   Transport::ListenerSink sink) {
  auto parts = split(addr);
  if (!parts) return std::unexpected(parts.error());
  if (parts->target)
    return std::unexpected(TransportError{TransportError::Kind::not_supported,
                                          addr.to_string() + " (a listen address names no target)"});
  if (!swarm_) return std::unexpected(TransportError{TransportError::Kind::io, "relay client not attached"});
  // Stored before the coroutine starts, since that takes a missing entry to mean the listener was
  // removed. With no connection set yet, neither keep_alive() nor on_connection_closed() matches
  // it.
  listeners_[id] = Listener{parts->relay, parts->relay_addr, std::move(sink), std::nullopt, true, false, 0};
  // Success from listen() means only that the address fits and a swarm is attached. An unreachable
  // relay or a refused reservation shows up later, as a ReservationReqFailed event and a Closed
  // event with the error.
  asio::co_spawn(
      swarm_->executor(),
      [self = shared_from_this(), id, relay = parts->relay, relay_addr = parts->relay_addr]() -> Task<void> {
        auto conn = co_await self->connection_to(relay, relay_addr);
        // Either may have happened while the dial was under way; a removed listener has already
        // had its Closed event, so nothing more is reported.
        if (self->swarm_gone() || !self->listeners_.contains(id)) co_return;
        if (!conn) {
          self->events_.push(client_event::ReservationReqFailed{relay, false, "could not reach the relay"});
          self->close_listener(id, "could not reach the relay");
          co_return;
        }
        co_await self->reserve(id, *conn, false);
      },
      asio::detached);
  return {};
}

bool Client::remove_listener(ListenerId id) {
  if (!listeners_.contains(id)) return false;
  close_listener(id, std::nullopt);
  return true;
}

void Client::close_listener(ListenerId id, std::optional<std::string> error) {
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return;
  // Moved out and erased before the sink is called, so a sink that calls back into the client
  // finds the listener gone, and a second close does nothing.
  Listener l = std::move(it->second);
  listeners_.erase(it);
  // An address expires only if it was announced, which happens at the first accepted reservation.
  if (l.announced) {
    Multiaddr a = l.relay_addr.with(Protocol::p2p_circuit);
    l.sink(id, transport_event::AddressExpired{a});
  }
  l.sink(id, transport_event::Closed{std::move(error)});
  // Wakes the listener's sleeping renewal, which ends because its id is no longer found.
  changed_.notify_all();
}

Task<std::optional<ConnectionId>> Client::connection_to(PeerId relay, Multiaddr relay_addr) {
  // An open connection to the relay is reused, whatever address it was made to; `relay_addr`
  // matters only when a dial is needed.
  auto existing = swarm_->connections_of(relay);
  if (!existing.empty()) co_return existing.front();
  DialOpts opts;
  opts.peer = relay;
  opts.addresses = {relay_addr.without_trailing_peer()};
  opts.condition = PeerCondition::always;
  auto dialing = swarm_->dial(std::move(opts));
  if (!dialing) co_return std::nullopt;
  const ConnectionId id = *dialing;
  // Lets on_dial_failure() tell this dial from the others of the node.
  dialing_relays_.insert(id);
  auto wait = [&]() -> Task<void> {
    // Any connection to the relay ends the wait, not just the one dialed here. Our own failed dial
    // ends it too, without sitting out the timeout.
    while (!swarm_gone() && !swarm_->is_connected(relay) && !failed_dials_.contains(id))
      co_await changed_.wait();
  };
  auto& clock = swarm_->clock();
  co_await (wait() || clock.sleep_for(config_.handshake_timeout));
  if (swarm_gone()) co_return std::nullopt;
  // Both sets forget the id whatever the outcome, so they do not grow, and a failure that comes
  // after the timeout is no longer recorded.
  failed_dials_.erase(id);
  dialing_relays_.erase(id);
  // The timeout is not told apart from the other outcomes: what counts is whether a connection
  // exists now.
  auto now = swarm_->connections_of(relay);
  if (now.empty()) co_return std::nullopt;
  co_return now.front();
}

void Client::on_connection_established(const ConnectionInfo&) { changed_.notify_all(); }

bool Client::keep_alive(const ConnectionInfo& c) const {
  // A connection is held for as long as a listener has its reservation on it. A listener still
  // waiting for its first reservation has no connection set and so matches none.
  return std::any_of(listeners_.begin(), listeners_.end(),
                     [&](const auto& l) { return l.second.connection == c.id; });
}

void Client::on_dial_failure(const std::optional<PeerId>&, ConnectionId id, const DialError&) {
  // Only our own dials: the swarm reports every failed dial of the node here.
  if (dialing_relays_.contains(id)) failed_dials_.insert(id);
  changed_.notify_all();
}

void Client::on_connection_closed(const ConnectionInfo& c, std::uint32_t) {
  // The ids are collected first because close_listener() erases from the map, which must not
  // happen while it is being iterated.
  std::vector<ListenerId> lost;
  for (const auto& [id, l] : listeners_)
    if (l.connection == c.id) lost.push_back(id);
  for (auto id : lost) {
    // Reported as a failed renewal, since a listener has a connection set only after a reservation
    // was accepted on it.
    events_.push(client_event::ReservationReqFailed{c.peer, true, "connection to the relay closed"});
    close_listener(id, "connection to the relay closed");
  }
}

Task<void> Client::reserve(ListenerId id, ConnectionId conn, bool renewal) {
  auto self = shared_from_this();
  auto& clock = swarm_->clock();
  // One reservation request on a stream of its own. Each failure becomes a text, which ends up in
  // both the event and the listener's Closed event.
  auto exchange = [&]() -> Task<std::expected<HopMessage, std::string>> {
    std::vector<std::string> protos{config_.hop_protocol};
    auto opened = co_await swarm_->open_stream(conn, protos);
    if (!opened) co_return std::unexpected(opened.error().message);
    HopMessage req;
    req.type = HopMessage::Type::reserve;
    auto w = co_await write_hop(*opened->stream, req);
    if (!w) co_return std::unexpected(w.error().message);
    auto answer = co_await read_hop(*opened->stream);
    if (!answer) co_return std::unexpected(answer.error().message);
    if (answer->type != HopMessage::Type::status)
      co_return std::unexpected(std::string("unexpected message"));
    // An answer without a status also compares unequal to ok, and value_or() then gives
    // status_name() something to print.
    if (answer->status != Status::ok)
      co_return std::unexpected("relay refused: " + status_name(answer->status.value_or(Status::unused)));
    // An ok without a reservation counts as a failure, because the renewal below is timed from its
    // expiry.
    if (!answer->reservation) co_return std::unexpected(std::string("reservation missing"));
    co_return std::move(*answer);
  };
  // The loser of the race is cancelled. Index 0 is the exchange and index 1 the timer.
  auto r = co_await (exchange() || clock.sleep_for(config_.handshake_timeout));
  auto it = listeners_.find(id);
  if (it == listeners_.end()) co_return;
  Listener& l = it->second;
  // Starts out as a timeout, and is replaced only when the exchange finished first.
  std::expected<HopMessage, std::string> answer = std::unexpected(std::string("timeout"));
  if (r.index() == 0) answer = std::move(std::get<0>(r));
  if (!answer) {
    // Pushed before close_listener(), which erases the entry that `l` refers to.
    events_.push(client_event::ReservationReqFailed{l.relay, renewal, answer.error()});
    close_listener(id, answer.error());
    co_return;
  }
  // From here on keep_alive() holds this connection, and losing it closes the listener.
  l.connection = conn;
  l.reserving = false;
  // Each accepted reservation raises the number. A renewal started under an older one sees the
  // mismatch and ends, which leaves one current renewal per listener.
  const std::uint64_t generation = ++l.generation;
  changed_.notify_all();  // the previous renewal's wait ends
  // Renewals pass here too, and the address must be announced only once.
  if (!l.announced) {
    l.announced = true;
    Multiaddr a = l.relay_addr.with(Protocol::p2p_circuit);
    l.sink(id, transport_event::NewAddress{a});
  }
  events_.push(client_event::ReservationReqAccepted{l.relay, renewal, answer->limit});
  // Renew when three quarters of the remaining time have passed, and never in a busy loop.
  const auto now = static_cast<std::uint64_t>(clock.unix_seconds());
  // Both numbers are unsigned, so an expiry already past has to give 0 here instead of wrapping to
  // a huge wait.
  const std::uint64_t left = answer->reservation->expire > now ? answer->reservation->expire - now : 0;
  // With 3600 seconds left the renewal waits 2700. With 1 second left the integer division gives
  // 0, which is raised to the minimum of one second.
  const Duration wait = std::max<Duration>(std::chrono::seconds(left * 3 / 4), 1s);
  asio::co_spawn(swarm_->executor(), renew_after(id, generation, wait), asio::detached);
}

Task<void> Client::renew_after(ListenerId id, std::uint64_t generation, Duration wait) {
  auto self = shared_from_this();
  // Ends early with its listener, so a closed swarm leaves no sleeper behind.
  auto gone = [&]() -> Task<void> {
    while (listeners_.contains(id) && listeners_.at(id).generation == generation) co_await changed_.wait();
  };
  auto& clock = swarm_->clock();
  co_await (clock.sleep_for(wait) || gone());
  auto it = listeners_.find(id);
  // Checked whichever wait ended first: the listener may be gone or may have a newer reservation,
  // and then this renewal has nothing to do.
  if (it == listeners_.end() || it->second.generation != generation || !it->second.connection) co_return;
  const ConnectionId conn = *it->second.connection;
  // A failed renewal closes the listener inside reserve(); there is no second attempt.
  co_await reserve(id, conn, true);
}

void Client::on_inbound_stream(const ConnectionInfo& c, std::unique_ptr<io::ByteStream> s,
                               const std::string&) {
  asio::co_spawn(swarm_->executor(), handle_stop(c, std::move(s)), asio::detached);
}

// Takes the connection's facts by value, because the coroutine runs on after the callback that
// supplied the reference has returned.
Task<void> Client::handle_stop(ConnectionInfo c, std::unique_ptr<io::ByteStream> s) {
  auto self = shared_from_this();
  auto& clock = swarm_->clock();
  auto req = co_await (read_stop(*s) || clock.sleep_for(config_.handshake_timeout));
  // A relay that sends no request in time gets no answer; the stream is dropped with the
  // coroutine.
  if (req.index() == 1) co_return;
  auto& msg = std::get<0>(req);
  std::optional<Status> refusal;
  if (!msg) {
    log::debug(kLog, "bad stop request from {}: {}", c.peer.to_base58(), msg.error().message);
    // Only data that could not be understood is answered with a status. Other read errors end the
    // exchange silently.
    if (msg.error().kind != io::ErrorKind::invalid_data) co_return;
    refusal = Status::malformed_message;
  } else if (msg->type != StopMessage::Type::connect || !msg->peer) {
    refusal = Status::unexpected_message;
  }
  // Only a listener with an accepted reservation at this very relay qualifies. If several do, the
  // last one iterated receives the circuit.
  std::optional<ListenerId> listener;
  for (const auto& [id, l] : listeners_)
    if (l.relay == c.peer && l.announced) listener = id;
  // An earlier refusal wins, so a malformed request is not reported as a missing reservation.
  if (!refusal && !listener) refusal = Status::no_reservation;
  if (refusal) {
    auto reply = stop_status(*refusal);
    co_await write_stop(*s, reply);
    co_return;
  }
  auto ok = stop_status(Status::ok);
  // The ok has to go out before the stream is handed over, since from then on the same stream
  // carries the circuit's own bytes.
  if (auto w = co_await write_stop(*s, ok); !w) co_return;
  // The write may have suspended, and the listener chosen above may have been removed meanwhile.
  auto it = listeners_.find(*listener);
  if (it == listeners_.end()) co_return;
  const PeerId src = msg->peer->id;
  events_.push(client_event::InboundCircuitEstablished{src, msg->limit});
  Multiaddr local = it->second.relay_addr.with(Protocol::p2p_circuit);
  // For relay R and source S, `local` ends in /p2p/R/p2p-circuit and this address adds /p2p/S,
  // which makes it a form dial() accepts.
  Multiaddr send_back = local.with(Protocol::p2p, src.to_bytes());
  it->second.sink(*listener, transport_event::Incoming{std::move(s), local, send_back});
}

Task<std::expected<std::unique_ptr<io::ByteStream>, TransportError>> Client::dial(Multiaddr addr) {
  auto self = shared_from_this();
  auto io_error = [](std::string m) {
    return std::unexpected(TransportError{TransportError::Kind::io, std::move(m)});
  };
  auto parts = split(addr);
  if (!parts) co_return std::unexpected(parts.error());
  if (!parts->target)
    co_return std::unexpected(TransportError{TransportError::Kind::not_supported,
                                             addr.to_string() + " (the target's peer id is missing)"});
  if (!swarm_) co_return io_error("relay client not attached");
  const PeerId relay = parts->relay;
  auto conn = co_await connection_to(relay, parts->relay_addr);
  // Failures from here on are reported as an event as well as returned. A bad address or a missing
  // swarm, found earlier, is only returned.
  auto fail = [&](std::string why) {
    events_.push(client_event::OutboundCircuitReqFailed{relay, why});
    return io_error(std::move(why));
  };
  if (!conn) co_return fail("could not reach the relay");
  auto& clock = swarm_->clock();
  const PeerId target = *parts->target;
  // Returns the stream along with the answer, because after an ok that stream is the circuit. On
  // failure it is destroyed with `opened`.
  auto exchange =
      [&]() -> Task<std::expected<std::pair<std::unique_ptr<io::ByteStream>, HopMessage>, std::string>> {
    std::vector<std::string> protos{config_.hop_protocol};
    auto opened = co_await swarm_->open_stream(*conn, protos);
    if (!opened) co_return std::unexpected(opened.error().message);
    HopMessage req;
    req.type = HopMessage::Type::connect;
    // The address list is left empty: the relay is given the target's peer id alone.
    req.peer = PeerInfo{target, {}};
    auto w = co_await write_hop(*opened->stream, req);
    if (!w) co_return std::unexpected(w.error().message);
    auto answer = co_await read_hop(*opened->stream);
    if (!answer) co_return std::unexpected(answer.error().message);
    if (answer->type != HopMessage::Type::status)
      co_return std::unexpected(std::string("unexpected message"));
    if (answer->status != Status::ok)
      co_return std::unexpected("relay refused: " + status_name(answer->status.value_or(Status::unused)));
    co_return std::pair{std::move(opened->stream), std::move(*answer)};
  };
  auto r = co_await (exchange() || clock.sleep_for(config_.handshake_timeout));
  if (r.index() == 1) co_return fail("timeout");
  auto& got = std::get<0>(r);
  if (!got) co_return fail(got.error());
  events_.push(client_event::OutboundCircuitEstablished{relay, got->second.limit});
  co_return std::move(got->first);
}

std::expected<void, TransportError> ClientTransport::listen(ListenerId id, const Multiaddr& addr,
                                                            ListenerSink sink) {
  // The test is for a circuit part anywhere in the address, so malformed circuit addresses also go
  // to the client, whose split() says what is wrong with them.
  if (addr.contains(Protocol::p2p_circuit)) return client_->listen(id, addr, std::move(sink));
  return inner_->listen(id, addr, std::move(sink));
}

bool ClientTransport::remove_listener(ListenerId id) {
  // The caller does not say which side owns the id. The inner transport is asked only when the
  // client does not know it.
  return client_->remove_listener(id) || inner_->remove_listener(id);
}

Task<DialResult> ClientTransport::dial(const Multiaddr& addr, PortUse port_use) {
  if (addr.contains(Protocol::p2p_circuit)) {
    Multiaddr copy = addr;
    co_return co_await client_->dial(copy);
  }
  co_return co_await inner_->dial(addr, port_use);
}

}  // namespace qb::p2p::relay
