// Small routines of the network and replication tasks: which of a storage peer's asked
// CIDs this node holds, which storage peers a failed media request may be retried on,
// the distinct (IP, transport, port) endpoints the node listens on, and the replication
// work cut into requests of bounded size. cids_held_locally blocks on the store and the
// disk (run it as a unit); the others are pure, and media_retry_candidates never waits for
// the registry. All are safe from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/src/async_mutex.h"
#include "core/src/vessa/registry.h"
#include "p2p/src/core/multiaddr.h"
#include "p2p/src/core/peer_id.h"

namespace qb::core {
class SqliteStore;
}

namespace qb::desktop::blocking {

// CIDs per replication request: what one answer may list without growing past a frame.
inline constexpr std::size_t kReplicationBatch = 500;

// One flag per asked CID, in order: true when the storage-role fragment table holds it or
// a media file for it lies in one of the media locations. A text that is not a content id
// is never looked up and gives false.
std::vector<bool> cids_held_locally(const core::SqliteStore& store, const std::filesystem::path& data_dir,
                                    const std::filesystem::path& media_root,
                                    std::span<const std::string> cids);

// The registry's peers, in registry order, other than `failed` and connected now. None
// when the registry is locked at this moment: the caller then has no one else to try.
std::optional<std::vector<p2p::PeerId>> media_retry_candidates(
    AsyncLocked<core::vessa::VessaRegistry>& registry, const p2p::PeerId& failed,
    const std::unordered_set<p2p::PeerId>& connected);

struct ListenEndpoint {
  std::string ip;         // "192.0.2.1", "::1"
  std::string transport;  // "tcp" or "udp"
  std::uint16_t port = 0;
  auto operator<=>(const ListenEndpoint&) const = default;
};

// The last IP component of `address` with the last TCP or UDP component; none when the
// address lacks either.
std::optional<ListenEndpoint> listen_endpoint_of(const p2p::Multiaddr& address);

// Every listen address read with listen_endpoint_of, duplicates collapsed.
std::set<ListenEndpoint> listen_endpoints(std::span<const p2p::Multiaddr> listen_addresses);

// For each entry of `work` in its iteration order, its CIDs cut into consecutive runs of
// `batch` (the last run holds the rest), one (peer, run) pair per run; an empty list gives
// no pair.
template <class Map>
std::vector<std::pair<typename Map::key_type, std::vector<std::string>>> replication_batches(
    const Map& work, std::size_t batch = kReplicationBatch) {
  std::vector<std::pair<typename Map::key_type, std::vector<std::string>>> out;
  if (batch == 0) return out;
  for (const auto& entry : work) {
    const auto& cids = entry.second;
    for (std::size_t start = 0; start < cids.size(); start += batch) {
      const std::size_t end = std::min(cids.size(), start + batch);
      out.emplace_back(entry.first,
                       std::vector<std::string>(cids.begin() + static_cast<std::ptrdiff_t>(start),
                                                cids.begin() + static_cast<std::ptrdiff_t>(end)));
    }
  }
  return out;
}

}  // namespace qb::desktop::blocking
