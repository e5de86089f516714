/*
 * Runs the probe schedule and the dial-back service as coroutines on the swarm's strand. On the
 * client side probe_loop sleeps, probe_once picks a server and addresses, ask makes the exchange,
 * and the judged result goes to the tracker. On the server side serve reads a request and answer
 * checks it and dials, then waits in dial_back until a swarm callback fills the matching entry of
 * dial_backs_. attach() must come first, since it supplies the swarm and the clock. The coroutines
 * recheck alive() after waits because stop() or the end of the swarm can come in between.
 */
#include "p2p/src/autonat/behaviour.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "base/src/log.h"
#include "p2p/src/core/framing.h"

namespace qb::p2p::autonat {

using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr const char* kLog = "libp2p_autonat";
// More addresses than any server tries; keeps a request well inside the message limit.
constexpr std::size_t kMaxOfferedAddresses = 32;
// Limits how long serve waits for the client to close after the answer has been sent.
constexpr Duration kDrainTimeout = 10s;

// Joins the status name and the peer's text as "name: text"; an absent or empty text leaves the
// name alone.
std::string failure(ResponseStatus s, const std::optional<std::string>& text) {
  std::string out = status_name(s);
  if (text && !text->empty()) out += ": " + *text;
  return out;
}

// Builds answers that carry no address, which is each one except the OK that answer() assembles
// itself.
DialResponse response(ResponseStatus s, std::string text) { return DialResponse{s, std::move(text), {}}; }
}  // namespace

// State shared between the coroutine waiting in dial_back and the swarm callbacks that end the
// dial. A callback sets result and then notifies done. abandoned means the waiter has given up, so
// the callback has to remove the map entry in its place.
struct Behaviour::DialBack {
  explicit DialBack(asio::any_io_executor ex) : done(ex) {}
  std::optional<std::expected<Multiaddr, std::string>> result;
  bool refused = false;  // stopped by a limit of ours, not by the client's reachability
  bool abandoned = false;
  Notify done;
};

// The helpers are built from config_, not from the parameter, which has been moved from by then.
// This relies on config_ being declared before them.
Behaviour::Behaviour(asio::any_io_executor strand, Config config)
    : config_(std::move(config)),
      strand_(strand),
      events_(strand),
      stop_(strand),
      tracker_(config_),
      picker_(config_),
      limiter_(config_) {}

Behaviour::~Behaviour() = default;

void Behaviour::attach(Swarm& swarm) {
  p2p::Behaviour::attach(swarm);
  swarm_alive_ = swarm.weak_from_this();
  // Set before the loop is spawned, because probe_loop ends at once when no probe is due.
  next_probe_ = swarm.clock().now() + config_.boot_delay;
  asio::co_spawn(strand_, probe_loop(), asio::detached);
}

void Behaviour::stop() {
  // The flag is set before the notifications, so each woken waiter finds it when it rechecks its
  // condition.
  stopped_ = true;
  next_probe_.reset();
  stop_.notify_all();
  // Waiters in dial_back sleep on their own done and not on stop_, so they are woken one by one.
  for (auto& [id, d] : dial_backs_) d->done.notify_all();
}

// Completes immediately if stop() has already run, so a notification sent before the wait began is
// not missed. Used as the second branch of a race, where index 1 then means stopped.
Task<void> Behaviour::until_stopped() {
  while (!stopped_) co_await stop_.wait();
}

// ---- client ----

Task<void> Behaviour::probe_loop() {
  // The coroutine is detached, so this reference is what keeps the object alive while it sleeps.
  auto self = shared_from_this();
  while (alive() && next_probe_) {
    auto r = co_await (swarm_->clock().sleep_until(*next_probe_) || until_stopped());
    if (r.index() == 1 || !alive()) break;
    next_probe_.reset();
    co_await (probe_once() || until_stopped());
    if (!alive()) break;
    // The interval counts from the end of the probe. With an interval of 60 s, a probe that took
    // 10 s is followed by one starting 70 s after its own start. It is read after the result was
    // recorded, so it can reflect the new status.
    next_probe_ = swarm_->clock().now() + tracker_.next_interval();
  }
  next_probe_.reset();
}

