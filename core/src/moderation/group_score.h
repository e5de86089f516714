// A peer's standing in a group, computed fresh from what the local store holds: how long
// the node has known the peer there, its media record, the likes and reports its messages
// received and how its own reports turned out. The score weighs the peer's likes and
// reports and sets its posting tier. Pure functions over the store; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/src/clock.h"
#include "core/src/moderation/group_scorer.h"

namespace qb::core {
class SqliteStore;
}

namespace qb::core::moderation {

// The score on explicit inputs, in [0, 0.9]: age, media, likes, reports and validation
// terms summed in that order and clamped to [0, 1].
double group_score_formula(double days, std::int64_t media_sent, std::int64_t media_reported, double likes,
                           double reports, std::int64_t reports_validated, std::int64_t reports_unfounded);

// The score of the peer in the group from the store at Unix time `now`, with the slow
// recovery of a low score once reports stop; every failed read has a fixed fallback.
double compute_group_score(const SqliteStore& store, std::string_view group_id, std::string_view peer_id_text,
                           std::string_view peer_hex, std::int64_t now);

struct PostingTier {
  std::string_view rate_limit;  // "blocked", "limited" or "normal"
  bool can_post_media = false;
};
// Below 0.15 blocked, below 0.3 limited, else normal; each bound belongs to the higher tier.
PostingTier posting_tier(double score);

// The scorer the application composes: `compute_group_score` at the clock's current time.
class StoreGroupScorer final : public GroupScorer {
 public:
  explicit StoreGroupScorer(const Clock& clock) : clock_(&clock) {}
  double compute_group_score(const SqliteStore& store, std::string_view group_id,
                             std::string_view peer_id_text, std::string_view peer_hex) const override;

 private:
  const Clock* clock_;
};

}  // namespace qb::core::moderation
