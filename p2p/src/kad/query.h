// The state of one iterative query: the candidates closest to the target with what we know
// of each, the requests in flight, and what the query gathered. Owned by the Kademlia
// behaviour, on the swarm's strand.
#pragma once

#include "p2p/src/kad/behaviour.h"

namespace qb::p2p::kad {

// The log target of the Kademlia behaviour and its queries.
inline constexpr const char* kLog = "libp2p_kad";

enum class Behaviour::QueryKind {
  bootstrap,
  closest_peers,
  get_record,
  put_record,
  republish_record,
  get_providers,
  start_providing,
  republish_provider,
};

struct Behaviour::Query {
  Query(asio::any_io_executor ex) : changed(ex) {}
  struct Candidate {
    PeerId peer;
    std::vector<Multiaddr> addrs;
    enum class State { fresh, waiting, succeeded, failed } state = State::fresh;
    bool had_record = false;
  };
  QueryId id = 0;
  QueryKind kind = QueryKind::closest_peers;
  Bytes key;
  KeyHash target{};
  std::map<Distance, Candidate> candidates;  // closest first
  std::size_t in_flight = 0;
  TimePoint deadline{};
  std::size_t step = 0;
  bool finished = false;
  bool enough = false;  // stop asking: the query has what it came for
  // Records to store (put) and what came back (get).
  std::optional<Record> record;
  std::size_t quorum = 1;
  std::size_t found_records = 0;
  std::set<PeerId> providers;
  std::vector<PeerId> stored_at;
  // A republication or replication: it holds one of the few places for those.
  bool background = false;
  // Bootstrap: the id looked up now, and the refresh targets still to come (planned once
  // the lookup of our own id is over).
  std::optional<PeerId> bootstrap_peer;
  bool refresh_planned = false;
  std::deque<PeerId> refresh;
  Notify changed;

  // The closest candidates that did not fail, up to `n`.
  std::vector<const Candidate*> best(std::size_t n) const {
    std::vector<const Candidate*> out;
    for (const auto& [d, c] : candidates) {
      if (out.size() >= n) break;
      if (c.state != Candidate::State::failed) out.push_back(&c);
    }
    return out;
  }
  std::vector<PeerId> succeeded(std::size_t n) const {
    std::vector<PeerId> out;
    for (const auto* c : best(n))
      if (c->state == Candidate::State::succeeded) out.push_back(c->peer);
    return out;
  }
};

}  // namespace qb::p2p::kad
