#include "p2p/src/dcutr/behaviour.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/src/log.h"
#include "p2p/src/core/framing.h"

namespace qb::p2p::dcutr {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr const char* kLog = "libp2p_dcutr";

bool relayed(const ConnectionInfo& c) { return c.endpoint.remote_address().contains(Protocol::p2p_circuit); }

// A 0.0.0.0 or :: address cannot be dialed and says nothing about where we are.
bool unspecified(const Multiaddr& a) {
  for (const auto& c : a.components()) {
    if (c.protocol == Protocol::ip4 && c.value == Bytes(4, 0)) return true;
    if (c.protocol == Protocol::ip6 && c.value == Bytes(16, 0)) return true;
  }
  return false;
}

std::vector<Multiaddr> dialable(const std::vector<Multiaddr>& addrs) {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs)
    if (!a.contains(Protocol::p2p_circuit) && !unspecified(a) && !a.empty()) out.push_back(a);
  return out;
}

bool is_quic(const Multiaddr& a) { return a.contains(Protocol::quic_v1); }

// Large enough to pass any middlebox, small enough never to look like a QUIC Initial.
constexpr std::size_t kPunchPacketSize = 64;

Task<io::IoResult<HolePunch>> read_message(io::ByteStream& s) {
  auto raw = co_await read_length_prefixed(s, kMaxMessageSize);
  if (!raw) co_return std::unexpected(raw.error());
  auto m = decode_hole_punch(*raw);
  if (!m) co_return std::unexpected(io::invalid_data_error(m.error().text()));
  co_return std::move(*m);
}

Task<io::IoResult<void>> write_message(io::ByteStream& s, const HolePunch& m) {
  Bytes body = encode_hole_punch(m);
  co_return co_await write_length_prefixed(s, body);
}

Error io_error(const io::IoError& e) {
  return Error{e.kind == io::ErrorKind::invalid_data ? Error::Kind::protocol : Error::Kind::io, 0, e.message};
}

// The remote's next message of the expected type, within `limit`.
Task<std::expected<HolePunch, Error>> expect(io::ByteStream& s, HolePunch::Type type, Clock& clock,
                                             Duration limit) {
  auto r = co_await (read_message(s) || clock.sleep_for(limit));
  if (r.index() == 1) co_return std::unexpected(Error{Error::Kind::timeout, 0, {}});
  auto& m = std::get<0>(r);
  if (!m) co_return std::unexpected(io_error(m.error()));
  if (m->type != type)
    co_return std::unexpected(Error{Error::Kind::protocol, 0,
                                    type == HolePunch::Type::connect ? "expected CONNECT" : "expected SYNC"});
  co_return std::move(*m);
}

std::string error_text(const Error& e) {
  // Details come from the remote's bytes or the system: quote them plainly.
  auto quoted = [](const std::string& d) {
    std::string out;
    for (char ch : d) out += (ch == '"' || ch == '\\') ? '\'' : ch;
    return "\"" + out + "\"";
  };
  switch (e.kind) {
    case Error::Kind::attempts_exceeded:
      return fmt::format("AttemptsExceeded({})", e.attempts);
    case Error::Kind::no_direct_connection:
      return "NoDirectConnection";
    case Error::Kind::unsupported:
      return "Unsupported";
    case Error::Kind::protocol:
      return "Protocol(" + quoted(e.detail) + ")";
    case Error::Kind::timeout:
      return "Timeout";
    case Error::Kind::io:
      return "Io(" + quoted(e.detail) + ")";
  }
  return "Unknown";
}

}  // namespace

std::string to_string(const Event& e) {
  if (e.result)
    return fmt::format("Event {{ remote_peer_id: {}, result: Ok(ConnectionId({})) }}",
                       e.remote_peer_id.to_base58(), *e.result);
  return fmt::format("Event {{ remote_peer_id: {}, result: Err(Error {{ inner: {} }}) }}",
                     e.remote_peer_id.to_base58(), error_text(e.result.error()));
}

