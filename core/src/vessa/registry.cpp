/*
 * Maintains a bounded list of storage peers and picks from it the ones worth asking for a CID.
 * Entries come from Identify through upsert_identified and from announcements through
 * upsert_announcement; an announcement parked by hold_announcement waits in held_ until Identify
 * brings its peer. New entries go through append, which makes room in a full list and leaves the
 * search for duplicates to its callers. candidates_for_cid and total_capacity_gb are static and
 * work on entries passed in, so a caller can run them on a copy.
 */
#include "core/src/vessa/registry.h"

#include <algorithm>
#include <limits>

#include "core/src/vessa/shard.h"

namespace qb::core::vessa {

namespace {

// Gives the order of preference for candidates, which differs from the order of the enum: an
// untested peer (2) comes before one known to need a relay (1).
int reachability_rank(Reachability r) {
  switch (r) {
    case Reachability::Open:
      return 3;
    case Reachability::Unknown:
      return 2;
    case Reachability::Relay:
      return 1;
    case Reachability::Closed:
      break;
  }
  return 0;
}

// The first test keeps the unsigned subtraction from wrapping when the stamp lies in the future.
// Age 1800 is still alive, 1801 is expired.
bool registry_entry_expired(const VessaPeer& p, std::uint64_t now_unix) {
  return now_unix > p.last_seen && now_unix - p.last_seen > kRegistryEntryLifetimeSecs;
}

}  // namespace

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
  // A non-zero width without prefixes covers nothing, unlike width 0, which covers everything.
  if (shard_prefixes.empty()) return false;
  // Hex digits needed for the width: 8 bits take 2. A CID or prefix with fewer digits cannot
  // match.
  const std::size_t n = shard_bits / 4;
  if (cid.size() < n) return false;
  for (const auto& p : shard_prefixes)
    if (p.size() >= n && shard_prefix_matches(cid, p, shard_bits)) return true;
  return false;
}

bool counts_as_storage_peer(const VessaPeer& peer) { return !peer.desktop || peer.announced; }

// The minimum of 1 matters to append: with a limit of 0 it would look for an oldest entry in an
// empty list and erase the end iterator.
VessaRegistry::VessaRegistry(std::size_t max_peers) : max_peers_(std::max<std::size_t>(max_peers, 1)) {}

VessaRegistry::VessaRegistry(std::vector<VessaPeer> entries, std::size_t max_peers)
    : VessaRegistry(max_peers) {
  for (auto& e : entries) {
    // A repeated peer is replaced where it stands, so it keeps the position of its first
    // occurrence and evicts no one.
    if (auto* existing = find_mut(e.peer_id)) {
      *existing = std::move(e);
    } else {
      append(std::move(e));
    }
  }
}

// A linear scan. The pointer stays good only until peers_ next gains or loses an entry.
const VessaPeer* VessaRegistry::find(const p2p::PeerId& peer) const {
  auto it = std::find_if(peers_.begin(), peers_.end(), [&](const VessaPeer& p) { return p.peer_id == peer; });
  return it == peers_.end() ? nullptr : &*it;
}

VessaPeer* VessaRegistry::find_mut(const p2p::PeerId& peer) { return const_cast<VessaPeer*>(find(peer)); }

std::vector<VessaPeer> VessaRegistry::storage_peers() const {
  std::vector<VessaPeer> out;
  std::copy_if(peers_.begin(), peers_.end(), std::back_inserter(out), counts_as_storage_peer);
  return out;
}

// Does not look for an existing entry: callers must have searched first, or the peer would be
// listed twice.
std::optional<p2p::PeerId> VessaRegistry::append(VessaPeer peer) {
  std::optional<p2p::PeerId> evicted;
  // The newcomer's own stamp is not compared. With stamps 30, 10, 10 in a full list, the first 10
  // goes even if the new entry is older still.
  if (peers_.size() >= max_peers_) {
    // min_element keeps the first of equal stamps: the earliest inserted of the oldest.
    auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const VessaPeer& a, const VessaPeer& b) {
      return a.last_seen < b.last_seen;
    });
    // Copied out before the erase, which destroys the entry. Erasing shifts the rest and so
    // preserves insertion order.
    evicted = oldest->peer_id;
    peers_.erase(oldest);
  }
  peers_.push_back(std::move(peer));
  return evicted;
}

std::optional<p2p::PeerId> VessaRegistry::upsert_announcement(VessaPeer peer) {
  peer.announced = true;
  if (auto* existing = find_mut(peer.peer_id)) {
    // The stored values are carried into the new record first, because the assignment below
    // replaces the whole entry. last_seen is taken from the announcement as it is.
    if (peer.reachability == Reachability::Unknown) peer.reachability = existing->reachability;
    peer.desktop = existing->desktop;
    peer.identify_addrs = std::move(existing->identify_addrs);
    *existing = std::move(peer);
    return std::nullopt;
  }
  // Desktop mark and Identify addresses come from Identify alone, so whatever the caller filled in
  // is discarded.
  peer.desktop = false;
  peer.identify_addrs.clear();
  return append(std::move(peer));
}

