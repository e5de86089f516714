// The two memories of gossipsub: the message cache (the messages of the last few heartbeat
// windows, served to IWANT and announced by IHAVE) and the time-limited set of ids already
// seen. Owned by the behaviour, on the swarm's strand.
#pragma once

#include <deque>
#include <map>
#include <set>

#include "base/src/clock.h"
#include "p2p/src/gossipsub/messages.h"

namespace qb::p2p::gossipsub {

class MessageCache {
 public:
  MessageCache(std::size_t history_length, std::size_t history_gossip, std::size_t max_entries)
      : history_gossip_(history_gossip), max_(max_entries), windows_(history_length) {}

  // False when the id is already cached, or when the cache is full until the next shift.
  bool put(const MessageId& id, RawMessage m);
  const RawMessage* get(const MessageId& id) const;
  // The message for an IWANT of `peer`, unless it was already served `limit` times to it.
  const RawMessage* get_for_peer(const MessageId& id, const PeerId& peer, std::size_t limit);
  // Ids of the windows that are gossiped, for one topic.
  std::vector<MessageId> gossip_ids(const std::string& topic) const;
  // Opens a new window; the oldest one's messages leave.
  void shift();
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    RawMessage message;
    std::map<PeerId, std::size_t> served;
  };
  std::size_t history_gossip_;
  std::size_t max_;
  std::deque<std::vector<std::pair<MessageId, std::string>>> windows_;
  std::map<MessageId, Entry> entries_;
};

// Ids remembered for a while; the oldest go first when the bound is reached.
class SeenCache {
 public:
  SeenCache(Duration ttl, std::size_t max_entries) : ttl_(ttl), max_(max_entries) {}
  // Whether the id is remembered and its time has not run out at `now`.
  bool contains(const MessageId& id, TimePoint now) const {
    auto it = expiry_.find(id);
    return it != expiry_.end() && now < it->second;
  }
  // False when the id was already there.
  bool insert(const MessageId& id, TimePoint now);
  void expire(TimePoint now);
  std::size_t size() const { return expiry_.size(); }

 private:
  Duration ttl_;
  std::size_t max_;
  std::map<MessageId, TimePoint> expiry_;
  std::deque<std::pair<TimePoint, MessageId>> order_;
};

}  // namespace qb::p2p::gossipsub
