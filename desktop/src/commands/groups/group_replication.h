// `get_group_replication`: how well the hubra nodes hold a group. It reads the group from
// the store, asks every recognised hubra node that is connected over the replication query
// and waits once, at most kReplicationAnswerLimit on the handle's clock, for all their
// answers. Reads and asks only; runs as one task of the shared runtime.
#pragma once

#include <cstdint>
#include <string>

#include "base/src/clock.h"
#include "desktop/src/commands/dispatch.h"

namespace qb::desktop {

// The copies of a group the hubra nodes aim for.
inline constexpr std::uint64_t kReplicationTarget = 3;
// One deadline for every answer together, counted from the hand-over of the query.
inline constexpr Duration kReplicationAnswerLimit = std::chrono::seconds(10);

// Answers a GroupReplication (status_records.h). Fails only with the store error's text when
// the group row cannot be read (nothing has been asked then); every later fault leaves its
// part of the answer empty.
Task<CommandAnswer> get_group_replication(const CommandContext& ctx, std::string group_id);

}  // namespace qb::desktop
