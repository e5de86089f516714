// What the network task keeps between the events of its peers: the peers the admission
// filter refused, the external addresses that NAT mappings gave us, the relay to fall back
// to, our circuit listeners through relays, and the failed pings of bootstrap connections.
// Every collection here is keyed by what peers tell us and has its bound. Touched only by
// the network task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "p2p/src/core/multiaddr.h"
#include "p2p/src/core/peer_id.h"
#include "p2p/src/swarm/transport.h"

namespace qb::desktop {

// Peers refused for a foreign protocol version. A set that reached its bound starts again
// from empty before the next insertion, so a refused peer stays refused until then.
class FilteredPeers {
 public:
  static constexpr std::size_t kBound = 8192;
  explicit FilteredPeers(std::size_t bound = kBound) : bound_(bound) {}

  void insert(const p2p::PeerId& peer) {
    if (peers_.size() >= bound_) peers_.clear();
    peers_.insert(peer);
  }
  bool contains(const p2p::PeerId& peer) const { return peers_.contains(peer); }
  std::size_t size() const { return peers_.size(); }

 private:
  std::size_t bound_;
  std::unordered_set<p2p::PeerId> peers_;
};

// A map that keeps at most `bound` keys: storing a new key when full evicts the key stored
// longest ago, whose value the caller then releases. For keys that peers choose.
template <class K, class V>
class OldestFirstMap {
 public:
  explicit OldestFirstMap(std::size_t bound) : bound_(bound == 0 ? 1 : bound) {}

  const V* find(const K& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
  }
  // Stores `value` under `key` (replacing its value, and counting as stored now); returns
  // the value of an evicted key.
  std::optional<V> store(const K& key, V value) {
    std::optional<V> evicted;
    if (!entries_.contains(key) && entries_.size() >= bound_) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second.stored < oldest->second.stored) oldest = it;
      evicted = std::move(oldest->second.value);
      entries_.erase(oldest);
    }
    entries_.insert_or_assign(key, Entry{std::move(value), next_++});
    return evicted;
  }
  void erase(const K& key) { entries_.erase(key); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    V value;
    std::uint64_t stored = 0;
  };
  std::size_t bound_;
  std::uint64_t next_ = 0;
  std::map<K, Entry> entries_;
};

// The external address last registered for each (IP text, "tcp" or "udp") pair whose port a
// NAT mapped, so that a new mapping replaces the old address; an evicted pair's address is
// withdrawn from the swarm.
inline constexpr std::size_t kEphemeralExternalAddrsBound = 32;
using EphemeralExternalAddrs = OldestFirstMap<std::pair<std::string, std::string>, p2p::Multiaddr>;

// The circuit listener of each relay circuit address we listen on; an evicted one is removed
// from the swarm.
inline constexpr std::size_t kRelayListenersBound = 8;
using RelayListeners = OldestFirstMap<std::string, p2p::ListenerId>;

// The relay server seen last: its peer id and its address without any "/p2p/" part.
struct RelayServerInfo {
  p2p::PeerId peer;
  std::string base;
};

struct IdentifyState {
  FilteredPeers filtered_peers = FilteredPeers{};
  EphemeralExternalAddrs ephemeral_external_addrs = EphemeralExternalAddrs{kEphemeralExternalAddrsBound};
  RelayListeners relay_listeners = RelayListeners{kRelayListenersBound};
  // Read by the connection events when a direct dial fails.
  std::optional<RelayServerInfo> relay_server_info = {};
  // Consecutive failed pings per connection of a bootstrap or relay server. Entries of
  // connections that have closed are pruned at the next ping event, so the map never
  // outgrows the open connections.
  std::map<p2p::ConnectionId, std::uint32_t> ping_failures = {};
};

}  // namespace qb::desktop
