// The heartbeat of the gossipsub behaviour: mesh upkeep, fanout expiry, gossip emission,
// cache windows, back-off and promise expiry, explicit-peer redials.
#include <algorithm>
#include <cmath>

#include "base/src/log.h"
#include "p2p/src/gossipsub/peer.h"

namespace qb::p2p::gossipsub {

// An RPC within the limit, even an empty one, comes back as a single part. Otherwise each
// subscription, message, GRAFT and PRUNE becomes an RPC of its own and id lists are cut by
// `chunks`, in the order subscriptions, messages, control.
std::vector<Bytes> split_rpc(const Rpc& rpc, std::size_t limit) {
  Bytes whole = encode_rpc(rpc);
  if (whole.size() <= limit) return {std::move(whole)};
  std::vector<Bytes> out;
  for (const auto& s : rpc.subscriptions) {
    Rpc r;
    r.subscriptions.push_back(s);
    out.push_back(encode_rpc(r));
  }
  for (const auto& m : rpc.publish) {
    Rpc r;
    r.publish.push_back(m);
    out.push_back(encode_rpc(r));
  }
  auto control = [&](auto fill) {
    Rpc r;
    fill(r.control);
    out.push_back(encode_rpc(r));
  };
  // Id lists are cut into runs that fit.
  auto chunks = [&](const std::vector<MessageId>& ids) {
    // Starting with one empty run means that an empty id list still yields one control entry.
    std::vector<std::vector<MessageId>> runs(1);
    std::size_t size = 0;
    for (const auto& id : ids) {
      // The size is computed for field 2 but also holds for IWANT and IDONTWANT, whose ids are
      // field 1: both tags take one byte.
      auto n = proto::bytes_field_size(2, id.size());
      // With limit 1000 and ids costing 100 bytes each, the ninth id still fits (800 + 100 + 64 =
      // 964) and the tenth opens a new run (1064). The check for a non-empty run gives an id that
      // is too large a run of its own instead of leaving an empty run before it.
      if (size + n + 64 > limit && !runs.back().empty()) {
        runs.emplace_back();
        size = 0;
      }
      runs.back().push_back(id);
      size += n;
    }
    return runs;
  };
  for (const auto& h : rpc.control.ihave)
    for (auto& run : chunks(h.ids))
      control([&](Control& c) { c.ihave.push_back(IHave{h.topic, std::move(run)}); });
  for (const auto& w : rpc.control.iwant)
    for (auto& run : chunks(w.ids)) control([&](Control& c) { c.iwant.push_back(IWant{std::move(run)}); });
  for (const auto& w : rpc.control.idontwant)
    for (auto& run : chunks(w.ids))
      control([&](Control& c) { c.idontwant.push_back(IWant{std::move(run)}); });
  for (const auto& g : rpc.control.graft) control([&](Control& c) { c.graft.push_back(g); });
  for (const auto& p : rpc.control.prune) control([&](Control& c) { c.prune.push_back(p); });
  return out;
}

// Shuffles the whole list and then cuts it to n, so n at or above the size returns all candidates
// in random order; maintain_mesh uses that as a plain shuffle. The generator state carries over
// between calls and must not be zero, because xorshift maps zero to zero.
std::vector<PeerId> Behaviour::pick(std::vector<PeerId> candidates, std::size_t n) {
  // Fisher-Yates with a xorshift generator: no need for more than spreading the choice.
  for (std::size_t i = candidates.size(); i > 1; --i) {
    rng_state_ ^= rng_state_ << 13;
    rng_state_ ^= rng_state_ >> 7;
    rng_state_ ^= rng_state_ << 17;
    std::swap(candidates[i - 1], candidates[rng_state_ % i]);
  }
  if (candidates.size() > n) candidates.resize(n);
  return candidates;
}

// Extends a back-off but never shortens it: with 50 s left, adding 10 s changes nothing.
void Behaviour::add_backoff(const std::string& topic, const PeerId& peer, Duration d) {
  auto until = swarm_->clock().now() + d;
  auto& e = backoff_[topic][peer];
  e = std::max(e, until);
}

// The slack lengthens the wait on our side: a 60 s back-off with 1 s of slack blocks a peer for 61
// s. An unknown topic or peer is not in back-off.
bool Behaviour::in_backoff(const std::string& topic, const PeerId& peer, Duration slack) const {
  auto t = backoff_.find(topic);
  if (t == backoff_.end()) return false;
  auto p = t->second.find(peer);
  return p != t->second.end() && swarm_->clock().now() < p->second + slack;
}

// PRUNE carries whole seconds, so a fraction is cut off: 1500 ms is sent as 1.
Prune Behaviour::make_prune(const std::string& topic, Duration backoff) const {
  return Prune{topic,
               static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(backoff).count())};
}

