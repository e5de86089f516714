// How the node gets through NATs, as the status page shows it: the relay client's
// reservations and circuits, the outcomes of hole punching and AutoNAT's verdict, each
// folded into the shared network status and its strategy entries. The behaviours do the
// work; this only reports. Called by the network task; each call takes the status lock once,
// for a few field writes.
#pragma once

#include "desktop/src/state/app_state.h"
#include "p2p/src/autonat/events.h"
#include "p2p/src/dcutr/behaviour.h"
#include "p2p/src/relay/client.h"

namespace qb::desktop {

// One report of hole punching: a direct connection, a failure with its kind, or an upgrade
// still under way.
struct HolePunchReport {
  enum class Outcome { success, failure, in_progress } outcome = Outcome::in_progress;
  p2p::dcutr::Error::Kind failure = p2p::dcutr::Error::Kind::io;  // for a failure
};
HolePunchReport classify_hole_punch(const p2p::dcutr::Event& event);

// Each logs the event first, then updates the status; a null cell only logs.
void report_relay_client_event(const Cell<NetworkStatus>& status, const p2p::relay::ClientEvent& event);
void report_hole_punch_event(const Cell<NetworkStatus>& status, const p2p::dcutr::Event& event);
void report_hole_punch(const Cell<NetworkStatus>& status, const HolePunchReport& report);
void report_autonat_event(const Cell<NetworkStatus>& status, const p2p::autonat::Event& event);

}  // namespace qb::desktop
