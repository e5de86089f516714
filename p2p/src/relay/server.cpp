/*
 * Serves relay hop streams: each one either records a reservation for its connection or becomes
 * one end of a circuit to a peer that holds a reservation. handle_hop reads one message and passes
 * it to reserve or connect; connect asks the target over a stop stream, then hands both streams to
 * splice, which copies in both directions until the end, an error or a limit. Reservations are
 * kept per peer beside a running total, and the two must change together. No timer removes expired
 * ones: drop_expired runs when a reservation is requested or a target is looked up. Outcomes are
 * pushed to the event queue.
 */
#include "p2p/src/relay/server.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/src/log.h"

namespace qb::p2p::relay {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Fractions are cut off, so 1500 ms becomes 1; the durations sent to peers are whole seconds.
std::uint64_t whole_seconds(Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Copies one direction until its end (or `limit` bytes), then half-closes the other side.
// On an error both streams are reset, so the opposite direction and both ends of the
// circuit learn at once that it is gone.
Task<std::optional<std::string>> copy(io::ByteStream& from, io::ByteStream& to,
                                      std::optional<std::uint64_t> limit) {
  // Each chunk is written out in full before the next read, so a slow receiver holds the sender
  // back instead of growing memory. A circuit uses two such buffers, one per direction.
  std::vector<std::uint8_t> buf(16 * 1024);
  std::uint64_t total = 0;
  // The returned text is the circuit's error; copy gives nullopt only for an orderly end.
  auto abort = [&](std::string why) -> std::optional<std::string> {
    reset_stream(from);
    reset_stream(to);
    return why;
  };
  // The last read is shortened so the limit is never passed: with a limit of 20000 the reads ask
  // for at most 16384 and then, if that was filled, 3616. Using up the limit leaves the loop and
  // resets both streams, unlike an end of stream.
  while (!limit || total < *limit) {
    std::size_t want = buf.size();
    if (limit) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *limit - total));
    auto n = co_await from.read_some(std::span(buf.data(), want));
    if (!n) co_return abort(n.error().message);
    if (*n == 0) {
      // Zero bytes means the sender has finished. Only the write side of the other stream closes,
      // so the opposite direction can keep running.
      if (auto c = co_await to.close_write(); !c) co_return abort(c.error().message);
      co_return std::nullopt;
    }
    auto w = co_await io::write_all(to, ByteSpan(buf.data(), *n));
    if (!w) co_return abort(w.error().message);
    total += *n;
  }
  co_return abort("circuit data limit reached");
}

}  // namespace

std::string to_string(const ServerEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Doubled braces print as one. The final else handles CircuitClosed by elimination, so a
        // new event type needs its own branch before it.
        if constexpr (std::is_same_v<T, server_event::ReservationReqAccepted>)
          return fmt::format("ReservationReqAccepted {{ src_peer_id: {}, renewed: {} }}",
                             v.src_peer_id.to_base58(), v.renewed);
        else if constexpr (std::is_same_v<T, server_event::ReservationReqDenied>)
          return fmt::format("ReservationReqDenied {{ src_peer_id: {}, status: {} }}",
                             v.src_peer_id.to_base58(), status_name(v.status));
        else if constexpr (std::is_same_v<T, server_event::ReservationTimedOut>)
          return fmt::format("ReservationTimedOut {{ src_peer_id: {} }}", v.src_peer_id.to_base58());
        else if constexpr (std::is_same_v<T, server_event::CircuitReqAccepted>)
          return fmt::format("CircuitReqAccepted {{ src_peer_id: {}, dst_peer_id: {} }}",
                             v.src_peer_id.to_base58(), v.dst_peer_id.to_base58());
        else if constexpr (std::is_same_v<T, server_event::CircuitReqDenied>)
          return fmt::format("CircuitReqDenied {{ src_peer_id: {}, dst_peer_id: {}, status: {} }}",
                             v.src_peer_id.to_base58(), v.dst_peer_id ? v.dst_peer_id->to_base58() : "None",
                             status_name(v.status));
        else
          return fmt::format("CircuitClosed {{ src_peer_id: {}, dst_peer_id: {}, error: {} }}",
                             v.src_peer_id.to_base58(), v.dst_peer_id.to_base58(),
                             v.error ? *v.error : "None");
      },
      e);
}

void Server::on_inbound_stream(const ConnectionInfo& c, std::unique_ptr<io::ByteStream> s,
                               const std::string&) {
  // The coroutine outlives this callback, which is why handle_hop takes the connection info by
  // value; a reference would dangle after the first suspension.
  asio::co_spawn(swarm_->executor(), handle_hop(c, std::move(s)), asio::detached);
}