// Drops unusable members first, then fills or trims the mesh, then tops up the peers we dialed.
// The first step must stay first, since the later `peers_.at` calls throw for a peer that is no
// longer known. GRAFT and PRUNE are only collected in `out`; heartbeat sends them.
void Behaviour::maintain_mesh(const std::string& topic, std::set<PeerId>& mesh,
                              std::map<PeerId, Control>& out) {
  auto slack = config_.heartbeat_interval * static_cast<long>(config_.backoff_slack);
  for (auto it = mesh.begin(); it != mesh.end();) {
    auto p = peers_.find(*it);
    if (p == peers_.end() || !p->second->supported || !p->second->topics.contains(topic))
      it = mesh.erase(it);
    else
      ++it;
  }
  if (mesh.size() < config_.mesh_n_low) {
    std::vector<PeerId> cands;
    for (const auto& p : peers_of_topic(topic))
      if (!mesh.contains(p) && !explicit_peers_.contains(p) && !in_backoff(topic, p, slack))
        cands.push_back(p);
    // Fills up to the target, not just to the low mark: 4 members with low 5 and target 6 ask for
    // 2 more. The count is computed once before the loop, so the inserts do not alter it, and low
    // <= target keeps the subtraction from wrapping.
    for (auto& p : pick(std::move(cands), config_.mesh_n - mesh.size())) {
      mesh.insert(p);
      out[p].graft.push_back(Graft{topic});
    }
  } else if (mesh.size() > config_.mesh_n_high) {
    // The shuffle comes before the stable partition, which keeps the random order within each half
    // and so makes the choice of dialed peers random too.
    auto all = pick(std::vector<PeerId>(mesh.begin(), mesh.end()), mesh.size());
    // Keep at least mesh_outbound_min peers we dialed among those that stay.
    std::stable_partition(all.begin(), all.end(), [&](const PeerId& p) { return peers_.at(p)->outbound; });
    std::size_t outbound =
        std::count_if(all.begin(), all.end(), [&](const PeerId& p) { return peers_.at(p)->outbound; });
    // With 13 members, 4 of them dialed, and the default settings, 2 dialed peers are kept for
    // certain, 4 more are drawn from the other 11, and 7 are pruned.
    auto keep_out = std::min(outbound, config_.mesh_outbound_min);
    std::vector<PeerId> keep(all.begin(), all.begin() + static_cast<long>(keep_out));
    std::vector<PeerId> rest(all.begin() + static_cast<long>(keep_out), all.end());
    // The partition left the remaining dialed peers at the front of `rest`; without a second
    // shuffle they would be preferred over the others.
    rest = pick(std::move(rest), rest.size());
    for (auto& p : rest)
      if (keep.size() < config_.mesh_n) keep.push_back(p);
    std::set<PeerId> kept(keep.begin(), keep.end());
    for (const auto& p : mesh)
      if (!kept.contains(p)) {
        out[p].prune.push_back(make_prune(topic, config_.prune_backoff));
        // We hold ourselves to the back-off we announce, so a later heartbeat does not graft the
        // peer again too early.
        add_backoff(topic, p, config_.prune_backoff);
      }
    mesh = std::move(kept);
  }
  // Too few peers we dialed: graft some more of them, past the target if need be.
  std::size_t outbound =
      std::count_if(mesh.begin(), mesh.end(), [&](const PeerId& p) { return peers_.at(p)->outbound; });
  // A mesh still below the low mark is left alone here, as the fill above has already tried the
  // eligible peers. A mesh of 6 without dialed peers may grow to 8.
  if (mesh.size() >= config_.mesh_n_low && outbound < config_.mesh_outbound_min) {
    std::vector<PeerId> cands;
    for (const auto& p : peers_of_topic(topic))
      if (!mesh.contains(p) && peers_.at(p)->outbound && !explicit_peers_.contains(p) &&
          !in_backoff(topic, p, slack))
        cands.push_back(p);
    for (auto& p : pick(std::move(cands), config_.mesh_outbound_min - outbound)) {
      mesh.insert(p);
      out[p].graft.push_back(Graft{topic});
    }
  }
}

