// The window host's entry for start-up: the QuillBeam window with its web view (GTK 3 and
// WebKitGTK 4.1), or with --headless only the test bridge. Runs on the process's main
// thread and returns when the window is closed; a restart replaces the process instead.
#pragma once

#include "desktop/src/host/host_config.h"

namespace qb::desktop::host {

// Runs the host until the window is closed (or, headless, until SIGINT or SIGTERM) and
// returns the process's exit status: 0, or 101 after writing why on standard error when
// the window or the test bridge cannot run or a restart fails. With --test-bridge-port the
// test bridge runs beside the window and "TEST-BRIDGE http://127.0.0.1:<port>/" is printed
// on standard output.
int run_host(HostConfig config);

}  // namespace qb::desktop::host
