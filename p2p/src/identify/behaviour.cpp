/*
 * Exchanges identity information with connected peers. Each connection gets a loop that asks the
 * peer at a fixed interval, while inbound streams are either answered or read as pushes; outcomes
 * are queued in `events_`. The loops depend on `live_`, which the connection callbacks maintain,
 * to know when to stop. Coroutines are spawned detached, so each holds a shared pointer to the
 * behaviour and its own copy of the connection info across suspensions. Learned listen addresses
 * go to the swarm and into a bounded cache.
 */
#include "p2p/src/identify/behaviour.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/src/log.h"
#include "p2p/src/core/framing.h"

namespace qb::p2p::identify {

using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr const char* kLog = "libp2p_identify";
}

// Dropping a stream before the remote's end resets it, and a peer may then discard the
// message it has not read yet; so we wait for its end, for a bounded time.
Task<void> Behaviour::until_remote_end(io::ByteStream& s) {
  // What is read is discarded and the outcome ignored: the remote's end, an error and the timeout
  // all just let the caller go on.
  auto drained = io::read_to_end(s, kMaxMessageSize);
  co_await with_timeout(swarm_->clock(), 10s, std::move(drained));
}

// Built anew for each answer or push, so address and protocol changes show up in the next one.
// External addresses already in the listen list are not added twice.
Info Behaviour::local_info(const ConnectionInfo& c) const {
  Info info;
  info.public_key = swarm_->identity().public_key();
  info.protocol_version = config_.protocol_version;
  info.agent_version = config_.agent_version;
  info.listen_addrs = swarm_->listen_addresses();
  for (const auto& a : swarm_->external_addresses())
    if (std::find(info.listen_addrs.begin(), info.listen_addrs.end(), a) == info.listen_addrs.end())
      info.listen_addrs.push_back(a);
  info.protocols = swarm_->supported_protocols();
  // This is the peer's address as we see it, from which the peer can learn how it appears from
  // outside.
  info.observed_addr = c.endpoint.remote_address();
  return info;
}

void Behaviour::on_connection_established(const ConnectionInfo& c) {
  // The id must be in the set before the loop starts, as the loop ends at once when it does not
  // find it.
  live_.insert(c.id);
  asio::co_spawn(swarm_->executor(), identify_loop(c), asio::detached);
}

void Behaviour::on_connection_closed(const ConnectionInfo& c, std::uint32_t) {
  // Erase before notifying: the woken waiters look the id up again and would otherwise go back to
  // waiting.
  live_.erase(c.id);
  connection_closed_.notify_all();
}

// The notification is shared by all connections, so a wake-up may concern another one and the id
// is tested again each time.
Task<void> Behaviour::until_closed(ConnectionId id) {
  while (live_.contains(id)) co_await connection_closed_.wait();
}

Task<void> Behaviour::identify_loop(ConnectionInfo c) {
  auto self = shared_from_this();
  while (live_.contains(c.id)) {
    co_await request(c);
    // The wait ends with whichever finishes first and cancels the other, so a closed connection
    // ends its loop without sitting out the interval.
    co_await (swarm_->clock().sleep_for(config_.interval) || until_closed(c.id));
  }
}

Task<void> Behaviour::request(ConnectionInfo c) {
  std::vector<std::string> protos{config_.protocol};
  auto opened = co_await swarm_->open_stream(c.id, protos);
  if (!opened) {
    // Failing to open a stream on a connection that has closed meanwhile is expected and raises no
    // event.
    if (live_.contains(c.id)) events_.push(event::Error{c.id, c.peer, opened.error().message});
    co_return;
  }
  auto msg = co_await read_length_prefixed(*opened->stream, kMaxMessageSize);
  if (!msg) {
    log::debug(kLog, "identify of {} failed: {}", c.peer.to_base58(), msg.error().message);
    events_.push(event::Error{c.id, c.peer, msg.error().message});
    co_return;
  }
  auto info = decode_info(*msg);
  if (!info) {
    log::debug(kLog, "malformed identify message from {}: {}", c.peer.to_base58(), info.error().text());
    events_.push(event::Error{c.id, c.peer, info.error().text()});
    co_return;
  }
  // The key is optional, but one that is present must belong to the peer of this connection. The
  // check stands before the cache and the swarm reports, so a mismatch leaves neither changed.
  if (info->public_key && PeerId::from_public_key(*info->public_key) != c.peer) {
    events_.push(event::Error{c.id, c.peer, "public key does not match the peer id"});
    co_return;
  }
  remember(c.peer, *info);
  swarm_->report_peer_addresses(c.peer, info->listen_addrs);
  if (info->observed_addr) swarm_->report_external_candidate(*info->observed_addr);
  // The info is moved into the event, so this has to come after the uses above.
  events_.push(event::Received{c.id, c.peer, std::move(*info)});
}