// Removes just the reservations made on this connection; those on the peer's other connections
// stay, and no timeout event is pushed. Circuits are left alone here, since splice or connect
// erases its own entry.
void Server::on_connection_closed(const ConnectionInfo& c, std::uint32_t) {
  for (auto it = reservations_.begin(); it != reservations_.end();) {
    reservation_total_ -=
        std::erase_if(it->second, [&](const Reservation& r) { return r.connection == c.id; });
    it = it->second.empty() ? reservations_.erase(it) : std::next(it);
  }
}

// Being const, this cannot purge expired entries, so it compares the expiry itself, with the exact
// opposite of the test in drop_expired.
bool Server::keep_alive(const ConnectionInfo& c) const {
  const TimePoint now = swarm_->clock().now();
  if (auto it = reservations_.find(c.peer); it != reservations_.end())
    for (const auto& r : it->second)
      if (r.connection == c.id && r.expires > now) return true;
  // Either end counts, including while the target is still being asked, because connect adds the
  // circuit before that.
  for (const auto& [id, circuit] : circuits_)
    if (circuit.src_connection == c.id || circuit.dst_connection == c.id) return true;
  return false;
}

void Server::drop_expired() {
  const TimePoint now = swarm_->clock().now();
  for (auto it = reservations_.begin(); it != reservations_.end();) {
    // A reservation that expires exactly now is already gone.
    std::size_t gone = std::erase_if(it->second, [&](const Reservation& r) { return r.expires <= now; });
    reservation_total_ -= gone;
    // One event per peer and pass: if three reservations of a peer lapse together, the total drops
    // by 3 but a single event is pushed. The key must be read before the entry is erased below.
    if (gone) events_.push(server_event::ReservationTimedOut{it->first});
    it = it->second.empty() ? reservations_.erase(it) : std::next(it);
  }
}

// Finds the connection through which a reserved peer can be reached, or nullopt if it has none.
std::optional<ConnectionId> Server::reservation_of(const PeerId& peer) {
  drop_expired();
  auto it = reservations_.find(peer);
  if (it == reservations_.end()) return std::nullopt;
  // Walks from the most recently added reservation back and skips connections the swarm no longer
  // finds. A renewal changes only the expiry, so it does not move an entry forward.
  for (auto r = it->second.rbegin(); r != it->second.rend(); ++r)
    if (swarm_->connection(r->connection)) return r->connection;
  return std::nullopt;
}

std::size_t Server::circuits_of(const PeerId& peer) const {
  std::size_t n = 0;
  // A circuit from a peer to itself counts once, not twice.
  for (const auto& [id, c] : circuits_) n += (c.src == peer) + (c.dst == peer && c.src != peer);
  return n;
}

// Builds the addresses sent in a reservation reply. Each ends in this relay's own peer id,
// replacing a trailing one if present, so that duplicates compare equal.
std::vector<Multiaddr> Server::relay_addresses() const {
  std::vector<Multiaddr> out;
  auto add = [&](const Multiaddr& a) {
    if (a.contains(Protocol::p2p_circuit)) return;
    Multiaddr full = a.without_trailing_peer().with(Protocol::p2p, swarm_->local_peer_id().to_bytes());
    if (std::find(out.begin(), out.end(), full) == out.end() && out.size() < kMaxAddrs)
      out.push_back(std::move(full));
  };
  // External addresses go first, so they take the places when kMaxAddrs cuts the list short.
  for (const auto& a : swarm_->external_addresses()) add(a);
  for (const auto& a : swarm_->listen_addresses()) add(a);
  return out;
}

Limit Server::circuit_limit() const {
  auto secs = whole_seconds(config_.circuit_duration);
  // Clamped because the field has 32 bits: 24h gives 86400, while a longer duration than fits
  // becomes UINT32_MAX instead of wrapping to a small value.
  return Limit{static_cast<std::uint32_t>(std::min<std::uint64_t>(secs, UINT32_MAX)),
               config_.max_circuit_bytes};
}