Behaviour::Behaviour(asio::any_io_executor strand, Config config)
    : config_(std::move(config)), events_(strand), changed_(strand) {}

void Behaviour::on_connection_established(const ConnectionInfo& c) {
  changed_.notify_all();
  // The peer reached through the relay leads the upgrade.
  if (relayed(c)) {
    if (!c.endpoint.dialer) asio::co_spawn(swarm_->executor(), initiate(c), asio::detached);
    return;
  }
  // A direct connection, however it came, upgrades the peer's relayed connections; this is
  // how the remote learns that the leader's plain dial got through.
  for (auto id : swarm_->connections_of(c.peer))
    if (const auto* r = swarm_->connection(id); r && relayed(*r) && !done_.contains(id)) succeed(*r, c.id);
}

void Behaviour::on_connection_closed(const ConnectionInfo& c, std::uint32_t remaining) {
  answered_.erase(c.id);
  done_.erase(c.id);
  if (remaining == 0) announced_.erase(c.peer);
  changed_.notify_all();
}

void Behaviour::on_new_peer_addresses(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
  if (!swarm_->is_connected(peer)) return;
  auto& kept = announced_[peer];
  kept = addrs;
  if (kept.size() > kMaxAddrs) kept.resize(kMaxAddrs);
  changed_.notify_all();
}

void Behaviour::on_dial_failure(const std::optional<PeerId>&, ConnectionId id, const DialError&) {
  if (punching_.contains(id)) failed_dials_.insert(id);
  changed_.notify_all();
}

std::vector<Multiaddr> Behaviour::own_addresses() const {
  // What others observed of us first; our listen addresses when nobody has told us yet.
  const auto& external = swarm_->external_addresses();
  auto out = dialable(external.empty() ? swarm_->listen_addresses() : external);
  if (out.size() > kMaxAddrs) out.resize(kMaxAddrs);
  return out;
}

std::optional<ConnectionId> Behaviour::direct_connection(const PeerId& peer) const {
  for (auto id : swarm_->connections_of(peer))
    if (auto* c = swarm_->connection(id); c && !relayed(*c)) return id;
  return std::nullopt;
}

bool Behaviour::first_outcome(ConnectionId relayed_conn) {
  // A closed connection is forgotten: it reports no more outcomes worth holding it for.
  if (!swarm_->connection(relayed_conn)) return true;
  return done_.insert(relayed_conn).second;
}

void Behaviour::succeed(const ConnectionInfo& relayed_conn, ConnectionId direct) {
  if (!first_outcome(relayed_conn.id)) return;
  log::debug(kLog, "direct connection {} to {} replaces relayed connection {}", direct,
             relayed_conn.peer.to_base58(), relayed_conn.id);
  events_.push(Event{relayed_conn.peer, direct});
  if (!config_.relayed_close_grace) return;
  // New streams go to the direct connection; the relayed one closes once its streams had time to move.
  asio::co_spawn(
      swarm_->executor(),
      [swarm = std::weak_ptr<Swarm>(swarm_->shared_from_this()), &clock = swarm_->clock(), id = relayed_conn.id,
       grace = *config_.relayed_close_grace]() -> Task<void> {
        co_await clock.sleep_for(grace);
        // The swarm may be gone by then; its connections went with it.
        if (auto s = swarm.lock()) s->close_connection(id);
      },
      asio::detached);
}

void Behaviour::fail(const ConnectionInfo& relayed_conn, Error e) {
  if (!first_outcome(relayed_conn.id)) return;
  log::debug(kLog, "upgrade of relayed connection {} to {} failed: {}", relayed_conn.id,
             relayed_conn.peer.to_base58(), error_text(e));
  events_.push(Event{relayed_conn.peer, std::unexpected(std::move(e))});
}

