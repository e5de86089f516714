/*
 * Keeps the routing table in step with the swarm's connections, sends requests to other peers and
 * answers theirs. An outbound request goes from rpc(), which sets the time limit, through
 * rpc_inner() to connection_to(), which waits for the connection callbacks to report success or
 * failure. Peers named in a reply go into the address book, which addresses_of_peer() offers next
 * to the table's addresses. Inbound streams pass from on_inbound_stream() to a serve() loop that
 * has answer() build each reply. attach() has to come before all of this, since the timers,
 * requests and replies use the swarm and its clock.
 */
#include "p2p/src/kad/behaviour.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/src/log.h"
#include "p2p/src/core/framing.h"
#include "p2p/src/kad/query.h"

namespace qb::p2p::kad {

using namespace boost::asio::experimental::awaitable_operators;

namespace {
// Addresses kept per peer we hear of, as the routing table keeps them.
constexpr std::size_t kMaxPeerAddresses = 16;
}  // namespace

// The initialisers read config_ and not the parameter, which has been moved from by then. This
// relies on config_ being declared before the members that use it.
Behaviour::Behaviour(asio::any_io_executor strand, PeerId local, Config config)
    : config_(std::move(config)),
      strand_(strand),
      mode_(config_.mode),
      local_(local),
      table_(local, config_.k, config_.pending_entry_timeout),
      store_(local, config_.store),
      events_(strand),
      connections_changed_(strand),
      stop_(strand) {}

Behaviour::~Behaviour() = default;

// Starts one every() loop for each job whose period is set; an empty period turns that job off.
// The loops call shared_from_this(), so the behaviour must be owned by a shared_ptr.
void Behaviour::attach(Swarm& swarm) {
  p2p::Behaviour::attach(swarm);
  swarm_alive_ = swarm.weak_from_this();
  auto spawn = [&](std::optional<Duration> period, void (Behaviour::*job)()) {
    if (period) asio::co_spawn(strand_, every(period, job), asio::detached);
  };
  spawn(config_.record_replication_interval, &Behaviour::replicate_records);
  spawn(config_.record_publication_interval, &Behaviour::republish_records);
  spawn(config_.provider_publication_interval, &Behaviour::republish_providers);
  spawn(config_.periodic_bootstrap_interval, &Behaviour::periodic_bootstrap);
  spawn(config_.pending_entry_timeout, &Behaviour::housekeeping);
}

// Sets stopped_ before waking anyone, because the woken loops test it to decide whether to end.
// Waking connections_changed_ releases requests that wait in connection_to(), which then give up.
// Queries are marked finished before the map lets go of them, as running coroutines may still hold
// a share.
void Behaviour::stop() {
  stopped_ = true;
  stop_.notify_all();
  connections_changed_.notify_all();
  for (auto& [id, q] : queries_) {
    q->finished = true;
    q->changed.notify_all();
  }
  queries_.clear();
  background_.clear();
  background_queued_.clear();
}

// Runs `job` once per period until stop() or the end of the swarm. `period` must hold a value,
// which attach() checks before it spawns the loop.
Task<void> Behaviour::every(std::optional<Duration> period, void (Behaviour::*job)()) {
  // Keeps the behaviour alive while the coroutine is suspended.
  auto self = shared_from_this();
  Interval tick(swarm_->clock(), *period, *period);
  while (!stopped_) {
    auto r = co_await (tick.tick() || stop_.wait());
    // Index 1 means the stop signal won over the tick. The swarm is tested after the wait, since
    // it may have gone away meanwhile and the jobs use its clock.
    if (r.index() == 1 || stopped_ || swarm_alive_.expired()) break;
    (this->*job)();
  }
}

// Runs once per pending_entry_timeout, so expired records are removed and waiting peers get their
// place even when no connection or address change triggers it.
void Behaviour::housekeeping() {
  TimePoint now = swarm_->clock().now();
  store_.remove_expired(now);
  report_promoted(now);
}

// Applies the pending entries that are due and reports those found in the table afterwards.
// Callers run it after changes that can make room, such as a peer going from connected to
// disconnected.
void Behaviour::report_promoted(TimePoint now) {
  for (const auto& p : table_.apply_pending(now))
    if (const auto* e = table_.find(p)) {
      emit(event::RoutingUpdated{p, true, e->addresses});
      schedule_bootstrap();
    }
}

// Setting the current mode again emits nothing. on_inbound_stream() looks at mode_ but serve()
// does not, so streams accepted before a switch to client mode are still answered.
void Behaviour::set_mode(Mode m) {
  if (m == mode_) return;
  mode_ = m;
  emit(event::ModeChanged{m});
}

// Routing table and connections.

RoutingUpdate Behaviour::add_address(const PeerId& peer, const Multiaddr& addr) {
  if (peer == local_) return RoutingUpdate::failed;
  // The peer id is stored as the key already. Dropping it from the address keeps one address,
  // given with and without it, from counting as two.
  Multiaddr a = addr.trailing_peer() ? addr.without_trailing_peer() : addr;
  bool inserted = false;
  // Addresses may be added before attach(). There is no clock or connection state then, so the
  // peer counts as not connected and promotions wait until later.
  TimePoint now = swarm_ ? swarm_->clock().now() : TimePoint{};
  bool connected = swarm_ && swarm_->is_connected(peer);
  auto r = table_.add_address(peer, a, connected, now, &inserted);
  if (swarm_) report_promoted(now);
  // Success also covers a peer that was in the table already. It is reported with `inserted` false
  // and does not schedule a bootstrap.
  if (r == RoutingUpdate::success) {
    const auto* e = table_.find(peer);
    emit(event::RoutingUpdated{peer, inserted, e ? e->addresses : std::vector<Multiaddr>{a}});
    if (inserted) schedule_bootstrap();
  }
  return r;
}

bool Behaviour::remove_peer(const PeerId& peer) { return table_.remove_peer(peer); }

// Clears the peer's failure count and wakes the requests waiting for a connection. A peer in the
// table is marked connected; another one is inserted or reported if we dialed it, since that
// address is known to work. If it dialed us, we have no such address and report it as unroutable.
void Behaviour::on_connection_established(const ConnectionInfo& c) {
  dial_failures_.erase(c.peer);
  connections_changed_.notify_all();
  TimePoint now = swarm_->clock().now();
  if (table_.find(c.peer)) {
    table_.set_connected(c.peer, true, now);
    report_promoted(now);
  } else if (c.endpoint.dialer) {
    if (config_.insert_on_connection) {
      if (add_address(c.peer, c.endpoint.address) == RoutingUpdate::pending)
        emit(event::PendingRoutablePeer{c.peer, c.endpoint.address});
    } else
      emit(event::RoutablePeer{c.peer, c.endpoint.address});
  } else {
    emit(event::UnroutablePeer{c.peer});
  }
}

void Behaviour::on_connection_closed(const ConnectionInfo& c, std::uint32_t remaining) {
  connections_changed_.notify_all();
  // A peer can have several connections, and only the loss of the last one makes it disconnected
  // in the table.
  if (remaining == 0) {
    TimePoint now = swarm_->clock().now();
    table_.set_connected(c.peer, false, now);
    report_promoted(now);
  }
}

// Counts failures per peer so that connection_to() can notice a new one by comparing numbers. A
// failure without a peer id cannot be matched to a waiter and is ignored.
void Behaviour::on_dial_failure(const std::optional<PeerId>& peer, ConnectionId, const DialError&) {
  if (!peer) return;
  // Bounds the map: with 4096 peers counted, a failure of another peer empties it first, while a
  // peer already counted just goes up by one.
  if (dial_failures_.size() >= 4096 && !dial_failures_.contains(*peer)) dial_failures_.clear();
  ++dial_failures_[*peer];
  connections_changed_.notify_all();
}

// Table addresses come first, then those from the address book that are not among them.
std::vector<Multiaddr> Behaviour::addresses_of_peer(const PeerId& peer) {
  std::vector<Multiaddr> out;
  if (const auto* e = table_.find(peer)) out = e->addresses;
  if (auto it = address_book_.find(peer); it != address_book_.end())
    for (const auto& a : it->second)
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

// Remembers addresses heard from other peers without touching the routing table. A peer is filed
// by when it was first heard of and later news does not move it: with a size of 1024, the 1025th
// peer pushes out the oldest.
void Behaviour::learn(const WirePeer& p) {
  if (p.id == local_ || p.addrs.empty() || config_.address_book_size == 0) return;
  auto [it, fresh] = address_book_.try_emplace(p.id);
  if (fresh) {
    address_order_.push_back(p.id);
    if (address_order_.size() > config_.address_book_size) {
      address_book_.erase(address_order_.front());
      address_order_.pop_front();
    }
  }
  auto& list = address_book_[p.id];
  for (const auto& a : p.addrs) {
    Multiaddr plain = a.trailing_peer() ? a.without_trailing_peer() : a;
    // A full list keeps its first 16 addresses and ignores new ones.
    if (std::find(list.begin(), list.end(), plain) == list.end() && list.size() < kMaxPeerAddresses)
      list.push_back(plain);
  }
}

std::vector<Multiaddr> Behaviour::local_addresses() const {
  std::vector<Multiaddr> out = swarm_->listen_addresses();
  for (const auto& a : swarm_->external_addresses())
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

// Outbound requests: one stream per request, dialing the peer first when needed.

Task<std::optional<ConnectionId>> Behaviour::connection_to(PeerId peer, std::vector<Multiaddr> addrs) {
  // Returns an existing connection or dials and waits for the outcome; empty means the dial failed
  // or the behaviour was stopped.
  if (auto conn = swarm_->preferred_connection(peer)) co_return conn;
  // Read before dialing, so that a failure reported during the dial still shows as a change.
  std::uint64_t failures = dial_failures_[peer];
  auto d = swarm_->dial(DialOpts{peer, std::move(addrs), PeerCondition::disconnected_and_not_dialing, true});
  // An unmet condition is no failure here: the peer may be connected or being dialed already, and
  // the loop below waits for that outcome.
  if (!d && d.error().kind != DialError::Kind::condition_false) co_return std::nullopt;
  while (!stopped_) {
    // The connection is checked before the counter, because on_connection_established() erases the
    // count. After 2 earlier failures the counter would read 0, differ from 2 and pass for a
    // failed dial.
    if (auto conn = swarm_->preferred_connection(peer)) co_return conn;
    if (dial_failures_[peer] != failures) co_return std::nullopt;
    co_await connections_changed_.wait();
  }
  co_return std::nullopt;
}

Task<std::expected<std::optional<Message>, std::string>> Behaviour::rpc(PeerId peer,
                                                                        std::vector<Multiaddr> addrs,
                                                                        Message request,
                                                                        bool expect_response) {
  // The timer covers dialing, opening the stream and the exchange together. Whichever side
  // finishes first cancels the other.
  auto r = co_await (rpc_inner(peer, std::move(addrs), std::move(request), expect_response) ||
                     swarm_->clock().sleep_for(config_.request_timeout));
  if (r.index() == 1) co_return std::unexpected(std::string("request timed out"));
  co_return std::move(std::get<0>(r));
}

Task<std::expected<std::optional<Message>, std::string>> Behaviour::rpc_inner(PeerId peer,
                                                                              std::vector<Multiaddr> addrs,
                                                                              Message request,
                                                                              bool expect_response) {
  auto self = shared_from_this();
  auto conn = co_await connection_to(peer, std::move(addrs));
  if (!conn) co_return std::unexpected(std::string("dial failed"));
  std::vector<std::string> protos{config_.protocol};
  auto opened = co_await swarm_->open_stream(*conn, protos);
  if (!opened) co_return std::unexpected(opened.error().message);
  auto& s = *opened->stream;
  Bytes out = encode_message(request);
  auto w = co_await write_length_prefixed(s, out);
  if (!w) co_return std::unexpected(w.error().message);
  if (!expect_response) {
    // Closing our side tells the peer that the request is complete.
    auto c = co_await s.close_write();
    if (!c) co_return std::unexpected(c.error().message);
    // Dropping the stream before the remote's end would reset it, and a peer may then
    // discard the request it has not read yet.
    co_await io::read_to_end(s, 64);
    co_return std::optional<Message>{};
  }
  auto in = co_await read_length_prefixed(s, config_.max_packet_size);
  if (!in) co_return std::unexpected(in.error().message);
  co_await s.close_write();
  auto m = decode_message(*in);
  if (!m) co_return std::unexpected(m.error().text());
  // A reply must repeat the request's type, as answer() does for the replies it builds.
  if (m->type != request.type)
    co_return std::unexpected(std::string("response of type ") + message_type_name(m->type) + " to " +
                              message_type_name(request.type));
  // Done before returning, so the new peers' addresses are known when the caller goes on to
  // contact them.
  for (const auto& p : m->closer_peers) learn(p);
  for (const auto& p : m->provider_peers) learn(p);
  co_return std::optional<Message>(std::move(*m));
}

// Inbound requests: several may follow each other on one stream.

void Behaviour::on_inbound_stream(const ConnectionInfo& c, std::unique_ptr<io::ByteStream> s,
                                  const std::string&) {
  if (mode_ == Mode::client || stopped_) return;  // dropping the stream resets it
  if (inbound_streams_ >= config_.max_inbound_streams) {
    log::debug(kLog, "dropping inbound stream of {}: too many streams", c.peer.to_base58());
    return;
  }
  asio::co_spawn(strand_, serve(c, std::move(s)), asio::detached);
}

// Answers requests in order until the remote ends the stream, a read or write fails, a message is
// malformed or stop() is called. The exits leave the loop by break, so that the count taken at the
// start is given back below.
Task<void> Behaviour::serve(ConnectionInfo c, std::unique_ptr<io::ByteStream> s) {
  auto self = shared_from_this();
  ++inbound_streams_;
  while (!stopped_) {
    // The time limit starts anew for each request, so a stream stays open as long as requests keep
    // coming and an idle one is ended.
    auto r = co_await (read_length_prefixed(*s, config_.max_packet_size) ||
                       swarm_->clock().sleep_for(config_.request_timeout));
    if (r.index() == 1) break;
    auto& in = std::get<0>(r);
    if (!in) {
      // An end of input is the normal way for a stream to finish and is not logged.
      if (in.error().kind != io::ErrorKind::unexpected_eof)
        log::debug(kLog, "inbound stream of {} failed: {}", c.peer.to_base58(), in.error().message);
      break;
    }
    auto m = decode_message(*in);
    if (!m) {
      log::debug(kLog, "malformed request from {}: {}", c.peer.to_base58(), m.error().text());
      break;
    }
    auto reply = answer(c.peer, std::move(*m));
    // Without a reply the stream stays open for the next request.
    if (!reply) continue;
    Bytes out = encode_message(*reply);
    auto w = co_await write_length_prefixed(*s, out);
    if (!w) break;
  }
  co_await s->close_write();
  --inbound_streams_;
}

bool Behaviour::holds_provider(ByteSpan key, const PeerId& peer, TimePoint now) const {
  auto held = store_.providers(key, now);
  return std::any_of(held.begin(), held.end(), [&](const ProviderRecord& p) { return p.provider == peer; });
}

std::vector<WirePeer> Behaviour::closer_peers(const KeyHash& target, const PeerId& requester) const {
  std::vector<WirePeer> out;
  for (auto& e : table_.closest(target, config_.k, requester))
    out.push_back(
        WirePeer{e.peer, e.addresses,
                 swarm_->is_connected(e.peer) ? ConnectionType::connected : ConnectionType::not_connected});
  return out;
}

// Returns the reply to send, or nothing when the request gets none.
std::optional<Message> Behaviour::answer(const PeerId& from, Message req) {
  TimePoint now = swarm_->clock().now();
  // An ADD_PROVIDER is reported once handled, with whether it made a new provider.
  if (req.type != MessageType::add_provider) emit(event::InboundRequest{from, req.type, req.key});
  // Starts from the request's type and key, which the replies repeat.
  Message resp{req.type, req.key, std::nullopt, {}, {}};
  switch (req.type) {
    case MessageType::ping:
      return resp;
    case MessageType::find_node:
      resp.closer_peers = closer_peers(key_hash(req.key), from);
      return resp;
    case MessageType::get_value:
      if (auto r = store_.get(req.key, now)) resp.record = WireRecord{r->key, r->value, {}};
      // Closer peers are sent even when the record was found, so the asker can continue its
      // lookup.
      resp.closer_peers = closer_peers(key_hash(req.key), from);
      return resp;
    case MessageType::put_value: {
      // The key appears twice in the message, and a record under another key is neither stored nor
      // answered.
      if (!req.record || req.record->key != req.key) {
        log::debug(kLog, "PUT_VALUE from {} without a matching record", from.to_base58());
        return std::nullopt;
      }
      if (config_.store_inbound) {
        // The record gets no publisher, and its expiry counts from our clock: received at 10:00
        // with a record_ttl of 24h, it expires at 10:00 the next day.
        Record rec{req.record->key, req.record->value, std::nullopt, std::nullopt};
        if (config_.record_ttl) rec.expires = now + *config_.record_ttl;
        // A record we published stays ours.
        if (auto old = store_.get(req.key, now); old && old->publisher == local_ && old->value == rec.value)
          rec = *old;
        if (auto s = store_.put(std::move(rec), now); !s)
          log::debug(kLog, "record from {} not stored: {}", from.to_base58(), s.error().text());
      }
      return req;
    }
    case MessageType::get_providers: {
      for (const auto& p : store_.providers(req.key, now)) {
        // For ourselves the current listen and external addresses are used, since the stored ones
        // may be out of date. Another provider stored without addresses gets those of the routing
        // table, if it is there.
        auto addrs = p.provider == local_ ? local_addresses() : p.addresses;
        if (addrs.empty())
          if (const auto* e = table_.find(p.provider)) addrs = e->addresses;
        resp.provider_peers.push_back(WirePeer{p.provider, addrs, ConnectionType::not_connected});
      }
      resp.closer_peers = closer_peers(key_hash(req.key), from);
      return resp;
    }
    case MessageType::add_provider: {
      bool added = false;
      if (config_.store_inbound)
        for (const auto& p : req.provider_peers) {
          if (p.id != from) continue;  // only the sender may announce itself
          // Has to be read before the store changes. A provider that renews its entry gives true
          // here and does not count as added; if the sender is listed twice, the first entry sets
          // `added` and the second leaves it set.
          const bool held = holds_provider(req.key, from, now);
          // One request can carry hundreds of addresses; every stored provider keeps a few.
          ProviderRecord rec{req.key, p.id, std::nullopt, p.addrs};
          if (rec.addresses.size() > kMaxPeerAddresses) rec.addresses.resize(kMaxPeerAddresses);
          // Each announcement carries a fresh expiry counted from now.
          if (config_.provider_record_ttl) rec.expires = now + *config_.provider_record_ttl;
          if (auto s = store_.add_provider(std::move(rec), now); !s)
            log::debug(kLog, "provider {} not stored: {}", from.to_base58(), s.error().text());
          // A full key keeps its providers and refuses the newcomer without an error.
          added = added || (!held && holds_provider(req.key, from, now));
        }
      emit(event::InboundRequest{from, req.type, req.key, added});
      // ADD_PROVIDER has no reply, which is the case rpc() handles with expect_response false.
      return std::nullopt;
    }
  }
  // Each case above returns, so only a type outside them gets here.
  return std::nullopt;
}

}  // namespace qb::p2p::kad
