/*
 * Maps keys and peer ids to SHA-256 points and keeps known peers in buckets chosen by the highest
 * bit in which their hash differs from the local one. Within a bucket, disconnected peers come
 * first, then connected ones, and code that inserts or moves an entry keeps that order, because
 * eviction relies on it. A full bucket parks one newcomer as pending. promote() later swaps it in
 * and notes it in entered_, which apply_pending() hands to the caller.
 */
#include "p2p/src/kad/routing_table.h"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <utility>

#include "p2p/src/core/sodium.h"

namespace qb::p2p::kad {

KeyHash key_hash(ByteSpan key) {
  Bytes h = sha256(key);
  KeyHash out{};
  std::copy(h.begin(), h.end(), out.begin());
  return out;
}

// XOR makes the distance symmetric and zero only for equal hashes. The array holds the most
// significant byte first, so comparing two distances byte by byte orders them as numbers.
Distance distance(const KeyHash& a, const KeyHash& b) {
  Distance d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

// The first non-zero byte decides. With d[0] = 0 and d[1] = 0x10 there are 8 + 3 leading zero
// bits, giving bucket 255 - 11 = 244.
std::optional<std::size_t> bucket_index(const Distance& d) {
  for (std::size_t i = 0; i < d.size(); ++i)
    if (d[i] != 0) return 255 - (i * 8 + static_cast<std::size_t>(std::countl_zero(d[i])));
  return std::nullopt;
}

std::optional<PeerId> random_peer_in_bucket(const PeerId& local, std::size_t index, std::size_t max_tries) {
  if (index > 255) return std::nullopt;
  ensure_sodium();
  // The identity multihash of a protobuf Ed25519 public key; only the key bytes vary.
  Bytes id = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  // Grown to 38 bytes before any view is taken, since resize may move the storage that raw points
  // into.
  id.resize(id.size() + 32);
  auto raw = ByteSpan(id).subspan(6);
  KeyHash local_hash = key_hash(local);
  randombytes_buf(id.data() + 6, raw.size());
  for (std::size_t i = 0; i < max_tries; ++i) {
    // A fresh random start, then a counter through the first bytes: cheap and spread.
    for (std::size_t b = 6; b < 14; ++b)
      if (++id[b] != 0) break;
    // A hash equal to the local one gives no index, which compares unequal to `index`, so such a
    // try just counts as a miss.
    if (bucket_index(distance(local_hash, key_hash(id))) == index) {
      if (auto p = PeerId::from_bytes(id)) return *p;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// local_hash_ is computed from local_, so local_ must stay declared before it in the class. Both
// limits are raised to at least 1: a bucket can hold a peer, and an entry keeps the address just
// added.
RoutingTable::RoutingTable(PeerId local, std::size_t k, Duration pending_timeout, std::size_t max_addresses)
    : local_(std::move(local)),
      local_hash_(key_hash(local_)),
      k_(std::max<std::size_t>(1, k)),
      pending_timeout_(pending_timeout),
      max_addresses_(std::max<std::size_t>(1, max_addresses)) {}

// Empty for the local peer, whose distance to itself is zero; callers treat that as "not in the
// table", so it never gets an entry.
std::optional<std::size_t> RoutingTable::index_of(const PeerId& peer) const {
  return bucket_index(distance(local_hash_, key_hash(peer)));
}

RoutingUpdate RoutingTable::add_address(const PeerId& peer, const Multiaddr& addr, bool connected,
                                        TimePoint now, bool* inserted) {
  if (inserted) *inserted = false;
  auto idx = index_of(peer);
  if (!idx) return RoutingUpdate::failed;
  // Runs before the lookups, so a pending peer whose wait is over is already found among the
  // entries below.
  promote(now);
  auto& b = buckets_[*idx];
  auto add_to = [&](Entry& e) {
    if (std::find(e.addresses.begin(), e.addresses.end(), addr) != e.addresses.end()) return;
    // The newest address first; the oldest goes when the list is full.
    e.addresses.insert(e.addresses.begin(), addr);
    if (e.addresses.size() > max_addresses_) e.addresses.pop_back();
  };
  for (auto& e : b.entries)
    if (e.peer == peer) {
      // Only the addresses change for a known peer. Its position and connected flag are left to
      // set_connected().
      add_to(e);
      return RoutingUpdate::success;
    }
  if (b.pending && b.pending->entry.peer == peer) {
    // The wait is not restarted: `since` stays at the time the peer first became pending.
    add_to(b.pending->entry);
    return RoutingUpdate::pending;
  }
  Entry e{peer, {addr}, connected};
  if (b.entries.size() < k_) {
    // Connected peers sit at the most recently seen end, disconnected ones before them.
    if (connected)
      b.entries.push_back(std::move(e));
    else
      b.entries.insert(
          std::find_if(b.entries.begin(), b.entries.end(), [](const Entry& x) { return x.connected; }),
          std::move(e));
    if (inserted) *inserted = true;
    return RoutingUpdate::success;
  }
  bool has_disconnected =
      std::any_of(b.entries.begin(), b.entries.end(), [](const Entry& x) { return !x.connected; });
  // A newcomer is parked only if the slot is free and some entry could be evicted. With k = 20 and
  // 20 connected peers it is refused at once.
  if (!b.pending && has_disconnected) {
    b.pending = Pending{std::move(e), now};
    return RoutingUpdate::pending;
  }
  return RoutingUpdate::failed;
}

std::vector<PeerId> RoutingTable::apply_pending(TimePoint now) {
  promote(now);
  return std::exchange(entered_, {});
}

// Walks all buckets, not just the one in use. With a timeout of 60 s, a peer pending since 100 s
// is considered from 160 s on.
void RoutingTable::promote(TimePoint now) {
  auto& entered = entered_;
  for (auto& b : buckets_) {
    if (!b.pending || now - b.pending->since < pending_timeout_) continue;
    // Disconnected entries precede connected ones, so the first match is the least recently seen
    // of them.
    auto oldest =
        std::find_if(b.entries.begin(), b.entries.end(), [](const Entry& x) { return !x.connected; });
    if (oldest != b.entries.end()) {
      b.entries.erase(oldest);
      entered.push_back(b.pending->entry.peer);
      Entry e = std::move(b.pending->entry);
      if (e.connected)
        b.entries.push_back(std::move(e));
      else
        b.entries.insert(
            std::find_if(b.entries.begin(), b.entries.end(), [](const Entry& x) { return x.connected; }),
            std::move(e));
    }
    // The slot is cleared even when nothing could be evicted: if all entries are connected by now,
    // the pending peer is dropped and not reported as entered.
    b.pending.reset();
  }
}

bool RoutingTable::remove_address(const PeerId& peer, const Multiaddr& addr) {
  auto idx = index_of(peer);
  if (!idx) return false;
  auto& b = buckets_[*idx];
  for (auto it = b.entries.begin(); it != b.entries.end(); ++it) {
    if (it->peer != peer) continue;
    std::erase(it->addresses, addr);
    if (!it->addresses.empty()) return false;
    // The erase invalidates the loop's iterator, so the function must return right after it.
    b.entries.erase(it);
    return true;
  }
  return false;
}

// Clears a matching pending slot too, but returns true only when the peer was an actual bucket
// entry.
bool RoutingTable::remove_peer(const PeerId& peer) {
  auto idx = index_of(peer);
  if (!idx) return false;
  auto& b = buckets_[*idx];
  if (b.pending && b.pending->entry.peer == peer) b.pending.reset();
  auto it = std::find_if(b.entries.begin(), b.entries.end(), [&](const Entry& e) { return e.peer == peer; });
  if (it == b.entries.end()) return false;
  b.entries.erase(it);
  return true;
}

void RoutingTable::set_connected(const PeerId& peer, bool connected, TimePoint now) {
  auto idx = index_of(peer);
  if (!idx) return;
  promote(now);
  auto& b = buckets_[*idx];
  // Keeps the flag of a waiting peer current, so promote() puts it into the right section later.
  if (b.pending && b.pending->entry.peer == peer) b.pending->entry.connected = connected;
  auto it = std::find_if(b.entries.begin(), b.entries.end(), [&](const Entry& e) { return e.peer == peer; });
  if (it == b.entries.end()) return;
  // The entry is taken out and reinserted at the end of its new section. If C disconnects in [A
  // off, B on, C on], the bucket becomes [A off, C off, B on].
  Entry e = std::move(*it);
  b.entries.erase(it);
  e.connected = connected;
  if (connected)
    b.entries.push_back(std::move(e));
  else
    b.entries.insert(
        std::find_if(b.entries.begin(), b.entries.end(), [](const Entry& x) { return x.connected; }),
        std::move(e));
}

// The pointer leads into the bucket's deque, so a later insert or erase may invalidate it; use it
// before changing the table. Pending peers are not found.
const Entry* RoutingTable::find(const PeerId& peer) const {
  auto idx = index_of(peer);
  if (!idx) return nullptr;
  for (const auto& e : buckets_[*idx].entries)
    if (e.peer == peer) return &e;
  return nullptr;
}

std::vector<Entry> RoutingTable::closest(const KeyHash& target, std::size_t count,
                                         const std::optional<PeerId>& exclude) const {
  std::vector<std::pair<Distance, const Entry*>> all;
  for (const auto& b : buckets_)
    for (const auto& e : b.entries)
      if (!exclude || e.peer != *exclude) all.emplace_back(distance(target, key_hash(e.peer)), &e);
  std::size_t n = std::min(count, all.size());
  // Only the first n places need order, so the rest stays unsorted. Working on pointers means just
  // the n results are copied.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Entry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(*all[i].second);
  return out;
}

std::size_t RoutingTable::size() const {
  std::size_t n = 0;
  for (const auto& b : buckets_) n += b.entries.size();
  return n;
}

// `index` is not checked and must be below 256.
std::optional<PeerId> RoutingTable::pending_of(std::size_t index) const {
  if (!buckets_[index].pending) return std::nullopt;
  return buckets_[index].pending->entry.peer;
}

std::vector<std::size_t> RoutingTable::occupied_buckets() const {
  std::vector<std::size_t> out;
  // Testing before decrementing lets the unsigned counter run from 255 down to 0 without wrapping.
  for (std::size_t i = buckets_.size(); i-- > 0;)
    if (!buckets_[i].entries.empty()) out.push_back(i);
  return out;
}

}  // namespace qb::p2p::kad