Task<void> Behaviour::spray(std::vector<Multiaddr> quic) {
  auto self = shared_from_this();
  auto& clock = swarm_->clock();
  using us = std::chrono::microseconds;
  const auto lo = std::chrono::duration_cast<us>(config_.punch_interval_min).count();
  const auto hi = std::max(lo, std::chrono::duration_cast<us>(config_.punch_interval_max).count());
  std::uniform_int_distribution<us::rep> spacing(lo, hi);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes packet(kPunchPacketSize);
  while (true) {
    for (const auto& a : quic) {
      for (auto& b : packet) b = static_cast<std::uint8_t>(byte(random_));
      swarm_->send_hole_punch(a, packet);
    }
    Duration pause = us(spacing(random_));
    co_await clock.sleep_for(pause);
  }
}

Task<Behaviour::Punch> Behaviour::punch(const PeerId& peer, std::vector<Multiaddr> addrs, bool as_listener) {
  auto self = shared_from_this();
  std::vector<Multiaddr> quic;
  if (as_listener) {
    std::copy_if(addrs.begin(), addrs.end(), std::back_inserter(quic), is_quic);
    std::erase_if(addrs, is_quic);
  }
  DialOpts opts;
  opts.peer = peer;
  opts.addresses = std::move(addrs);
  opts.condition = PeerCondition::always;
  // From the listening port where the transport can, so the NAT maps the dial as it maps the listener.
  opts.port_use = PortUse::reuse;
  opts.upgrade_as_listener = as_listener;
  std::expected<ConnectionId, DialError> dialing = std::unexpected(DialError{});
  if (!opts.addresses.empty()) dialing = swarm_->dial(std::move(opts));
  if (dialing) punching_.insert(*dialing);
  // Our dial failing ends the wait unless datagrams still hold a mapping open for the
  // remote's dial; without either only the remote's dial can succeed.
  auto wait = [&]() -> Task<void> {
    while (!direct_connection(peer) && !(quic.empty() && dialing && failed_dials_.contains(*dialing)))
      co_await changed_.wait();
  };
  auto& clock = swarm_->clock();
  if (quic.empty()) {
    co_await (wait() || clock.sleep_for(config_.dial_timeout));
  } else {
    co_await (wait() || spray(quic) || clock.sleep_for(config_.dial_timeout));
  }
  // The remote's dial may still be finishing its handshakes when ours has failed.
  auto direct = [&]() -> Task<void> {
    while (!direct_connection(peer)) co_await changed_.wait();
  };
  if (!direct_connection(peer)) co_await (direct() || clock.sleep_for(config_.failed_dial_grace));
  if (dialing) {
    failed_dials_.erase(*dialing);
    punching_.erase(*dialing);
  }
  co_return direct_connection(peer) ? Punch::direct : Punch::failed;
}

Task<std::vector<Multiaddr>> Behaviour::public_addresses(const PeerId& peer, ConnectionId relayed_conn) {
  auto self = shared_from_this();
  auto wait = [&]() -> Task<void> {
    while (!announced_.contains(peer) && swarm_->connection(relayed_conn)) co_await changed_.wait();
  };
  co_await (wait() || swarm_->clock().sleep_for(config_.identify_wait));
  std::vector<Multiaddr> out;
  auto it = announced_.find(peer);
  if (it == announced_.end()) co_return out;
  for (const auto& a : dialable(it->second))
    if (auto ip = autonat::ip_of(a); ip && config_.is_global(*ip)) out.push_back(a);
  co_return out;
}

