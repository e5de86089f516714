/*
 * Sorts one peer's open connections into those to keep and those to close, and builds the texts
 * for labels and log lines. The label's prefix carries the rank, so connection_label and rank_of
 * must go on spelling "DIRECT:" alike.
 */
#include "desktop/src/swarm_task/dedup.h"

#include <algorithm>

#include "core/src/node/address_rules.h"

namespace qb::desktop {

std::string connection_label(std::string_view remote_address) {
  const bool direct = remote_address.find("/p2p-circuit/") == std::string_view::npos &&
                      (remote_address.starts_with("/ip4/") || remote_address.starts_with("/ip6/"));
  return std::string(direct ? "DIRECT:" : "RELAY:") + std::string(remote_address);
}

namespace {

// Anything without the direct prefix ranks 0, the same as a relayed connection.
int rank_of(const std::string& label) {
  constexpr std::string_view direct = "DIRECT:";
  if (!label.starts_with(direct)) return 0;
  return core::is_private_addr(std::string_view(label).substr(direct.size())) ? 2 : 1;
}

}  // namespace

DedupChoice choose_duplicates(const ConnectionMap& connections, std::size_t keep, TimePoint now) {
  // With 0 the split below would put each old enough connection into `close` and leave the peer
  // none of them.
  keep = std::max<std::size_t>(keep, 1);
  DedupChoice out;
  if (connections.size() <= keep) return out;
  struct Candidate {
    int rank;
    TimePoint established_at;
    std::string id_text;
    p2p::ConnectionId id;
  };
  std::vector<Candidate> candidates;
  for (const auto& [id, entry] : connections) {
    // A start time later than `now` gives age zero instead of a negative span, so that connection
    // counts as too young.
    const Duration age = now > entry.established_at ? now - entry.established_at : Duration::zero();
    if (age >= kDedupMinAge)
      candidates.push_back({rank_of(entry.label), entry.established_at, std::to_string(id), id});
  }
  // Connections that are too young appear in neither list. With `keep` 1 and ages of 60 s, 20 s
  // and 3 s there are two candidates: one is kept, one is closed, and the 3 s connection stays
  // open beside the kept one.
  if (candidates.size() <= keep) return out;
  // Highest rank first; among equals the newest, since an older one may be what a peer that
  // restarted left behind (a QUIC connection lingers until its idle time-out); then the
  // greater decimal text, so 9 stays before 10.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    if (a.established_at != b.established_at) return a.established_at > b.established_at;
    return a.id_text > b.id_text;
  });
  for (std::size_t i = 0; i < candidates.size(); ++i)
    (i < keep ? out.keep : out.close).push_back(candidates[i].id);
  return out;
}

std::string short_peer_text(std::string_view text) {
  // The short form is 8 + 3 + 6 = 17 characters, so shortening a text of 16 would lengthen it.
  if (text.size() <= 16) return std::string(text);
  return std::string(text.substr(0, 8)) + "..." + std::string(text.substr(text.size() - 6));
}

std::string short_peer_id(const p2p::PeerId& peer) { return short_peer_text(peer.to_base58()); }

}  // namespace qb::desktop
