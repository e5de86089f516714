// The window alone: what run_host runs when --headless is not given. The program loads it
// from its own shared object (window_module.h), so that a headless node never maps GTK and
// WebKitGTK; the host's test fixture links it directly.
#pragma once

#include "desktop/src/host/host_config.h"

namespace qb::desktop::host {

// Runs the window until it is closed; the status as for run_host.
int run_window(HostConfig config);

}  // namespace qb::desktop::host
