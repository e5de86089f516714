// The source of a peer's standing in a group: the weight its likes and reports carry and
// the basis of its posting tier. An interface, so the moderation acts and the network task
// take whichever scorer the application composes (tests use fixed weights). Implementations
// must be safe to call from any thread, as the store is.
#pragma once

#include <string_view>

namespace qb::core {
class SqliteStore;
}

namespace qb::core::moderation {

class GroupScorer {
 public:
  virtual ~GroupScorer() = default;

  // The score of the peer (`peer_id_text`, the base58 form, and `peer_hex`, its bytes as
  // hexadecimal in either letter case) in the group, from what `store` holds; a value in
  // [0, 1]. Never fails: an implementation answers a failed read with a fixed fallback.
  virtual double compute_group_score(const SqliteStore& store, std::string_view group_id,
                                     std::string_view peer_id_text, std::string_view peer_hex) const = 0;
};

}  // namespace qb::core::moderation
