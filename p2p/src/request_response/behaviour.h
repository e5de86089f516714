// Generic request-response: one stream per exchange, a codec for the bytes, a per-protocol
// timeout from sending until the response is read (and for an inbound request until it is
// answered), and a limit on concurrent streams. Requests to a peer without a connection dial
// it first. Owned by the swarm's strand; response channels may be answered from any thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <map>
#include <vector>

#include "base/src/log.h"
#include "p2p/src/core/event_queue.h"
#include "p2p/src/request_response/codec.h"
#include "p2p/src/request_response/events.h"
#include "p2p/src/swarm/swarm.h"
#include "p2p/src/transport/muxer.h"

namespace qb::p2p::request_response {

struct Config {
  // Proposed in this order on outbound streams; all are served inbound.
  std::vector<std::string> protocols;
  bool inbound = true, outbound = true;
  Duration request_timeout = 10s;
  // Compared with the number of running exchanges when an inbound stream arrives.
  std::size_t max_concurrent_streams = 100;
};

// Each exchange is a detached coroutine that ends by pushing an event. send_request starts one at
// once if the peer is connected; otherwise the request waits in pending_ until
// on_connection_established starts it or a failed dial turns it into a failure event. Inbound
// streams go to inbound, which hands the request out with a channel and waits for the answer.
template <Codec C>
class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour<C>> {
 public:
  using Request = typename C::Request;
  using Response = typename C::Response;
  using E = Events<Request, Response>;
  using Event = typename E::Event;

  Behaviour(asio::any_io_executor strand, C codec, Config config)
      : codec_(std::move(codec)), config_(std::move(config)), events_(strand) {}

  std::vector<std::string> inbound_protocols() const override {
    return config_.inbound ? config_.protocols : std::vector<std::string>{};
  }

  // Queues a request; its outcome is a Response or an OutboundFailure event with this id.
  RequestId send_request(const PeerId& peer, Request request) {
    RequestId id = next_id_++;
    if (auto conn = swarm_->preferred_connection(peer)) {
      start_outbound(*conn, peer, id, std::move(request));
      return id;
    }
    // Queued before dialing, so the request is already there when the dial's outcome is reported.
    pending_[peer].emplace_back(id, std::move(request));
    auto d = swarm_->dial(DialOpts{peer, {}, PeerCondition::disconnected_and_not_dialing, true});
    // condition_false means no new dial was started because the peer is already connected or being
    // dialed, so the request stays queued for that connection. Another error fails all requests
    // queued for the peer, and the event for this one is then pushed before its id is returned.
    if (!d && d.error().kind != DialError::Kind::condition_false) fail_pending(peer);
    return id;
  }

  // Answers an inbound request; false when the exchange is already over.
  bool send_response(ResponseChannel<Response> channel, Response response) {
    return channel.sender.send(std::move(response));
  }

  Task<Event> next_event() { return events_.next(); }
  std::optional<Event> try_next_event() { return events_.try_next(); }

  void on_connection_established(const ConnectionInfo& c) override {
    auto it = pending_.find(c.peer);
    if (it == pending_.end()) return;
    // Taken out of the map before the loop, so requests queued later for this peer go into a fresh
    // entry.
    auto queued = std::move(it->second);
    pending_.erase(it);
    for (auto& [id, req] : queued) start_outbound(c.id, c.peer, id, std::move(req));
  }

  void on_dial_failure(const std::optional<PeerId>& peer, ConnectionId, const DialError&) override {
    // A dial without a known peer id has no queued requests to fail.
    if (peer) fail_pending(*peer);
  }

  void on_inbound_stream(const ConnectionInfo& c, std::unique_ptr<io::ByteStream> s,
                         const std::string& p) override {
    // active_ includes outbound exchanges, which are not refused themselves: with 100 of them
    // running and the default limit, a new inbound stream is dropped.
    if (active_ >= config_.max_concurrent_streams) {
      log::debug("libp2p_request_response", "dropping inbound stream of {}: too many concurrent streams",
                 c.peer.to_base58());
      return;
    }
    asio::co_spawn(swarm_->executor(), inbound(c, std::move(s), p), asio::detached);
  }

 private:
  // Each queued request gets its own event: three waiting requests give three failures with three
  // ids.
  void fail_pending(const PeerId& peer) {
    auto it = pending_.find(peer);
    if (it == pending_.end()) return;
    for (auto& [id, req] : it->second)
      events_.push(
          typename E::OutboundFailure_{peer, id, OutboundFailure{OutboundFailure::Kind::dial_failure, {}}});
    pending_.erase(it);
  }

  void start_outbound(ConnectionId conn, PeerId peer, RequestId id, Request req) {
    asio::co_spawn(swarm_->executor(), outbound(conn, std::move(peer), id, std::move(req)), asio::detached);
  }

