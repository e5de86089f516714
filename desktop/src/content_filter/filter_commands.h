// The content filter's commands: its status (blocklist size, blocked events, last update)
// and its switch, kept in the shared flag and stored across restarts. The switch is only
// stored and reported: every check of the filter runs whether it is on or off. The
// commands keep no state of their own and run as tasks on the shared runtime; store
// failures never reach the page (counts fall back to 0, the update time to "Nunca").
#pragma once

#include <vector>

#include "desktop/src/commands/dispatch.h"

namespace qb::desktop {

inline constexpr const char* kFilterEnabledKey = "moderation:filter_enabled";
inline constexpr const char* kNeverUpdatedText = "Nunca";

void register_content_filter_commands(std::vector<CommandRow>& table);

// The ContentFilterStatus record: both categories always active, the stored "sha256" and
// "phash" entries, the blocked events and `content_filter:last_update` as stored.
Task<CommandAnswer> get_content_filter_status(const CommandContext& ctx);

// The switch's current value.
Task<CommandAnswer> get_filter_enabled(const CommandContext& ctx);

// Sets the switch, then stores it as "true" or "false"; a failed write goes unreported (the
// next start reads whatever the store holds). Answers null.
Task<CommandAnswer> set_filter_enabled(const CommandContext& ctx, bool enabled);

}  // namespace qb::desktop
