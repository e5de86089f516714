// The network task's reactions to moderation records from gossip: reports and likes count
// only when their author's signature verifies, with the weight this node gives the author
// (never the one the record claims); a tombstone is written only when this node's own sum of
// report weights reaches the threshold. Called only on the network task.
#pragma once

#include "core/src/moderation/tombstone.h"
#include "desktop/src/swarm_task/gossip_context.h"

namespace qb::desktop {

// What an author's like or report weighs in the group on this node; none without a scorer.
std::optional<double> local_author_weight(const GossipState& gossip, const core::SqliteStore& store,
                                          std::string_view group_id, const p2p::PeerId& author);

// The tombstone rule shared with the moderation commands.
using core::moderation::ReportSum;
using core::moderation::tombstone_if_reached;

// Stores a validly signed report once per author and message, tombstones the message when
// the weighted sum reaches its threshold ("tombstone-created"), then "moderation-updated".
void on_content_report(const core::ContentReport& report, GossipContext& ctx);

// Stores a validly signed like once per author and message; "moderation-updated" when new.
void on_content_like(const core::ContentLike& like, GossipContext& ctx);

// Writes the tombstone only when the local report sum reaches the threshold, with that sum.
void on_content_tombstone(const core::ContentTombstone& tombstone, GossipContext& ctx);

}  // namespace qb::desktop
