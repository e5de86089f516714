// The upkeep of the joined groups on the network: their DHT records, this node's membership
// of each, their directory announcements and the cached member counts the page shows. Four
// background tasks started once by the network start; each reads the joined groups afresh
// from the store at every pass and reaches the network only through the state's handle.
// Every pause is taken on the given clock. Each task is one coroutine on the shared runtime;
// the only shared cell they write is `group_member_counts`, locked for one insertion.
#pragma once

#include <memory>

#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "desktop/src/host/app_handle.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

inline constexpr Duration kMembershipAnnounceDelay = std::chrono::seconds(35);
inline constexpr Duration kMembershipAnnouncePause = std::chrono::seconds(2);
inline constexpr Duration kDirectoryReannounceDelay = std::chrono::seconds(45);
inline constexpr Duration kDirectoryReannouncePause = std::chrono::milliseconds(100);
inline constexpr Duration kMemberCountDelay = std::chrono::seconds(50);
inline constexpr Duration kMemberCountPause = std::chrono::milliseconds(200);
inline constexpr Duration kMemberCountPeriod = std::chrono::seconds(300);
inline constexpr Duration kGroupRecordDelay = std::chrono::seconds(60);
inline constexpr Duration kGroupRecordPeriod = std::chrono::seconds(14400);

// The DHT key of a group's record: "grp:" followed by the group id.
std::string group_record_key(std::string_view group_id);

// A name still waiting for the group's proper one ("grupo_…" or "group_…", exact case);
// such groups are announced on the directory topic only.
bool is_placeholder_group_name(std::string_view name);

// One pass 35 s after the start: provides the membership key of every joined group, 2 s
// apart, between two log lines. With no group it ends silently.
Task<void> membership_announcer(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                Clock& clock);

// One pass 45 s after the start: publishes every joined group's announcement on the
// directory topic and, unless its name is a placeholder, its metadata on the group's own
// topic, 100 ms apart. With no group it ends silently.
Task<void> directory_reannouncer(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                 Clock& clock);

// From 50 s after the start, then 300 s after each cycle: counts each joined group's
// members in the DHT (200 ms apart) into `group_member_counts`, emits
// "group-members-updated" once, then provides each group's membership key again (2 s apart).
// Never ends.
Task<void> group_member_count_task(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                   Clock& clock);

// From 60 s after the start, then 14400 s after each cycle: puts every joined group's
// record into the DHT. Never ends.
Task<void> group_record_republisher(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                    Clock& clock);

}  // namespace qb::desktop
