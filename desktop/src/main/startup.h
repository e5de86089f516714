// The program's main routine: from the command line to a running window host. It fixes the
// data directory, starts the log, loads the identity and profile, opens the store twice,
// builds the node, runs the settings migrations and repairs, binds the media listener,
// assembles the application state and hands everything to the host, whose setup step
// starts the media server and the tasks. Runs once, on the process's main thread; every
// failure before the host runs ends the process with status 101 (see fatal.h).
#pragma once

#include <functional>

#include "desktop/src/host/host_config.h"

namespace qb::desktop {

// Runs the window host (the application passes host::run_host; the host is linked only
// into the program) and returns the process's exit status.
using HostRunner = std::function<int(host::HostConfig)>;

// Never returns: the process ends with the host's status once the host is done (0 after
// the window closed or SIGINT/SIGTERM, headless).
[[noreturn]] void run_app(int argc, char** argv, HostRunner run_host);

}  // namespace qb::desktop
