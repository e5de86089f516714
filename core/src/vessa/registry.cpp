#include "core/src/vessa/registry.h"

#include "core/src/vessa/shard.h"

namespace qb::core::vessa {

std::string_view reachability_text(Reachability r) {
  switch (r) {
    case Reachability::Open:
      return "open";
    case Reachability::Relay:
      return "relay";
    case Reachability::Closed:
      return "closed";
    case Reachability::Unknown:
      break;
  }
  return "unknown";
}

bool VessaPeer::covers(std::string_view cid) const {
  if (shard_bits == 0) return true;
  if (shard_prefixes.empty()) return false;
  const std::size_t n = shard_bits / 4;
  if (cid.size() < n) return false;
  for (const auto& p : shard_prefixes)
    if (p.size() >= n && shard_prefix_matches(cid, p, shard_bits)) return true;
  return false;
}

}  // namespace qb::core::vessa