Task<void> Behaviour::initiate(ConnectionInfo relayed_conn) {
  auto self = shared_from_this();
  auto& clock = swarm_->clock();
  const PeerId peer = relayed_conn.peer;
  // A remote with public addresses may simply take our dial.
  if (auto direct = co_await public_addresses(peer, relayed_conn.id); !direct.empty() && !direct_connection(peer)) {
    log::debug(kLog, "dialing {} directly at {} announced addresses", peer.to_base58(), direct.size());
    co_await punch(peer, std::move(direct), false);
  }
  for (std::size_t attempt = 1; attempt <= config_.max_attempts; ++attempt) {
    if (auto d = direct_connection(peer)) co_return succeed(relayed_conn, *d);
    if (!swarm_->connection(relayed_conn.id)) break;
    std::vector<std::string> protos{config_.protocol};
    auto opened = co_await swarm_->open_stream(relayed_conn.id, protos);
    if (!opened) {
      auto kind = opened.error().kind == StreamError::Kind::unsupported_protocols ? Error::Kind::unsupported
                                                                                  : Error::Kind::io;
      co_return fail(relayed_conn, Error{kind, attempt, opened.error().message});
    }
    auto& s = *opened->stream;
    HolePunch connect{HolePunch::Type::connect, own_addresses()};
    const TimePoint sent = clock.now();
    if (auto w = co_await write_message(s, connect); !w) co_return fail(relayed_conn, io_error(w.error()));
    auto answer = co_await expect(s, HolePunch::Type::connect, clock, config_.exchange_timeout);
    if (!answer) {
      reset_stream(s);
      co_return fail(relayed_conn, answer.error());
    }
    const Duration rtt = clock.now() - sent;
    auto addrs = dialable(answer->obs_addrs);
    if (addrs.empty()) {
      reset_stream(s);
      co_return fail(relayed_conn, Error{Error::Kind::no_direct_connection, attempt, {}});
    }
    HolePunch sync{HolePunch::Type::sync, {}};
    if (auto w = co_await write_message(s, sync); !w) co_return fail(relayed_conn, io_error(w.error()));
    co_await s.close_write();
    // The remote dials as SYNC reaches it, half a round trip from now.
    co_await clock.sleep_for(rtt / 2);
    log::debug(kLog, "hole punch {} to {} after a relayed round trip of {} us", attempt, peer.to_base58(),
               std::chrono::duration_cast<std::chrono::microseconds>(rtt).count());
    if (co_await punch(peer, std::move(addrs), true) == Punch::direct)
      co_return succeed(relayed_conn, *direct_connection(peer));
  }
  if (auto d = direct_connection(peer)) co_return succeed(relayed_conn, *d);
  fail(relayed_conn, Error{Error::Kind::attempts_exceeded, config_.max_attempts, {}});
}

void Behaviour::on_inbound_stream(const ConnectionInfo& c, std::unique_ptr<io::ByteStream> s,
                                  const std::string&) {
  // Only the peer that dialed through the relay answers; anything else is not a hole punch.
  if (!relayed(c) || !c.endpoint.dialer) {
    reset_stream(*s);
    return;
  }
  asio::co_spawn(swarm_->executor(), respond(c, std::move(s)), asio::detached);
}

Task<void> Behaviour::respond(ConnectionInfo relayed_conn, std::unique_ptr<io::ByteStream> s) {
  auto self = shared_from_this();
  auto& clock = swarm_->clock();
  const PeerId peer = relayed_conn.peer;
  auto request = co_await expect(*s, HolePunch::Type::connect, clock, config_.exchange_timeout);
  if (!request) {
    reset_stream(*s);
    co_return fail(relayed_conn, request.error());
  }
  HolePunch reply{HolePunch::Type::connect, own_addresses()};
  if (auto w = co_await write_message(*s, reply); !w) co_return fail(relayed_conn, io_error(w.error()));
  auto sync = co_await expect(*s, HolePunch::Type::sync, clock, config_.exchange_timeout);
  if (!sync) {
    reset_stream(*s);
    co_return fail(relayed_conn, sync.error());
  }
  co_await s->close_write();
  s.reset();
  const std::size_t attempt = ++answered_[relayed_conn.id];
  auto addrs = dialable(request->obs_addrs);
  if (addrs.empty()) {
    // The initiator sees our addresses and may still reach us.
    if (co_await punch(peer, {}, false) == Punch::direct)
      co_return succeed(relayed_conn, *direct_connection(peer));
  } else if (co_await punch(peer, std::move(addrs), false) == Punch::direct) {
    co_return succeed(relayed_conn, *direct_connection(peer));
  }
  // The initiator retries; the last of its attempts ends the upgrade here too.
  if (attempt >= config_.max_attempts) fail(relayed_conn, Error{Error::Kind::attempts_exceeded, attempt, {}});
}

}  // namespace qb::p2p::dcutr
