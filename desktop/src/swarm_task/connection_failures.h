// The network task's reactions to connections that failed before they were established:
// the failure streak that marks unreachable peers dead, routing-table pruning of dead and
// stale circuit addresses, the purge of peers that answer under another identity, the
// back-off from circuits that cannot work and the fallback dial through our relay.
#pragma once

#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

inline constexpr Duration kCircuitDenyPeriod = std::chrono::seconds(300);
inline constexpr Duration kRelayDialInterval = std::chrono::seconds(15);

void on_incoming_connection_error(const p2p::swarm_event::IncomingConnectionError& e,
                                  NetworkTaskState& state);
void on_outgoing_connection_error(const p2p::swarm_event::OutgoingConnectionError& e,
                                  NetworkTaskState& state);

// The tick's upkeep: drops circuit denials and relay-dial marks past their window, and
// health records with no dead period and no failure in the last hour.
void prune_failure_books(FailureState& failures, TimePoint now);

}  // namespace qb::desktop