std::optional<p2p::PeerId> VessaRegistry::upsert_identified(const p2p::PeerId& peer, bool desktop,
                                                            std::span<const std::string> listen_addrs,
                                                            std::uint64_t now_unix) {
  const std::string suffix = "/p2p/" + peer.to_base58();
  std::vector<std::string> addrs;
  addrs.reserve(listen_addrs.size());
  for (const auto& a : listen_addrs) addrs.push_back(a + suffix);

  std::optional<p2p::PeerId> evicted;
  if (auto* existing = find_mut(peer)) {
    // Copied here and moved on the next line; the order matters. The lists start equal, but a
    // later announcement can replace multiaddrs while identify_addrs stays.
    existing->multiaddrs = addrs;
    existing->identify_addrs = std::move(addrs);
    existing->last_seen = now_unix;
    // `announced` is left alone, so a desktop peer that has announced itself keeps counting as a
    // storage peer.
    existing->desktop = desktop;
  } else {
    VessaPeer fresh;
    fresh.peer_id = peer;
    fresh.multiaddrs = addrs;
    fresh.identify_addrs = std::move(addrs);
    fresh.last_seen = now_unix;
    fresh.desktop = desktop;
    evicted = append(std::move(fresh));
  }
  auto held = std::find_if(held_.begin(), held_.end(), [&](const VessaPeer& p) { return p.peer_id == peer; });
  if (held != held_.end()) {
    // Moved out before the erase invalidates the iterator. The held copy is used up either way,
    // applied or expired.
    VessaPeer announcement = std::move(*held);
    held_.erase(held);
    // The entry exists now: the announcement replaces its record and evicts no one.
    if (!registry_entry_expired(announcement, now_unix)) upsert_announcement(std::move(announcement));
  }
  return evicted;
}

// Does not check whether the peer already has an entry; that is for the caller to know.
void VessaRegistry::hold_announcement(VessaPeer peer) {
  auto same =
      std::find_if(held_.begin(), held_.end(), [&](const VessaPeer& p) { return p.peer_id == peer.peer_id; });
  if (same != held_.end()) {
    // On equal stamps the later arrival wins. One stamped 90 is dropped when 100 is held.
    if (peer.last_seen >= same->last_seen) *same = std::move(peer);
    return;
  }
  if (held_.size() >= kMaxHeldAnnouncements) {
    auto oldest = std::min_element(held_.begin(), held_.end(), [](const VessaPeer& a, const VessaPeer& b) {
      return a.last_seen < b.last_seen;
    });
    held_.erase(oldest);
  }
  held_.push_back(std::move(peer));
}

bool VessaRegistry::remove(const p2p::PeerId& peer) {
  return std::erase_if(peers_, [&](const VessaPeer& p) { return p.peer_id == peer; }) > 0;
}

// last_seen does not move, so setting the reachability does not prolong an entry's life.
bool VessaRegistry::set_reachability(const p2p::PeerId& peer, Reachability r) {
  auto* existing = find_mut(peer);
  if (!existing) return false;
  existing->reachability = r;
  return true;
}

std::vector<p2p::PeerId> VessaRegistry::prune_expired(std::uint64_t now_unix) {
  std::vector<p2p::PeerId> removed;
  // The predicate also collects the ids, which works because it runs exactly once per entry. held_
  // is not touched.
  std::erase_if(peers_, [&](const VessaPeer& p) {
    if (!registry_entry_expired(p, now_unix)) return false;
    removed.push_back(p.peer_id);
    return true;
  });
  return removed;
}

std::vector<VessaPeer> VessaRegistry::candidates_for_cid(std::string_view cid,
                                                         std::span<const VessaPeer> entries,
                                                         const ContactTimes& last_contact,
                                                         std::chrono::steady_clock::time_point now,
                                                         std::uint64_t now_unix) {
  // Pointers into `entries` put off copying until the list has been cut, so `entries` must not
  // change during the call.
  std::vector<const VessaPeer*> kept;
  for (const auto& p : entries) {
    if (!counts_as_storage_peer(p) || registry_entry_expired(p, now_unix) || !p.covers(cid)) continue;
    // Contact times use the steady clock and expiry uses Unix time, hence the two `now` arguments.
    // A contact 599 s ago excludes the peer, one 600 s ago does not.
    if (auto it = last_contact.find(p.peer_id);
        it != last_contact.end() && now - it->second < kCandidateContactCooldown)
      continue;
    kept.push_back(&p);
  }
  // Open with 5 GB used, Unknown with 90 and Open with 40 come out as Open 40, Open 5, Unknown 90.
  // The stable sort keeps full ties in the given order.
  std::stable_sort(kept.begin(), kept.end(), [](const VessaPeer* a, const VessaPeer* b) {
    const int ra = reachability_rank(a->reachability), rb = reachability_rank(b->reachability);
    if (ra != rb) return ra > rb;
    return a->used_gb > b->used_gb;
  });
  std::vector<VessaPeer> out;
  // The cut comes after the sort, so the peers dropped are the least preferred.
  const std::size_t n = std::min(kept.size(), kMaxCandidatesPerCid);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(*kept[i]);
  return out;
}

std::uint64_t VessaRegistry::total_capacity_gb(std::span<const VessaPeer> entries,
                                               const std::optional<p2p::PeerId>& except) {
  std::uint64_t total = 0;
  for (const auto& p : entries) {
    if (except && p.peer_id == *except) continue;
    // Compares with the room left before adding, so the sum cannot wrap: with 5 below the maximum,
    // adding 10 gives the maximum.
    total = p.capacity_gb > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + p.capacity_gb;
  }
  return total;
}

}  // namespace qb::core::vessa
