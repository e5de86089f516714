// What the gossip reactions of the network task need besides the swarm and the shared
// application state: the storage role's ingest feed, the pool for file work, the source of
// authors' weights, and the hooks of the tasks that listen to gossip. Set up before the
// loop starts and then touched only by the network task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/src/channel.h"
#include "base/src/runtime.h"
#include "core/src/moderation/group_scorer.h"
#include "core/src/vessa/ingest_request.h"
#include "p2p/src/core/peer_id.h"

namespace qb::desktop {

// Places in the storage role's ingest feed.
inline constexpr std::size_t kIngestFeedCapacity = 256;

struct GossipState {
  // The sending side of the storage role's ingest feed (capacity kIngestFeedCapacity); none
  // while the storage role is not running. Each send is a task of its own, so a full feed
  // never holds up the loop.
  std::optional<Channel<core::vessa::IngestRequest>> ingest_feed_tx = {};
  // The pool that removes media files; without one, deletions leave the files in place.
  asio::thread_pool* blocking = nullptr;
  // The weight of a like's or report's author; without one, likes and reports are dropped,
  // since a weight the author claims is never taken.
  std::shared_ptr<const core::moderation::GroupScorer> scorer = {};
  // Told every peer that forwards gossip (the rendezvous loop dials them). Must not wait.
  std::function<void(const p2p::PeerId&)> on_gossip_forwarder = {};
  // Told the id of each group an announcement adds to the directory. Must not wait.
  std::function<void(const std::string&)> on_new_directory_group = {};
};

}  // namespace qb::desktop
