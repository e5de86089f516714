// The network task's side of three small peer protocols: the public directory (served from
// our groups and directory, merged in from peers), the replication query (asked, never
// answered here) and the pin request (asked of hubra nodes, always refused here).
#pragma once

#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

using DirSyncEvent = core::RequestResponse<core::DirSyncCodec>::Event;
using ReplQueryEvent = core::RequestResponse<core::ReplQueryCodec>::Event;
using PinRequestEvent = core::RequestResponse<core::PinRequestCodec>::Event;

// Our own groups, then the directory entries that are not ours, created after `after_ts`.
std::vector<core::Group> directory_after(const core::SqliteStore& store, std::uint64_t after_ts);

void handle_dir_sync_event(DirSyncEvent event, NetworkTaskState& state);
void handle_repl_query_event(ReplQueryEvent event, NetworkTaskState& state);
void handle_pin_request_event(PinRequestEvent event, NetworkTaskState& state);

// The log name of a pin answer's status byte.
const char* pin_status_name(std::uint8_t status);

}  // namespace qb::desktop