// Offers the picker at most one connection for each peer, the first that is not relayed, and
// remembers its id in via so that the request goes out on the same connection whose address was
// judged.
std::optional<std::pair<PeerId, ConnectionId>> Behaviour::pick_server() {
  std::vector<std::pair<PeerId, Multiaddr>> candidates;
  std::map<PeerId, ConnectionId> via;
  for (const auto& peer : swarm_->connected_peers()) {
    for (auto id : swarm_->connections_of(peer)) {
      const auto* c = swarm_->connection(id);
      // A lookup can yield null, which is skipped like a relayed connection.
      if (!c || c->endpoint.remote_address().contains(Protocol::p2p_circuit)) continue;
      candidates.emplace_back(peer, c->endpoint.remote_address());
      via.emplace(peer, id);
      break;
    }
  }
  auto peer = picker_.pick(candidates, swarm_->clock().now());
  if (!peer) return std::nullopt;
  return std::pair{*peer, via.at(*peer)};
}

// The order decides what survives the limit of 32: external addresses, then candidates, then
// listen addresses. With 30 distinct external addresses and 5 new candidates, two candidates fit
// and no listen address does. Peer ids are stripped before comparing, so the same address with and
// without one counts once.
std::vector<Multiaddr> Behaviour::probe_addresses() const {
  std::vector<Multiaddr> out;
  auto add = [&](const Multiaddr& a) {
    auto bare = a.without_trailing_peer();
    if (bare.contains(Protocol::p2p_circuit) || out.size() >= kMaxOfferedAddresses) return;
    if (std::find(out.begin(), out.end(), bare) == out.end()) out.push_back(std::move(bare));
  };
  for (const auto& a : swarm_->external_addresses()) add(a);
  for (const auto& a : candidates_) add(a);
  for (const auto& a : swarm_->listen_addresses()) add(a);
  return out;
}

Task<void> Behaviour::probe_once() {
  auto picked = pick_server();
  if (!picked) {
    log::debug(kLog, "no server to probe");
    co_return;
  }
  auto [server, connection] = *picked;
  auto addrs = probe_addresses();
  if (addrs.empty()) {
    // Reported as an event but not recorded, since nothing was learned about reachability.
    events_.push(event::OutboundProbe{server, std::unexpected(std::string("no addresses to probe"))});
    co_return;
  }
  auto asking = ask(connection, std::move(addrs));
  // Two layers come back: an empty outer value means the time ran out, an inner error means the
  // exchange failed.
  auto answer = co_await with_timeout(swarm_->clock(), config_.timeout, std::move(asking));
  if (!alive()) co_return;
  std::expected<Multiaddr, std::string> result = std::unexpected(std::string("probe timed out"));
  // Stays empty unless the answer is evidence about this node's reachability; only then does the
  // tracker see it.
  std::optional<ProbeResult> judged;
  if (answer && !*answer) {
    result = std::unexpected(answer->error());
  } else if (answer) {
    const DialResponse& r = **answer;
    if (r.status == ResponseStatus::ok && r.addr) {
      result = *r.addr;
      judged = ProbeResult{true, r.addr};
    } else if (r.status == ResponseStatus::ok) {
      result = std::unexpected(std::string("OK without the dialed address"));
    } else {
      result = std::unexpected(failure(r.status, r.status_text));
      // Only a failed dial says something about us; a refusal or an error does not.
      if (r.status == ResponseStatus::dial_error) judged = ProbeResult{false, std::nullopt};
    }
  }
  log::debug(kLog, "probe of {}: {}", server.to_base58(), result ? result->to_string() : result.error());
  events_.push(event::OutboundProbe{server, std::move(result)});
  if (!judged) co_return;
  // record yields the previous status when there is a change to report. That event follows the
  // OutboundProbe that caused it.
  if (auto old = tracker_.record(*judged)) events_.push(event::StatusChanged{*old, tracker_.status()});
}