void Behaviour::on_inbound_stream(const ConnectionInfo& c, std::unique_ptr<io::ByteStream> s,
                                  const std::string& p) {
  // Any protocol other than the configured identify one is treated as a push.
  if (p == config_.protocol)
    asio::co_spawn(swarm_->executor(), respond(c, std::move(s)), asio::detached);
  else
    asio::co_spawn(swarm_->executor(), receive_push(c, std::move(s)), asio::detached);
}

Task<void> Behaviour::respond(ConnectionInfo c, std::unique_ptr<io::ByteStream> s) {
  auto self = shared_from_this();
  Bytes msg = encode_info(local_info(c));
  auto w = co_await write_length_prefixed(*s, msg);
  // Closing our write side marks the end of the message while the read side stays open for
  // until_remote_end.
  if (w) w = co_await s->close_write();
  if (!w) {
    events_.push(event::Error{c.id, c.peer, w.error().message});
    co_return;
  }
  co_await until_remote_end(*s);
  events_.push(event::Sent{c.id, c.peer});
}

Task<void> Behaviour::receive_push(ConnectionInfo c, std::unique_ptr<io::ByteStream> s) {
  auto self = shared_from_this();
  auto msg = co_await read_length_prefixed(*s, kMaxMessageSize);
  if (!msg) co_return events_.push(event::Error{c.id, c.peer, msg.error().message});
  auto info = decode_info(*msg);
  if (!info) co_return events_.push(event::Error{c.id, c.peer, info.error().text()});
  remember(c.peer, *info);
  swarm_->report_peer_addresses(c.peer, info->listen_addrs);
  events_.push(event::Pushed{c.id, c.peer, std::move(*info)});
}

// Sends to each connection of a peer, not just one. An id whose connection can no longer be looked
// up is skipped.
void Behaviour::push(const std::vector<PeerId>& peers) {
  for (const auto& p : peers)
    for (auto id : swarm_->connections_of(p))
      if (const auto* c = swarm_->connection(id))
        asio::co_spawn(swarm_->executor(), send_push(*c), asio::detached);
}

Task<void> Behaviour::send_push(ConnectionInfo c) {
  auto self = shared_from_this();
  std::vector<std::string> protos{config_.push_protocol};
  auto opened = co_await swarm_->open_stream(c.id, protos);
  if (!opened) co_return events_.push(event::Error{c.id, c.peer, opened.error().message});
  Bytes msg = encode_info(local_info(c));
  auto w = co_await write_length_prefixed(*opened->stream, msg);
  if (w) w = co_await opened->stream->close_write();
  if (!w) co_return events_.push(event::Error{c.id, c.peer, w.error().message});
  co_await until_remote_end(*opened->stream);
  events_.push(event::Sent{c.id, c.peer});
}

void Behaviour::remember(const PeerId& peer, const Info& info) {
  // A size of 0 turns the cache off; without this return each new entry would be evicted and then
  // stored again below, outside the order list.
  if (config_.cache_size == 0) return;
  // Eviction follows first insertion, and an update does not renew a peer's place. With size 2,
  // the sequence A, B, A, C evicts A.
  if (!address_cache_.contains(peer)) {
    cache_order_.push_back(peer);
    if (cache_order_.size() > config_.cache_size) {
      address_cache_.erase(cache_order_.front());
      cache_order_.pop_front();
    }
  }
  address_cache_[peer] = info.listen_addrs;
}

std::vector<Multiaddr> Behaviour::addresses_of_peer(const PeerId& peer) {
  auto it = address_cache_.find(peer);
  return it == address_cache_.end() ? std::vector<Multiaddr>{} : it->second;
}

}  // namespace qb::p2p::identify
