/*
 * Holds messages in a map by id beside windows listing the ids put between shifts, so ageing drops
 * one window's ids. Seen ids pair an expiry map, which decides, with a queue giving the order of
 * removal.
 */
#include "p2p/src/gossipsub/caches.h"

namespace qb::p2p::gossipsub {

bool MessageCache::put(const MessageId& id, RawMessage m) {
  if (entries_.contains(id) || (max_ > 0 && entries_.size() >= max_)) return false;
  windows_.front().emplace_back(id, m.topic);
  entries_.emplace(id, Entry{std::move(m), {}});
  return true;
}

// The pointer survives later puts, as map nodes do not move, until shift erases the entry.
const RawMessage* MessageCache::get(const MessageId& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second.message;
}

const RawMessage* MessageCache::get_for_peer(const MessageId& id, const PeerId& peer, std::size_t limit) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  // A first request starts the count at zero; with limit 3, the fourth request gets null.
  auto& n = it->second.served[peer];
  if (n >= limit) return nullptr;
  ++n;
  return &it->second.message;
}

std::vector<MessageId> MessageCache::gossip_ids(const std::string& topic) const {
  std::vector<MessageId> ids;
  for (std::size_t w = 0; w < history_gossip_ && w < windows_.size(); ++w)
    for (const auto& [id, t] : windows_[w])
      if (t == topic) ids.push_back(id);
  return ids;
}

// With five windows, a message leaves at the fifth shift after its put.
void MessageCache::shift() {
  for (const auto& [id, t] : windows_.back()) entries_.erase(id);
  windows_.pop_back();
  windows_.emplace_front();
}

bool SeenCache::insert(const MessageId& id, TimePoint now) {
  if (auto it = expiry_.find(id); it != expiry_.end()) {
    if (now < it->second) return false;
    // Run out but not yet swept: remembered afresh.
    it->second = now + ttl_;
    order_.emplace_back(now + ttl_, id);
    return true;
  }
  // A max_ of zero means no bound.
  while (max_ > 0 && expiry_.size() >= max_ && !order_.empty()) {
    expiry_.erase(order_.front().second);
    order_.pop_front();
  }
  expiry_.emplace(id, now + ttl_);
  order_.emplace_back(now + ttl_, id);
  return true;
}

void SeenCache::expire(TimePoint now) {
  // The ttl is constant, so while callers' times never go backwards the queue is sorted and the
  // first live entry ends the sweep.
  while (!order_.empty() && order_.front().first <= now) {
    // An id remembered afresh keeps its later entry.
    auto it = expiry_.find(order_.front().second);
    if (it != expiry_.end() && it->second <= now) expiry_.erase(it);
    order_.pop_front();
  }
}

}  // namespace qb::p2p::gossipsub
