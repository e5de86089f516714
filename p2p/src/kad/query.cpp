/*
 * Runs Kademlia queries as coroutines on a strand, together with the periodic work that starts
 * them. new_query registers a Query with its first candidates, and run spawns run_query, which
 * drives lookup, then bucket refreshes or the storing phase, and then finish. Requests run in
 * query_peer and store_at, which update the shared Query, lower in_flight and notify changed to
 * wake the coroutine that waits. Progress leaves through report as numbered events. Republishing
 * waits in a queue, and finish starts the next job when a background query ends.
 */
#include "p2p/src/kad/query.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/src/log.h"

namespace qb::p2p::kad {

using namespace boost::asio::experimental::awaitable_operators;

// Starting queries.

QueryId Behaviour::start_query(QueryKind kind, Bytes key, std::optional<Record> record, std::size_t quorum) {
  auto q = new_query(kind, std::move(key), std::move(record), quorum);
  run(q);
  // The query may already have finished and left queries_ by now; the shared_ptr held here keeps
  // the id readable.
  return q->id;
}

// Registers the query without starting it, so that a caller can still set fields or report events
// before run.
std::shared_ptr<Behaviour::Query> Behaviour::new_query(QueryKind kind, Bytes key,
                                                       std::optional<Record> record, std::size_t quorum) {
  auto q = std::make_shared<Query>(strand_);
  q->id = next_query_++;
  q->kind = kind;
  // The hash must be taken before the next line moves the key away.
  q->target = key_hash(key);
  q->key = std::move(key);
  q->record = std::move(record);
  // A quorum of 0 counts as 1, so a put that no peer stored ends as a failure and not as a
  // success.
  q->quorum = std::max<std::size_t>(1, quorum);
  q->deadline = swarm_->clock().now() + config_.query_timeout;
  // Candidates are keyed by their distance to the target, so walking the map visits the closest
  // first. lookup depends on that order.
  for (auto& e : table_.closest(q->target, config_.k))
    q->candidates.emplace(distance(q->target, key_hash(e.peer)), Query::Candidate{e.peer, e.addresses});
  queries_[q->id] = q;
  return q;
}

// A query with nobody to ask finishes before this returns.
void Behaviour::run(std::shared_ptr<Query> q) {
  asio::co_spawn(strand_, run_query(std::move(q)), asio::detached);
}

std::expected<QueryId, NoKnownPeers> Behaviour::bootstrap() {
  if (table_.empty()) return std::unexpected(NoKnownPeers{});
  // The first lookup is for the node's own id; run_query then goes on to the bucket refreshes
  // planned by next_refresh.
  auto q = new_query(QueryKind::bootstrap, local_.to_bytes());
  q->bootstrap_peer = local_;
  run(q);
  return q->id;
}

QueryId Behaviour::get_closest_peers(Bytes key) {
  return start_query(QueryKind::closest_peers, std::move(key));
}

QueryId Behaviour::get_record(Bytes key) {
  TimePoint now = swarm_->clock().now();
  // A local hit sends nothing to the network and never enters queries_. It takes an id of its own
  // and emits the same sequence as a remote query: the record, without a peer, as step 1, then the
  // closing event as step 2.
  if (auto local = store_.get(key, now)) {
    QueryId id = next_query_++;
    emit(event::OutboundQueryProgressed{
        id,
        query_result::GetRecord{GetRecordOk{GetRecordOk::FoundRecord{PeerRecord{std::nullopt, *local}}}},
        {1, false}});
    emit(event::OutboundQueryProgressed{
        id, query_result::GetRecord{GetRecordOk{GetRecordOk::FinishedWithNoAdditionalRecord{}}}, {2, true}});
    return id;
  }
  return start_query(QueryKind::get_record, std::move(key));
}

std::expected<QueryId, StoreError> Behaviour::put_record(Record record, std::size_t quorum) {
  TimePoint now = swarm_->clock().now();
  record.publisher = local_;
  // The TTL fills in a missing expiry and leaves one set by the caller alone. The local store
  // comes first, and if it refuses the record no query starts.
  if (!record.expires && config_.record_ttl) record.expires = now + *config_.record_ttl;
  if (auto s = store_.put(record, now); !s) return std::unexpected(s.error());
  Bytes key = record.key;
  return start_query(QueryKind::put_record, std::move(key), std::move(record), quorum);
}

std::expected<QueryId, StoreError> Behaviour::start_providing(Bytes key) {
  TimePoint now = swarm_->clock().now();
  ProviderRecord rec{key, local_, std::nullopt, local_addresses()};
  if (config_.provider_record_ttl) rec.expires = now + *config_.provider_record_ttl;
  if (auto s = store_.add_provider(std::move(rec), now); !s) return std::unexpected(s.error());
  return start_query(QueryKind::start_providing, std::move(key));
}

// Tells no other peer. A republish job already in the queue is dropped by start_background, which
// looks for the local entry again when the job's turn comes.
void Behaviour::stop_providing(ByteSpan key) { store_.remove_provider(key, local_); }

QueryId Behaviour::get_providers(Bytes key) {
  TimePoint now = swarm_->clock().now();
  auto local = store_.providers(key, now);
  auto q = new_query(QueryKind::get_providers, key);
  // Reported before the query runs, since one with nobody to ask ends at once.
  if (!local.empty()) {
    // Local providers are also entered in q->providers, so query_peer does not report them a
    // second time when a remote peer names them.
    std::vector<PeerId> batch;
    for (const auto& p : local)
      if (q->providers.insert(p.provider).second) batch.push_back(p.provider);
    report(*q, query_result::GetProviders{GetProvidersOk{GetProvidersOk::FoundProviders{key, batch}}}, false);
  }
  run(q);
  return q->id;
}

// Running queries.

void Behaviour::report(Query& q, QueryResult r, bool last) {
  // The step is raised before it is sent, so the count grows by one with each event of the query.
  emit(event::OutboundQueryProgressed{q.id, std::move(r), {++q.step, last}});
}

// The lookup: ask the closest peers not yet asked, `parallelism` at a time, until the k
// closest that answered have all been asked or there is nobody left to ask.
Task<bool> Behaviour::lookup(std::shared_ptr<Query> q) {
  // The shared_ptr lives in the coroutine frame and keeps this object alive across the waits.
  auto self = shared_from_this();
  auto& clock = swarm_->clock();
  using State = Query::Candidate::State;
  // The result is true just for a reached deadline. False covers a satisfied query, an exhausted
  // one and one that was stopped; the caller tells the last apart by finished.
  while (!q->finished) {
    if (clock.now() >= q->deadline) co_return true;
    // Once enough is set no new peer is asked, but requests in flight are still awaited, so
    // records they bring are reported too.
    if (q->enough && q->in_flight == 0) break;
    bool pending = false;
    if (!q->enough) {
      // Counts candidates that have not failed, from the closest outwards. With k = 20 and the
      // third peer failed, the 21st candidate moves into the window and gets asked.
      std::size_t live = 0;
      for (auto& [d, c] : q->candidates) {
        if (c.state == State::failed) continue;
        // Only the k closest live candidates matter.
        if (live++ >= config_.k) break;
        if (c.state == State::fresh) {
          pending = true;
          // The state and the counter change before the spawn, so a later pass cannot ask the same
          // peer twice. With parallelism 3, a fourth fresh candidate stays fresh but has set
          // pending, which keeps the lookup going until a slot is free.
          if (q->in_flight < config_.parallelism) {
            c.state = State::waiting;
            ++q->in_flight;
            asio::co_spawn(strand_, query_peer(q, d), asio::detached);
          }
        }
        if (c.state == State::waiting) pending = true;
      }
    }
    // in_flight is tested as well as pending, because a waiting candidate can be pushed out of the
    // window by closer ones while its answer is still due.
    if (!pending && q->in_flight == 0) break;
    // A wake-up does not say what changed, so the loop judges the deadline and the candidates
    // afresh.
    co_await (q->changed.wait() || clock.sleep_until(q->deadline));
  }
  co_return false;
}

// Moves a bootstrap query on to its next refresh, or returns false when none is left. The plan is
// made once, on the first call, from the table as it stands after the lookup of the node's own id.
bool Behaviour::next_refresh(Query& q) {
  if (!q.refresh_planned) {
    q.refresh_planned = true;
    for (auto index : table_.occupied_buckets()) {
      // The break ends the scan at the first bucket that is too deep, so the order of
      // occupied_buckets matters. With a depth of 8, index 247 passes (255 - 247 = 8) and 246 ends
      // the loop.
      if (255 - index > config_.refresh_bucket_depth) break;
      // Sixteen times the expected number of tries: a miss is rare and only skips a bucket.
      std::size_t tries = std::size_t{32} << (255 - index);
      if (auto p = random_peer_in_bucket(local_, index, tries)) q.refresh.push_back(*p);
    }
  }
  if (q.refresh.empty()) return false;
  // Describes the lookup that just ended, so it must come before bootstrap_peer and the queue
  // change. The number includes the refresh about to start: with two planned, the events say 2,
  // then 1, and finish reports 0.
  report(q, query_result::Bootstrap{BootstrapOk{q.bootstrap_peer.value_or(local_), q.refresh.size()}}, false);
  q.bootstrap_peer = q.refresh.front();
  q.refresh.pop_front();
  q.key = q.bootstrap_peer->to_bytes();
  q.target = key_hash(q.key);
  // The old distances belong to the old target, so the set is rebuilt. No request still needs it:
  // without a timeout or a stop, lookup returns only once in_flight is zero.
  q.candidates.clear();
  for (auto& e : table_.closest(q.target, config_.k))
    q.candidates.emplace(distance(q.target, key_hash(e.peer)), Query::Candidate{e.peer, e.addresses});
  q.enough = false;
  // Each refresh gets a full timeout of its own, so a bootstrap can last several times
  // query_timeout.
  q.deadline = swarm_->clock().now() + config_.query_timeout;
  return true;
}

Task<void> Behaviour::run_query(std::shared_ptr<Query> q) {
  auto self = shared_from_this();
  auto& clock = swarm_->clock();
  using State = Query::Candidate::State;
  bool timed_out = co_await lookup(q);
  // next_refresh changes the query, so it comes last in the condition and does not run after a
  // stop or a timeout.
  while (!q->finished && !timed_out && q->kind == QueryKind::bootstrap && next_refresh(*q))
    timed_out = co_await lookup(q);
  if (q->finished) co_return;  // stopped
  // The second phase of a put or a provide: store at the k closest that answered.
  bool stores = q->kind == QueryKind::put_record || q->kind == QueryKind::republish_record ||
                q->kind == QueryKind::start_providing || q->kind == QueryKind::republish_provider;
  if (stores && !timed_out) {
    bool provider = q->kind == QueryKind::start_providing || q->kind == QueryKind::republish_provider;
    // These requests go out together, up to k of them; parallelism limits the lookup but not this
    // phase.
    for (const auto* c : q->best(config_.k)) {
      if (c->state != State::succeeded) continue;
      ++q->in_flight;
      asio::co_spawn(strand_, store_at(q, c->peer, c->addrs, provider), asio::detached);
    }
    while (q->in_flight > 0 && !q->finished && clock.now() < q->deadline)
      co_await (q->changed.wait() || clock.sleep_until(q->deadline));
    if (q->finished) co_return;
    // Stores still open at the deadline mark the query as timed out, but finish weighs a put by
    // stored_at, so one slow peer does not fail a put that has reached its quorum.
    timed_out = q->in_flight > 0;
  }
  finish(*q, timed_out);
}

Task<void> Behaviour::query_peer(std::shared_ptr<Query> q, Distance d) {
  auto self = shared_from_this();
  using State = Query::Candidate::State;
  auto it = q->candidates.find(d);
  // Peer and addresses are copied because the candidate map can change while the request is out.
  PeerId peer = it->second.peer;
  std::vector<Multiaddr> addrs = it->second.addrs;
  Message req;
  req.key = q->key;
  switch (q->kind) {
    case QueryKind::get_record:
      req.type = MessageType::get_value;
      break;
    case QueryKind::get_providers:
      req.type = MessageType::get_providers;
      break;
    default:
      req.type = MessageType::find_node;
  }
  auto r = co_await rpc(peer, addrs, req, true);
  // Comes before the early returns, since lookup would otherwise go on counting this request and
  // wait until the deadline.
  --q->in_flight;
  q->changed.notify_all();
  if (q->finished) co_return;
  // Looked up again by distance, as the iterator from before the wait may no longer be valid.
  it = q->candidates.find(d);
  if (it == q->candidates.end()) co_return;
  // r without a value is a failed request, and an empty *r is a request that got no response.
  // Either way the peer counts as failed, which lets lookup reach one candidate further out.
  if (!r || !*r) {
    log::debug(kLog, "query {}: {} failed: {}", q->id, peer.to_base58(), r ? "no response" : r.error());
    it->second.state = State::failed;
    co_return;
  }
  it->second.state = State::succeeded;
  Message& m = **r;
  for (auto& p : m.closer_peers) {
    if (p.id == local_) continue;
    Distance pd = distance(q->target, key_hash(p.id));
    // The distance stands for the peer, so one that is already known keeps its state and is not
    // asked again, whoever names it.
    auto [ci, fresh] = q->candidates.try_emplace(pd, Query::Candidate{p.id, p.addrs});
    if (!fresh) continue;
    if (ci->second.addrs.empty()) ci->second.addrs = addresses_of_peer(p.id);
  }
  // Far candidates nobody asked are dropped so that a query's state stays bounded.
  while (q->candidates.size() > config_.k * 8) {
    auto last = std::prev(q->candidates.end());
    if (last->second.state == State::waiting) break;
    q->candidates.erase(last);
  }
  if (q->kind == QueryKind::get_record && m.record) {
    // A record for another key is ignored, though the peer still counts as having answered.
    if (m.record->key != q->key) {
      log::debug(kLog, "query {}: {} answered a record of another key", q->id, peer.to_base58());
    } else {
      it->second.had_record = true;
      ++q->found_records;
      Record rec{m.record->key, m.record->value, std::nullopt, std::nullopt};
      // With a quorum of 2, the second matching record stops lookup from asking further peers.
      if (q->found_records >= q->quorum) q->enough = true;
      // The first record found is kept; it is the one finish caches at other peers.
      if (!q->record) q->record = rec;
      report(*q,
             query_result::GetRecord{GetRecordOk{GetRecordOk::FoundRecord{PeerRecord{peer, std::move(rec)}}}},
             false);
    }
  }
  if (q->kind == QueryKind::get_providers) {
    std::vector<PeerId> batch;
    // insert tells whether the id is new, so a provider is reported once per query, and an answer
    // that brings nothing new causes no event.
    for (const auto& p : m.provider_peers)
      if (q->providers.insert(p.id).second) batch.push_back(p.id);
    if (!batch.empty())
      report(*q, query_result::GetProviders{GetProvidersOk{GetProvidersOk::FoundProviders{q->key, batch}}},
             false);
  }
}

Task<void> Behaviour::store_at(std::shared_ptr<Query> q, PeerId peer, std::vector<Multiaddr> addrs,
                               bool provider) {
  auto self = shared_from_this();
  Message req;
  req.key = q->key;
  if (provider) {
    req.type = MessageType::add_provider;
    req.provider_peers.push_back(WirePeer{local_, local_addresses(), ConnectionType::connected});
  } else {
    req.type = MessageType::put_value;
    req.record = WireRecord{q->record->key, q->record->value, {}};
  }
  auto r = co_await rpc(peer, addrs, req, !provider);
  --q->in_flight;
  q->changed.notify_all();
  if (!r) {
    log::debug(kLog, "query {}: storing at {} failed: {}", q->id, peer.to_base58(), r.error());
    co_return;
  }
  // A put counts only if the peer sends back a record with the same value. A provide counts as
  // soon as the request itself did not fail.
  if (!provider && (!*r || !(*r)->record || (*r)->record->value != req.record->value)) {
    log::debug(kLog, "query {}: {} did not echo the record", q->id, peer.to_base58());
    co_return;
  }
  q->stored_at.push_back(peer);
}

void Behaviour::finish(Query& q, bool timed_out) {
  // Set first, so that coroutines still waiting for a reply see it on waking and leave. The erase
  // does not destroy q, because run_query holds a shared_ptr to it.
  q.finished = true;
  queries_.erase(q.id);
  auto closest = q.succeeded(config_.k);
  using E = QueryErrorKind;
  switch (q.kind) {
    case QueryKind::bootstrap:
      if (timed_out)
        report(q,
               query_result::Bootstrap{
                   std::unexpected(BootstrapError{E::timeout, q.bootstrap_peer.value_or(local_)})},
               true);
      else
        report(q, query_result::Bootstrap{BootstrapOk{q.bootstrap_peer.value_or(local_), 0}}, true);
      break;
    case QueryKind::closest_peers:
      if (timed_out)
        report(
            q,
            query_result::GetClosestPeers{std::unexpected(GetClosestPeersError{E::timeout, q.key, closest})},
            true);
      else
        report(q, query_result::GetClosestPeers{GetClosestPeersOk{q.key, closest}}, true);
      break;
    case QueryKind::get_record: {
      // One record is enough for success, even if the deadline passed or the quorum was not
      // reached.
      if (q.found_records == 0) {
        report(q,
               query_result::GetRecord{
                   std::unexpected(GetRecordError{timed_out ? E::timeout : E::not_found, q.key, closest})},
               true);
        break;
      }
      std::vector<PeerId> candidates;
      for (const auto* c : q.best(config_.k))
        if (c->state == Query::Candidate::State::succeeded && !c->had_record) candidates.push_back(c->peer);
      report(q, query_result::GetRecord{GetRecordOk{GetRecordOk::FinishedWithNoAdditionalRecord{candidates}}},
             true);
      break;
    }
    case QueryKind::put_record:
    case QueryKind::republish_record: {
      std::expected<PutRecordOk, PutRecordError> r = PutRecordOk{q.key};
      // With a quorum of 3 and two peers in stored_at, this gives quorum_failed, or timeout if
      // stores were still open at the deadline.
      if (q.stored_at.size() < q.quorum)
        r = std::unexpected(PutRecordError{timed_out ? E::timeout : E::quorum_failed, q.key, q.stored_at});
      if (q.kind == QueryKind::put_record)
        report(q, query_result::PutRecord{std::move(r)}, true);
      else
        report(q, query_result::RepublishRecord{std::move(r)}, true);
      break;
    }
    case QueryKind::get_providers:
      if (timed_out)
        report(q, query_result::GetProviders{std::unexpected(GetProvidersError{E::timeout, q.key, closest})},
               true);
      else
        report(q,
               query_result::GetProviders{
                   GetProvidersOk{GetProvidersOk::FinishedWithNoAdditionalRecord{closest}}},
               true);
      break;
    case QueryKind::start_providing:
    case QueryKind::republish_provider: {
      std::expected<AddProviderOk, AddProviderError> r = AddProviderOk{q.key};
      // A provide has no quorum: it succeeds even when no peer took the entry, provided the
      // deadline was not hit.
      if (timed_out) r = std::unexpected(AddProviderError{E::timeout, q.key});
      if (q.kind == QueryKind::start_providing)
        report(q, query_result::StartProviding{std::move(r)}, true);
      else
        report(q, query_result::RepublishProvider{std::move(r)}, true);
      break;
    }
  }
  // A found record is cached at the closest peers that lacked it.
  if (q.kind == QueryKind::get_record && q.record && config_.caching_max_peers > 0) {
    std::size_t n = 0;
    for (const auto* c : q.best(config_.k)) {
      if (n >= config_.caching_max_peers) break;
      if (c->state != Query::Candidate::State::succeeded || c->had_record) continue;
      ++n;
      Message req{MessageType::put_value, q.key, WireRecord{q.key, q.record->value, {}}, {}, {}};
      auto self = shared_from_this();
      // Runs apart from the query, whose last event has already gone out, so a failure is merely
      // logged. The lambda holds copies because the query may be gone before the reply arrives.
      asio::co_spawn(
          strand_,
          [self, peer = c->peer, addrs = c->addrs, req]() -> Task<void> {
            auto r = co_await self->rpc(peer, addrs, req, true);
            if (!r) log::debug(kLog, "caching at {} failed: {}", peer.to_base58(), r.error());
          },
          asio::detached);
    }
  }
  // The slot is given back before start_background compares the count with its limit.
  if (q.background) {
    --background_running_;
    start_background();
  }
}

// Periodic work.

void Behaviour::schedule_bootstrap() {
  if (!config_.automatic_bootstrap_delay || bootstrap_scheduled_ || stopped_ || !swarm_) return;
  // Allows one pending delay at a time; calls made while it runs are merged into it.
  bootstrap_scheduled_ = true;
  auto self = shared_from_this();
  asio::co_spawn(
      strand_,
      [self]() -> Task<void> {
        auto r = co_await (self->swarm_->clock().sleep_for(*self->config_.automatic_bootstrap_delay) ||
                           self->stop_.wait());
        self->bootstrap_scheduled_ = false;
        // Index 0 means the delay ran out and stop_ did not fire. The other conditions are tested
        // again because they may have changed during the wait.
        if (r.index() == 0 && !self->stopped_ && !self->swarm_alive_.expired() && !self->bootstrap_running())
          self->bootstrap();
      },
      asio::detached);
}

bool Behaviour::bootstrap_running() const {
  return std::any_of(queries_.begin(), queries_.end(),
                     [](const auto& q) { return q.second->kind == QueryKind::bootstrap; });
}

void Behaviour::periodic_bootstrap() {
  housekeeping();
  if (!table_.empty() && !bootstrap_running()) bootstrap();
}

void Behaviour::queue_background(QueryKind kind, Bytes key) {
  // The set mirrors the queue, so a kind and key wait there at most once. The entry goes when the
  // job is taken, and the same key can then be queued again even while its query runs.
  if (!background_queued_.emplace(kind, key).second) return;  // already waiting
  background_.push_back(BackgroundJob{kind, std::move(key)});
}

// Each job takes the record or provider entry as the store holds it when its turn comes.
void Behaviour::start_background() {
  // A query with nobody to ask ends inside run() and calls back here; this loop goes on.
  if (starting_background_) return;
  starting_background_ = true;
  // A configured limit of 0 is treated as 1, or the queue would never move.
  std::size_t limit = std::max<std::size_t>(1, config_.max_background_queries);
  while (!stopped_ && background_running_ < limit && !background_.empty()) {
    auto job = std::move(background_.front());
    background_.pop_front();
    // Must precede new_query, which moves the key out of the job.
    background_queued_.erase({job.kind, job.key});
    TimePoint now = swarm_->clock().now();
    std::shared_ptr<Query> q;
    if (job.kind == QueryKind::republish_record) {
      auto r = store_.get(job.key, now);
      // The record expired or was removed while the job waited; the job is dropped without taking
      // a slot.
      if (!r) continue;
      q = new_query(job.kind, std::move(job.key), std::move(*r));
    } else {
      auto provided = store_.providers(job.key, now);
      if (std::none_of(provided.begin(), provided.end(), [&](const auto& p) { return p.provider == local_; }))
        continue;
      q = new_query(job.kind, std::move(job.key));
    }
    // Both are set before run, as the query may finish inside it, and finish then lowers the
    // count.
    q->background = true;
    ++background_running_;
    run(q);
  }
  starting_background_ = false;
}

void Behaviour::replicate_records() {
  TimePoint now = swarm_->clock().now();
  housekeeping();
  // Records published here are left to republish_records, which also renews their expiry;
  // replication leaves the expiry as it is.
  for (auto& r : store_.records(now))
    if (r.publisher != local_) queue_background(QueryKind::republish_record, std::move(r.key));
  start_background();
}

void Behaviour::republish_records() {
  TimePoint now = swarm_->clock().now();
  housekeeping();
  for (auto r : store_.records(now)) {
    if (r.publisher != local_) continue;
    // Renewed in the store before the job is queued, since start_background reads the record from
    // there.
    if (config_.record_ttl) r.expires = now + *config_.record_ttl;
    Bytes key = r.key;
    (void)store_.put(std::move(r), now);
    queue_background(QueryKind::republish_record, std::move(key));
  }
  start_background();
}

void Behaviour::republish_providers() {
  TimePoint now = swarm_->clock().now();
  housekeeping();
  for (auto p : store_.provided(now)) {
    if (config_.provider_record_ttl) p.expires = now + *config_.provider_record_ttl;
    // The node's addresses may have changed since the entry was made, so they are taken anew along
    // with the expiry.
    p.addresses = local_addresses();
    Bytes key = p.key;
    (void)store_.add_provider(std::move(p), now);
    queue_background(QueryKind::republish_provider, std::move(key));
  }
  start_background();
}

}  // namespace qb::p2p::kad