Task<void> Server::handle_hop(ConnectionInfo c, std::unique_ptr<io::ByteStream> s) {
  // The coroutine runs detached, so this reference keeps the server alive until the stream is
  // dealt with.
  auto self = shared_from_this();
  auto& clock = swarm_->clock();
  // The first to finish wins: index 0 is the message, index 1 the timeout, after which the stream
  // is dropped without a reply.
  auto req = co_await (read_hop(*s) || clock.sleep_for(config_.handshake_timeout));
  if (req.index() == 1) co_return;
  auto& msg = std::get<0>(req);
  if (!msg) {
    log::debug(kLog, "bad hop request from {}: {}", c.peer.to_base58(), msg.error().message);
    // Only undecodable data is answered. Status::unused merely marks the other read errors here
    // and is not sent.
    auto reply = hop_status(msg.error().kind == io::ErrorKind::invalid_data ? Status::malformed_message
                                                                            : Status::unused);
    if (reply.status == Status::malformed_message) co_await write_hop(*s, reply);
    co_return;
  }
  if (msg->type == HopMessage::Type::reserve) {
    co_await reserve(c, *s);
  } else if (msg->type == HopMessage::Type::connect) {
    // connect takes over the stream because it may become part of a circuit, while reserve only
    // borrows it. The request is passed by reference and stays valid because this frame waits for
    // connect to return.
    HopMessage request = std::move(*msg);
    co_await connect(c, std::move(s), request);
  } else {
    auto reply = hop_status(Status::unexpected_message);
    co_await write_hop(*s, reply);
  }
}

// Grants, renews or refuses a reservation. A connection holds at most one, so a second request on
// it extends the first.
Task<void> Server::reserve(const ConnectionInfo& c, io::ByteStream& s) {
  // Purging first frees the places of lapsed reservations before the limits are checked.
  drop_expired();
  const TimePoint expires = swarm_->clock().now() + config_.reservation_duration;
  auto& mine = reservations_[c.peer];
  auto existing =
      std::find_if(mine.begin(), mine.end(), [&](const Reservation& r) { return r.connection == c.id; });
  // A renewal skips both limits as it adds nothing: with 100 allowed per peer, a peer holding 100
  // can still renew each of them, but a new connection is refused.
  const bool renewed = existing != mine.end();
  // A relayed connection cannot reserve: the relay would relay through itself.
  const bool relayed = c.endpoint.remote_address().contains(Protocol::p2p_circuit);
  std::optional<Status> denied;
  if (relayed)
    denied = Status::permission_denied;
  else if (!renewed && (reservation_total_ >= config_.max_reservations ||
                        mine.size() >= config_.max_reservations_per_peer))
    denied = Status::resource_limit_exceeded;
  if (denied) {
    // The lookup by operator[] above may have just created this entry; a refused peer must not
    // leave an empty one behind.
    if (mine.empty()) reservations_.erase(c.peer);
    events_.push(server_event::ReservationReqDenied{c.peer, *denied});
    auto reply = hop_status(*denied);
    co_await write_hop(s, reply);
    co_return;
  }
  if (renewed) {
    // All changes through existing and mine happen before the first co_await. While this coroutine
    // is suspended, other handlers may alter the map and invalidate both.
    existing->expires = expires;
  } else {
    mine.push_back(Reservation{c.id, expires});
    ++reservation_total_;
  }
  HopMessage reply = hop_status(Status::ok);
  // The peer is told the expiry in unix time, now plus 86400 for 24h, while the local entry uses
  // the clock's own time point.
  reply.reservation = relay::Reservation{static_cast<std::uint64_t>(swarm_->clock().unix_seconds()) +
                                             whole_seconds(config_.reservation_duration),
                                         relay_addresses(), std::nullopt};
  reply.limit = circuit_limit();
  auto w = co_await write_hop(s, reply);
  if (!w) log::debug(kLog, "reservation reply to {} failed: {}", c.peer.to_base58(), w.error().message);
  events_.push(server_event::ReservationReqAccepted{c.peer, renewed});
  co_await s.close_write();
}

