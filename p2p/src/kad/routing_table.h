// Kademlia distances and the routing table: 256 k-buckets by the XOR distance between the
// SHA-256 of the local peer id and of a peer's id. Peers enter only through add_address
// (manual insertion); a full bucket keeps one pending peer that may take the place of the
// least recently seen disconnected peer once it has waited `pending_timeout`.
// Owned by the Kademlia behaviour, on the swarm's strand.
#pragma once

#include <array>
#include <deque>
#include <optional>
#include <vector>

#include "base/src/clock.h"
#include "p2p/src/core/multiaddr.h"
#include "p2p/src/core/peer_id.h"

namespace qb::p2p::kad {

// A point of the keyspace: the SHA-256 of a key's or a peer id's bytes.
using KeyHash = std::array<std::uint8_t, 32>;
using Distance = std::array<std::uint8_t, 32>;

KeyHash key_hash(ByteSpan key);
inline KeyHash key_hash(const PeerId& p) { return key_hash(p.to_bytes()); }
Distance distance(const KeyHash& a, const KeyHash& b);
// 255 - leading zero bits of the distance; none for distance zero.
std::optional<std::size_t> bucket_index(const Distance& d);

// A random Ed25519-shaped peer id whose key hash falls into bucket `index` of `local`'s
// table, the target of that bucket's refresh lookup. Each try lands with probability
// 2^-(256 - index), so none comes back when `max_tries` are not enough.
std::optional<PeerId> random_peer_in_bucket(const PeerId& local, std::size_t index, std::size_t max_tries);

enum class RoutingUpdate { success, pending, failed };

struct Entry {
  PeerId peer;
  std::vector<Multiaddr> addresses;
  bool connected = false;
};

class RoutingTable {
 public:
  RoutingTable(PeerId local, std::size_t k, Duration pending_timeout, std::size_t max_addresses = 16);

  // Adds the address (and the peer when there is room). `connected` is the peer's state now.
  // `inserted` is set when the peer is new in a bucket.
  RoutingUpdate add_address(const PeerId& peer, const Multiaddr& addr, bool connected, TimePoint now,
                            bool* inserted = nullptr);
  // Removes one address; the peer goes with its last one. True when the peer was removed.
  bool remove_address(const PeerId& peer, const Multiaddr& addr);
  bool remove_peer(const PeerId& peer);
  // Connection state changes move a peer to the most recently seen end of its bucket.
  void set_connected(const PeerId& peer, bool connected, TimePoint now);
  // Promotes pending peers whose wait is over; returns the peers that entered since the
  // last call (add_address and set_connected promote too, and keep them for this).
  std::vector<PeerId> apply_pending(TimePoint now);

  const Entry* find(const PeerId& peer) const;
  // Up to `count` entries closest to `target`, closest first, without `exclude`.
  std::vector<Entry> closest(const KeyHash& target, std::size_t count,
                             const std::optional<PeerId>& exclude = std::nullopt) const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Entries of one bucket, least recently seen first.
  const std::deque<Entry>& bucket(std::size_t index) const { return buckets_[index].entries; }
  std::optional<PeerId> pending_of(std::size_t index) const;
  // Indices of the buckets that hold at least one peer, farthest first.
  std::vector<std::size_t> occupied_buckets() const;
  const PeerId& local() const { return local_; }

 private:
  struct Pending {
    Entry entry;
    TimePoint since;
  };
  struct Bucket {
    std::deque<Entry> entries;  // least recently seen first
    std::optional<Pending> pending;
  };
  std::optional<std::size_t> index_of(const PeerId& peer) const;
  void promote(TimePoint now);

  PeerId local_;
  KeyHash local_hash_;
  std::size_t k_;
  Duration pending_timeout_;
  std::size_t max_addresses_;
  std::array<Bucket, 256> buckets_;
  // Promoted by add_address or set_connected, until apply_pending hands them over.
  std::vector<PeerId> entered_;
};

}  // namespace qb::p2p::kad
