// Traffic pulled from outside gossip: the storing of one hubra message page (shared by
// every hubra pull), `new_message_forwarder`, which every 30 s asks one known hubra node
// for the messages of every joined group beyond the newest stored, and
// `vessa_directory_subscriber`, which follows the gossip of directory groups seen for the
// first time while the storage role is on or the hubra mode covers all groups.
//
// The tasks run on the shared runtime, started once by the network start; every wait is on
// the given Clock. They call the store directly (short calls on its own connections).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "core/src/hubra/address.h"
#include "core/src/storage/sqlite_store.h"
#include "desktop/src/host/app_handle.h"
#include "desktop/src/main/hubra_directory_feed.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

inline constexpr Duration kMessagePullFirstDelay = std::chrono::seconds(60);
inline constexpr Duration kMessagePullPeriod = std::chrono::seconds(30);
inline constexpr Duration kMessagePullLimit = std::chrono::seconds(10);

// The lower bound of a group's next hubra page: its newest stored message's timestamp, 0
// without one or when the store fails, never later than `now` nor below 0 (a message dated
// in the future must not hide what comes before it).
std::int64_t hubra_after_bound(const core::SqliteStore& store, std::string_view group_id, std::int64_t now);

// Decodes one hubra messages page for `group_id`, reads its first `limit` elements (the
// page size asked for; a node that sends more gets the rest ignored), keeps the messages the
// hubra message check accepts, and stores those not stored yet as network copies (a stored
// row is never rewritten). The messages written, in page order; the decoding error for a
// body that is not a messages page.
std::expected<std::vector<core::ChatMessage>, std::string> store_hubra_page(
    const core::SqliteStore& store, std::string_view body, std::string_view group_id,
    std::size_t limit = core::hubra::kHubraPageLimit);

// Never ends: 60 s, then a pass every 30 s after the last. A pass copies `live_hubra_addresses`,
// asks its first address (bounded by 10 s per group) for every joined group's messages
// after its bound, stores the new ones and, when there were any, logs "[HTTP-PULL] Synced
// {} new messages from hubra" and emits "new-message" with "http-pull".
Task<void> new_message_forwarder(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                 Clock& clock);

// Follows each group id of `new_directory_groups` (vessa_on: the storage role's flag;
// hubra_all: hubra mode on with scope "all"): subscribes to its topic when either holds and
// the group is not joined, logging "[VESSA-AUTO] subscribed to new directory group ...".
// A receiver that lagged logs the skipped count at WARN and goes on; ends when the feed is
// closed.
Task<void> vessa_directory_subscriber(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                      Clock& clock, DirectoryGroupFeed::Receiver new_directory_groups);

}  // namespace qb::desktop