// Makes one exchange on a new stream of the given connection: request, half-close, response.
// Failures come back as text; the time limit is the caller's.
Task<std::expected<DialResponse, std::string>> Behaviour::ask(ConnectionId id, std::vector<Multiaddr> addrs) {
  auto self = shared_from_this();
  std::vector<std::string> protos{config_.protocol};
  auto opened = co_await swarm_->open_stream(id, protos);
  if (!opened) co_return std::unexpected(opened.error().message);
  if (!alive()) co_return std::unexpected(std::string("stopped"));
  auto& s = *opened->stream;
  Bytes request = encode(Message{DialRequest{swarm_->local_peer_id().to_bytes(), std::move(addrs)}});
  auto w = co_await write_length_prefixed(s, request);
  if (w) w = co_await s.close_write();
  if (!w) co_return std::unexpected(w.error().message);
  auto reply = co_await read_length_prefixed(s, kMaxMessageSize);
  if (!reply) co_return std::unexpected(reply.error().message);
  auto m = decode(*reply);
  if (!m) co_return std::unexpected("malformed response: " + m.error().text());
  auto* r = std::get_if<DialResponse>(&*m);
  // Requests and responses share one message type, so a well-formed reply can still be of the
  // wrong kind.
  if (!r) co_return std::unexpected(std::string("a dial request instead of a response"));
  co_return std::move(*r);
}

void Behaviour::on_new_external_addr_candidate(const Multiaddr& addr) {
  auto bare = addr.without_trailing_peer();
  // Removing an equal entry first turns a repeated report into a move to the front. With a maximum
  // of 2 and the list B, A, a report of A gives A, B, and then C gives C, A.
  std::erase(candidates_, bare);
  candidates_.push_front(std::move(bare));
  while (candidates_.size() > config_.max_candidates) candidates_.pop_back();
}

// ---- server ----

void Behaviour::on_inbound_stream(const ConnectionInfo& c, std::unique_ptr<io::ByteStream> s,
                                  const std::string&) {
  if (stopped_ || serving_ >= config_.max_inbound_streams) {
    log::debug(kLog, "dropping a request of {}: too many in progress", c.peer.to_base58());
    return;  // dropping the stream resets it
  }
  asio::co_spawn(strand_, serve(c, std::move(s)), asio::detached);
}

Task<void> Behaviour::serve(ConnectionInfo c, std::unique_ptr<io::ByteStream> s) {
  auto self = shared_from_this();
  ++serving_;
  // Gives the slot back on every way out, exceptions included. It is declared after self and so
  // destroyed before it, which keeps the reference to serving_ valid.
  struct Leave {
    std::size_t& n;
    ~Leave() { --n; }
  } leave{serving_};
  auto reading = read_length_prefixed(*s, kMaxMessageSize);
  auto request = co_await with_timeout(swarm_->clock(), config_.timeout, std::move(reading));
  if (!alive()) co_return;
  if (!request || !*request) {
    std::string why = request ? "unreadable request: " + (*request).error().message : "no request in time";
    log::debug(kLog, "request of {}: {}", c.peer.to_base58(), why);
    events_.push(event::InboundProbe{c.peer, std::unexpected(std::move(why))});
    co_return;
  }
  // answer takes c and the request by reference; both live in this frame until the race is over.
  auto done = co_await (answer(c, **request) || until_stopped());
  if (done.index() == 1 || !alive()) co_return;
  DialResponse reply = std::move(std::get<0>(done));
  Bytes wire = encode(Message{reply});
  auto w = co_await write_length_prefixed(*s, wire);
  if (w) w = co_await s->close_write();
  // Starts as a failure, becomes the address on OK, and is a failure again if the answer could not
  // be written.
  std::expected<Multiaddr, std::string> outcome = std::unexpected(failure(reply.status, reply.status_text));
  if (reply.status == ResponseStatus::ok && reply.addr) outcome = *reply.addr;
  if (!w) outcome = std::unexpected("answer not sent: " + w.error().message);
  // Pushed before the drain, so a client slow to close does not delay the event.
  events_.push(event::InboundProbe{c.peer, std::move(outcome)});
  if (!w) co_return;
  // Dropping the stream before the client's end resets it, and the client may then lose
  // the answer it has not read yet.
  auto drained = io::read_to_end(*s, kMaxMessageSize);
  // The drained bytes are ignored. The request keeps its slot in serving_ meanwhile, for up to 10
  // s.
  co_await (with_timeout(swarm_->clock(), kDrainTimeout, std::move(drained)) || until_stopped());
}

