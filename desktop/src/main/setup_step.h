// The setup step: what start-up finishes once the window host exists (the storage check,
// the group-folder and legacy-HLS repairs, the one-time statistics rebuild, the media
// server's thread with its disk-concurrency cap) and the launch of the eleven setup tasks,
// the last of which is the network task. Runs once, on the host's main thread.
#pragma once

#include "desktop/src/host/host_config.h"
#include "desktop/src/main/startup_parts.h"

namespace qb::desktop {

// Once per installation: rebuilds the group statistics unless `group_stats:initialized`
// is exactly "1", logs the outcome and writes the marker only after a rebuild that
// succeeded, so that a failed one is tried again at the next start.
void rebuild_group_stats_once(const core::SqliteStore& store);

// Steps 1 to 8. A media-server thread that cannot be started ends the process (101).
void setup_app(StartupParts& parts, const host::HostSession& session);

}  // namespace qb::desktop
