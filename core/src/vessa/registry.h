// The storage-role peers this node has heard of. VessaPeer is one entry; VessaRegistry keeps
// them in insertion order, one entry per peer and at most a bounded number. The registry
// does no locking of its own: its owner shares it behind one asynchronous lock, and readers
// that need more than a glance copy the entries and release the lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "p2p/src/core/peer_id.h"

namespace qb::core::vessa {

// How a storage peer can be reached; Unknown in an update keeps the stored value.
enum class Reachability { Unknown, Open, Relay, Closed };

std::string_view reachability_text(Reachability r);

// An entry whose last news is older than this is expired.
inline constexpr std::uint64_t kRegistryEntryLifetimeSecs = 1800;
// A peer contacted more recently than this is not offered again as a candidate.
inline constexpr std::chrono::seconds kCandidateContactCooldown{600};
inline constexpr std::size_t kMaxCandidatesPerCid = 64;
inline constexpr std::size_t kMaxRegistryPeers = 20'000;
// Announcements kept for peers that have no entry yet (see hold_announcement).
inline constexpr std::size_t kMaxHeldAnnouncements = 256;

struct VessaPeer {
  p2p::PeerId peer_id;
  std::vector<std::string> shard_prefixes;
  std::uint8_t shard_bits = 0;  // 0: the peer covers every CID
  std::uint32_t capacity_gb = 0;
  std::uint32_t used_gb = 0;
  std::vector<std::string> multiaddrs;
  std::uint64_t last_seen = 0;  // Unix seconds of the latest news of the peer
  Reachability reachability = Reachability::Unknown;

  // Known only for this run; never written to the registry file.
  //
  // Every desktop node serves the storage query protocol whether or not its storage role is
  // on, so Identify alone does not make a desktop peer a storage peer: its own announcement
  // does, and `announced` records that one was applied in this run.
  bool announced = false;
  bool desktop = false;  // its latest Identify named the desktop application
  // The dialable addresses ("<listen addr>/p2p/<peer id>") from the peer's own latest
  // Identify; announcements, which may be relayed by anyone, never change them.
  std::vector<std::string> identify_addrs;

  // Whether the peer's shard assignment covers `cid`.
  bool covers(std::string_view cid) const;

  bool operator==(const VessaPeer&) const = default;
};

// Whether the entry stands for a storage peer: every entry except a desktop one that no
// announcement has reached in this run. Candidate choice, sync sources, the listing and
// the file go by this.
bool counts_as_storage_peer(const VessaPeer& peer);

class VessaRegistry {
 public:
  using ContactTimes = std::unordered_map<p2p::PeerId, std::chrono::steady_clock::time_point>;

  VessaRegistry() : VessaRegistry(kMaxRegistryPeers) {}
  explicit VessaRegistry(std::size_t max_peers);
  // Entries read back from the file, in order; a later entry of the same peer replaces an
  // earlier one, and past `max_peers` the ones seen longest ago give way.
  explicit VessaRegistry(std::vector<VessaPeer> entries, std::size_t max_peers = kMaxRegistryPeers);

  const std::vector<VessaPeer>& peers() const { return peers_; }
  std::size_t size() const { return peers_.size(); }
  std::size_t max_peers() const { return max_peers_; }
  // The entry of `peer`; null when there is none.
  const VessaPeer* find(const p2p::PeerId& peer) const;
  // Copies of the entries that count as storage peers, in registry order.
  std::vector<VessaPeer> storage_peers() const;

  // An announcement's full record. An existing entry takes every announced field (a
  // reachability of Unknown keeps the stored one) and keeps its Identify addresses and
  // desktop mark; a new entry is appended. Either way the entry counts as announced.
  // Returns the peer that made room for a new entry in a full registry, if any.
  std::optional<p2p::PeerId> upsert_announcement(VessaPeer peer);

  // What a peer serving the storage query protocol said about itself in Identify.
  // `listen_addrs` are its listen addresses as it reported them; the entry gets each one
  // followed by "/p2p/<peer id>". An existing entry changes only its multiaddrs, last_seen,
  // Identify addresses and desktop mark, so shard data an announcement brought stays. A
  // new entry covers every CID with no capacity reported and reachability Unknown. An
  // announcement held for the peer is applied after it.
  // Returns the peer that made room for a new entry in a full registry, if any.
  std::optional<p2p::PeerId> upsert_identified(const p2p::PeerId& peer, bool desktop,
                                               std::span<const std::string> listen_addrs,
                                               std::uint64_t now_unix);

  // Keeps the announcement `peer` of a peer that has no entry: entries come from live
  // connections, and an announcement can be read just before the connection it leads to.
  // The next upsert_identified of that peer applies it, unless it has expired by then. A
  // newer announcement of the same peer replaces it; past kMaxHeldAnnouncements the one
  // seen longest ago gives way. Never written to the registry file.
  void hold_announcement(VessaPeer peer);
  std::size_t held_announcements() const { return held_.size(); }

  // Removes the entry of `peer`; false when there was none.
  bool remove(const p2p::PeerId& peer);

  // Sets the reachability of an existing entry and nothing else; false when there is none.
  bool set_reachability(const p2p::PeerId& peer, Reachability r);

  // Removes every entry last seen more than the entry lifetime before `now_unix` (an entry
  // stamped in the future stays), keeping the order of the rest. Returns the removed peers.
  std::vector<p2p::PeerId> prune_expired(std::uint64_t now_unix);

  // At most 64 copies of the entries of `entries` that count as storage peers, are not
  // expired at `now_unix`, were not contacted within the cool-down before `now` according
  // to `last_contact`, and cover `cid`: open ones first, then unknown, relay and closed;
  // within one reachability the most used first; otherwise in the order given.
  static std::vector<VessaPeer> candidates_for_cid(std::string_view cid, std::span<const VessaPeer> entries,
                                                   const ContactTimes& last_contact,
                                                   std::chrono::steady_clock::time_point now,
                                                   std::uint64_t now_unix);

  // The capacity the entries offer, leaving out `except` when given; saturates.
  static std::uint64_t total_capacity_gb(std::span<const VessaPeer> entries,
                                         const std::optional<p2p::PeerId>& except = std::nullopt);

 private:
  VessaPeer* find_mut(const p2p::PeerId& peer);
  // Appends `peer`, first making room when the registry is full.
  std::optional<p2p::PeerId> append(VessaPeer peer);

  std::vector<VessaPeer> peers_;
  std::size_t max_peers_;
  std::vector<VessaPeer> held_;
};

}  // namespace qb::core::vessa