// Checks run from the message itself to the limits, so a malformed request or one without a usable
// address returns before the limiter is asked.
Task<DialResponse> Behaviour::answer(const ConnectionInfo& c, const Bytes& request) {
  auto m = decode(request);
  if (!m) co_return response(ResponseStatus::bad_request, "malformed request: " + m.error().text());
  auto* dial = std::get_if<DialRequest>(&*m);
  if (!dial) co_return response(ResponseStatus::bad_request, "a response instead of a dial request");
  // An empty peer id is accepted; a given one must match the peer of this connection.
  if (!dial->peer_id.empty() && dial->peer_id != c.peer.to_bytes())
    co_return response(ResponseStatus::bad_request, "peer id does not match the connection");
  auto addrs = dial_back_addresses(config_, c.endpoint.remote_address(), dial->addrs);
  if (!addrs) co_return response(ResponseStatus::dial_refused, addrs.error());
  if (!limiter_.admit(c.peer, swarm_->clock().now()))
    co_return response(ResponseStatus::dial_refused, "too many dial requests");
  // Abandoned dial-backs are still in the map and count here too.
  if (dial_backs_.size() >= config_.max_concurrent_dial_backs)
    co_return response(ResponseStatus::dial_refused, "too many dial-backs in progress");
  // Always a new connection from a new port: the one the request came on proves nothing.
  DialOpts opts{c.peer, std::move(*addrs), PeerCondition::always, false, PortUse::fresh};
  auto id = swarm_->dial(std::move(opts));
  if (!id) co_return response(ResponseStatus::dial_refused, id.error().text());
  auto d = std::make_shared<DialBack>(strand_);
  // No co_await lies between the dial and this line, so callbacks that run later on the strand
  // find the entry.
  dial_backs_[*id] = d;
  auto back = co_await dial_back(*id, d);
  if (back) co_return DialResponse{ResponseStatus::ok, std::string("OK"), std::move(*back)};
  // A limit of this node is reported as a refusal, so that the client does not take it as evidence
  // against its reachability.
  co_return response(d->refused ? ResponseStatus::dial_refused : ResponseStatus::dial_error, back.error());
}

Task<std::expected<Multiaddr, std::string>> Behaviour::dial_back(ConnectionId id,
                                                                 std::shared_ptr<DialBack> d) {
  // Parameters are used instead of captures, so the coroutine frame holds its own reference to the
  // state.
  auto wait = [](std::shared_ptr<DialBack> d, Behaviour* self) -> Task<void> {
    while (!d->result && !self->stopped_) co_await d->done.wait();
  };
  auto waiting = wait(d, this);
  bool finished = co_await with_timeout(swarm_->clock(), config_.dial_back_timeout, std::move(waiting));
  // Finishing is not enough, since stop() also ends the wait, without a result.
  if (finished && d->result) {
    dial_backs_.erase(id);
    co_return std::move(*d->result);
  }
  if (stopped_) co_return std::unexpected(std::string("stopped"));
  // The swarm's own timeouts end the dial later; its connection, if any, is then closed.
  d->abandoned = true;
  // The entry stays in dial_backs_, which lets a later callback recognise the connection and
  // remove it.
  co_return std::unexpected(std::string("dial-back timed out"));
}

void Behaviour::on_connection_established(const ConnectionInfo& c) {
  auto it = dial_backs_.find(c.id);
  // Connections that no dial-back started are ignored.
  if (it == dial_backs_.end()) return;
  auto d = it->second;
  bool abandoned = d->abandoned;
  // With no waiter left to erase the entry, it is done here; d keeps the state alive for the lines
  // below.
  if (abandoned) dial_backs_.erase(it);
  d->result = c.endpoint.address.without_trailing_peer();
  d->done.notify_all();
  // The connection has served its purpose; it is closed once the other behaviours have
  // seen it open.
  std::weak_ptr<Swarm> weak = swarm_alive_;
  // Holds only a weak reference, so a pending close does not prolong the swarm's life.
  asio::post(strand_, [weak, id = c.id] {
    if (auto swarm = weak.lock()) swarm->close_connection(id);
  });
}

void Behaviour::on_dial_failure(const std::optional<PeerId>&, ConnectionId id, const DialError& e) {
  auto it = dial_backs_.find(id);
  if (it == dial_backs_.end()) return;
  auto d = it->second;
  if (d->abandoned) dial_backs_.erase(it);
  // Set before the notification because answer reads it once the waiter returns. Denied and
  // aborted dials count as refusals; other errors become a dial error.
  d->refused = e.kind == DialError::Kind::denied || e.kind == DialError::Kind::aborted;
  d->result = std::unexpected(e.text());
  d->done.notify_all();
}

}  // namespace qb::p2p::autonat
