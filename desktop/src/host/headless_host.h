// The host without a window (--headless): only the test bridge serves the page, so the
// whole back end runs on a machine without a display. Runs on the calling (main) thread.
#pragma once

#include "desktop/src/host/host_config.h"

namespace qb::desktop::host {

// Starts the test bridge over `config.assets` (which must be set), prints "TEST-BRIDGE
// http://127.0.0.1:<port>/" on standard output, runs the setup hook and serves until SIGINT or SIGTERM (then
// returns 0) or a restart (then the process is replaced). Returns 101 when the bridge cannot start or the
// restart fails, after writing why on standard error.
int run_headless(HostConfig config);

// Runs the shutdown hooks in order; one that throws does not stop the others.
void run_shutdown_hooks(const HostConfig& config);

}  // namespace qb::desktop::host