// Announces recent message ids to peers outside the given mesh or fanout set, explicit peers
// excepted. A topic without recent ids sends nothing.
void Behaviour::emit_gossip(std::map<PeerId, Control>& out) {
  auto gossip_topic = [&](const std::string& topic, const std::set<PeerId>& exclude) {
    auto ids = mcache_.gossip_ids(topic);
    if (ids.empty()) return;
    if (ids.size() > config_.max_ihave_length) ids.resize(config_.max_ihave_length);
    std::vector<PeerId> cands;
    for (const auto& p : peers_of_topic(topic))
      if (!exclude.contains(p) && !explicit_peers_.contains(p)) cands.push_back(p);
    // With the defaults, 40 candidates give ceil(0.25 * 40) = 10 peers, while 10 candidates give 3
    // and are raised to 6. The count is taken before `cands` is moved into pick.
    auto n = std::max(
        config_.gossip_lazy,
        static_cast<std::size_t>(std::ceil(config_.gossip_factor * static_cast<double>(cands.size()))));
    for (auto& p : pick(std::move(cands), n)) out[p].ihave.push_back(IHave{topic, ids});
  };
  for (const auto& [t, m] : mesh_) gossip_topic(t, m);
  for (const auto& [t, f] : fanout_) gossip_topic(t, f);
}

// One `out` map gathers the control messages of all topics, so send_control runs once per
// heartbeat. Meshes and fanout sets are brought up to date before emit_gossip, which uses them to
// decide whom to leave out.
void Behaviour::heartbeat() {
  ++heartbeats_;
  auto now = swarm_->clock().now();
  std::map<PeerId, Control> out;

  for (auto& [t, st] : peers_) {
    st->ihaves_this_heartbeat = 0;
    st->iwant_ids_this_heartbeat = 0;
  }
  for (auto& [topic, mesh] : mesh_) maintain_mesh(topic, mesh, out);

  for (auto it = fanout_.begin(); it != fanout_.end();) {
    auto last = fanout_last_publish_.find(it->first);
    // A fanout set without a recorded publish time counts as expired. Its time is erased first,
    // because the key used for that lives in the fanout entry erased next.
    if (last == fanout_last_publish_.end() || last->second + config_.fanout_ttl <= now) {
      fanout_last_publish_.erase(it->first);
      it = fanout_.erase(it);
      continue;
    }
    auto& f = it->second;
    std::erase_if(f, [&](const PeerId& p) {
      auto st = peers_.find(p);
      return st == peers_.end() || !st->second->topics.contains(it->first);
    });
    if (f.size() < config_.mesh_n) {
      std::vector<PeerId> cands;
      for (const auto& p : peers_of_topic(it->first))
        if (!f.contains(p) && !explicit_peers_.contains(p)) cands.push_back(p);
      for (auto& p : pick(std::move(cands), config_.mesh_n - f.size())) f.insert(p);
    }
    ++it;
  }

  emit_gossip(out);
  send_control(out);
  // The shift must follow emit_gossip; done earlier, it would age the windows before their ids
  // were announced.
  mcache_.shift();
  seen_.expire(now);
  published_.expire(now);

  auto slack = config_.heartbeat_interval * static_cast<long>(config_.backoff_slack);
  for (auto t = backoff_.begin(); t != backoff_.end();) {
    // An entry is kept until its slack has run out too, which is just when in_backoff, called with
    // the same slack, stops reporting it.
    std::erase_if(t->second, [&](const auto& e) { return e.second + slack <= now; });
    t = t->second.empty() ? backoff_.erase(t) : std::next(t);
  }
  std::size_t broken = 0;
  for (auto p = promises_.begin(); p != promises_.end();) {
    broken += std::erase_if(p->second, [&](const auto& e) { return e.second <= now; });
    p = p->second.empty() ? promises_.erase(p) : std::next(p);
  }
  if (broken > 0) log::debug(kLog, "{} IWANT requests went unanswered", broken);

  // The test for zero turns the check off and also guards the modulo. The defaults, 300 ticks of 1
  // s, give one check every five minutes.
  if (config_.check_explicit_peers_ticks > 0 && heartbeats_ % config_.check_explicit_peers_ticks == 0)
    for (const auto& p : explicit_peers_)
      if (!swarm_->is_connected(p)) {
        DialOpts o;
        o.peer = p;
        // A dial that fails at once is ignored; the next check tries again if the peer is still
        // not connected.
        o.extend_addresses_through_behaviour = true;
        (void)swarm_->dial(o);
      }
}

}  // namespace qb::p2p::gossipsub