  // Performs one outbound exchange on its own stream. The time limit is applied by outbound,
  // around the whole of it.
  Task<std::expected<Response, OutboundFailure>> exchange(ConnectionId conn, Request req) {
    using K = OutboundFailure::Kind;
    auto opened = co_await swarm_->open_stream(conn, config_.protocols);
    if (!opened) {
      auto k = opened.error().kind == StreamError::Kind::unsupported_protocols ? K::unsupported_protocols
               : opened.error().kind == StreamError::Kind::connection_closed   ? K::connection_closed
                                                                               : K::io;
      co_return std::unexpected(OutboundFailure{k, opened.error().message});
    }
    auto& s = *opened->stream;
    auto io_fail = [&](const io::IoError& e) {
      // An IO error counts as connection_closed when the swarm no longer knows the connection; the
      // original message is kept either way.
      bool gone = swarm_->connection(conn) == nullptr;
      return std::unexpected(OutboundFailure{gone ? K::connection_closed : K::io, e.message});
    };
    auto w = co_await codec_.write_request(opened->protocol, s, std::move(req));
    // Closing the write side marks the end of the request; the response then arrives on the same
    // stream.
    if (w) w = co_await s.close_write();
    if (!w) co_return io_fail(w.error());
    auto r = co_await codec_.read_response(opened->protocol, s);
    if (!r) co_return io_fail(r.error());
    co_return std::move(*r);
  }

  Task<void> outbound(ConnectionId conn, PeerId peer, RequestId id, Request req) {
    // Keeps the behaviour alive while this detached coroutine is suspended.
    auto self = this->shared_from_this();
    ++active_;
    auto op = exchange(conn, std::move(req));
    auto r = co_await with_timeout(swarm_->clock(), config_.request_timeout, std::move(op));
    --active_;
    // Two layers: an empty outer result is the timeout, and an error inside it is the failure
    // reported by exchange.
    if (!r) {
      events_.push(
          typename E::OutboundFailure_{peer, id, OutboundFailure{OutboundFailure::Kind::timeout, {}}});
    } else if (auto& v = *r; !v) {
      events_.push(typename E::OutboundFailure_{peer, id, v.error()});
    } else {
      events_.push(typename E::Response_{peer, conn, id, std::move(*v)});
    }
  }

  // Serves one inbound stream: reads the request, publishes it, waits for the answer and writes it
  // back. It ends with ResponseSent or one InboundFailure.
  Task<void> inbound(ConnectionInfo c, std::unique_ptr<io::ByteStream> s, std::string protocol) {
    using K = InboundFailure::Kind;
    auto self = this->shared_from_this();
    RequestId id = next_id_++;
    ++active_;
    auto& clock = swarm_->clock();
    // Reading and answering share this deadline: with 10 s, a request that took 3 s to read leaves
    // 7 s for the answer.
    TimePoint deadline = clock.now() + config_.request_timeout;
    auto failure = [&](K k, std::string e = {}) {
      events_.push(typename E::InboundFailure_{c.peer, c.id, id, InboundFailure{k, std::move(e)}});
    };
    // swarm_gone must be tested first; the short circuit keeps swarm_ from being used once the
    // swarm is destroyed.
    auto closed_or = [&](K k) {
      return swarm_gone() || swarm_->connection(c.id) == nullptr ? K::connection_closed : k;
    };
    auto read = codec_.read_request(protocol, *s);
    auto req = co_await with_timeout(clock, deadline - clock.now(), std::move(read));
    if (!req) {
      --active_;
      co_return failure(K::timeout);
    }
    if (auto& rq = *req; !rq) {
      --active_;
      co_return failure(closed_or(K::io), rq.error().message);
    }
    // The swarm may have been destroyed during the read, and its executor is needed next.
    if (swarm_gone()) {
      --active_;
      co_return failure(K::connection_closed);
    }
    // The sender travels with the event to whoever answers; the receiver stays here.
    auto [sender, receiver] = make_oneshot<Response>(swarm_->executor());
    events_.push(typename E::Request_{c.peer, c.id, id, std::move(**req),
                                      ResponseChannel<Response>{std::move(sender)}});
    auto answered = receiver.receive();
    auto answer = co_await with_timeout(clock, deadline - clock.now(), std::move(answered));
    if (!answer) {
      --active_;
      reset_stream(*s);
      co_return failure(K::timeout);
    }
    auto& resp = *answer;
    // Empty when the channel was dropped without an answer.
    if (!resp) {
      --active_;
      reset_stream(*s);  // the requester must see a failure, not an empty response
      co_return failure(K::response_omission);
    }
    auto w = co_await codec_.write_response(protocol, *s, std::move(*resp));
    if (w) w = co_await s->close_write();
    --active_;
    if (!w) co_return failure(closed_or(K::io), w.error().message);
    // Means the response was written and the write side closed, not that the remote has read it.
    events_.push(typename E::ResponseSent{c.peer, c.id, id});
  }

  C codec_;
  Config config_;
  EventQueue<Event> events_;
  // An entry exists only while requests wait for a connection to that peer.
  std::map<PeerId, std::vector<std::pair<RequestId, Request>>> pending_;
  // One counter for both directions, so a sent and a received request do not share an id.
  RequestId next_id_ = 1;
  // Raised once when an exchange starts; each way out must lower it once, or the place stays
  // taken.
  std::size_t active_ = 0;
};

}  // namespace qb::p2p::request_response