// Checks the request, asks the target and, if it agrees, runs the circuit to its end. The first
// check that fails decides the status, so a target without a reservation is reported as such even
// when the limits are also reached.
Task<void> Server::connect(const ConnectionInfo& c, std::unique_ptr<io::ByteStream> s,
                           const HopMessage& req) {
  std::optional<PeerId> dst;
  std::optional<Status> refusal;
  std::optional<ConnectionId> target;
  if (!req.peer) {
    refusal = Status::malformed_message;
  } else {
    dst = req.peer->id;
    if (c.endpoint.remote_address().contains(Protocol::p2p_circuit))
      refusal = Status::permission_denied;
    else if (target = reservation_of(*dst); !target)
      refusal = Status::no_reservation;
    else if (circuits_.size() >= config_.max_circuits ||
             circuits_of(c.peer) >= config_.max_circuits_per_peer ||
             circuits_of(*dst) >= config_.max_circuits_per_peer)
      refusal = Status::resource_limit_exceeded;
  }
  if (refusal) {
    events_.push(server_event::CircuitReqDenied{c.peer, dst, *refusal});
    auto reply = hop_status(*refusal);
    co_await write_hop(*s, reply);
    co_return;
  }

  const std::uint64_t id = next_circuit_++;
  // With max_circuits at 1, a second request arriving during the wait is refused instead of
  // slipping past the limit. From here on, each way out must erase the entry: the two failure
  // branches below do, and splice does for the rest.
  circuits_[id] = Circuit{c.peer, *dst, c.id, *target};  // counted while the target is asked
  // Captures by reference, which holds because the closure and the locals live in this frame until
  // the wait below is over.
  auto ask_target = [&]() -> Task<std::expected<std::unique_ptr<io::ByteStream>, std::string>> {
    std::vector<std::string> protos{config_.stop_protocol};
    auto opened = co_await swarm_->open_stream(*target, protos);
    if (!opened) co_return std::unexpected(opened.error().message);
    StopMessage stop;
    stop.type = StopMessage::Type::connect;
    // Tells the target who is calling; the address list is left empty.
    stop.peer = PeerInfo{c.peer, {}};
    stop.limit = circuit_limit();
    auto w = co_await write_stop(*opened->stream, stop);
    if (!w) co_return std::unexpected(w.error().message);
    auto answer = co_await read_stop(*opened->stream);
    if (!answer) co_return std::unexpected(answer.error().message);
    if (answer->type != StopMessage::Type::status || answer->status != Status::ok)
      co_return std::unexpected("target answered " + status_name(answer->status.value_or(Status::unused)));
    co_return std::move(opened->stream);
  };
  auto& clock = swarm_->clock();
  // One timeout covers opening the stop stream, sending the request and reading the answer
  // together.
  auto asked = co_await (ask_target() || clock.sleep_for(config_.handshake_timeout));
  std::unique_ptr<io::ByteStream> dst_stream;
  // dst_stream stays null on a timeout as well as on a failure, so the single check below handles
  // both.
  if (asked.index() == 0 && std::get<0>(asked)) dst_stream = std::move(*std::get<0>(asked));
  if (!dst_stream) {
    circuits_.erase(id);
    log::debug(kLog, "circuit {} -> {} failed: {}", c.peer.to_base58(), dst->to_base58(),
               asked.index() == 0 ? std::get<0>(asked).error() : "timeout");
    events_.push(server_event::CircuitReqDenied{c.peer, dst, Status::connection_failed});
    // The source gets the same status whatever went wrong; the detail goes to the log only.
    auto reply = hop_status(Status::connection_failed);
    co_await write_hop(*s, reply);
    co_return;
  }
  HopMessage ok = hop_status(Status::ok);
  ok.limit = circuit_limit();
  // Must be written before splice starts, because relayed bytes follow on the same stream. If it
  // fails, CircuitClosed is pushed without a preceding CircuitReqAccepted.
  if (auto w = co_await write_hop(*s, ok); !w) {
    circuits_.erase(id);
    events_.push(server_event::CircuitClosed{c.peer, *dst, w.error().message});
    co_return;
  }
  events_.push(server_event::CircuitReqAccepted{c.peer, *dst});
  co_await splice(id, std::move(s), std::move(dst_stream));
}

// Runs an accepted circuit, then removes its entry and reports the end.
Task<void> Server::splice(std::uint64_t id, std::unique_ptr<io::ByteStream> a,
                          std::unique_ptr<io::ByteStream> b) {
  auto self = shared_from_this();
  auto& clock = swarm_->clock();
  auto both = [&]() -> Task<std::optional<std::string>> {
    // Waits for both directions, so one may finish while the other still carries data. An error in
    // one resets both streams, which also ends the other. The byte limit applies to each direction
    // separately.
    auto [x, y] =
        co_await (copy(*a, *b, config_.max_circuit_bytes) && copy(*b, *a, config_.max_circuit_bytes));
    co_return x ? x : y;
  };
  // The duration counts from here, not from the moment the request arrived.
  auto r = co_await (both() || clock.sleep_for(config_.circuit_duration));
  std::optional<std::string> error;
  if (r.index() == 0) {
    error = std::get<0>(r);
  } else {
    error = "circuit duration limit reached";
    reset_stream(*a);
    reset_stream(*b);
  }
  // Copied out before erasing, since the log line and the event still need the peers.
  auto circuit = circuits_[id];
  circuits_.erase(id);
  log::debug(kLog, "circuit {} -> {} closed: {}", circuit.src.to_base58(), circuit.dst.to_base58(),
             error.value_or("-"));
  events_.push(server_event::CircuitClosed{circuit.src, circuit.dst, std::move(error)});
}

}  // namespace qb::p2p::relay
