// The program's run_host: headless in the process as it is; the window from its shared
// object (desktop/src/host/gtk/window_module.h), opened only then.
#pragma once

#include "desktop/src/host/host_config.h"

namespace qb::desktop::app {

int run_host(host::HostConfig config);

}  // namespace qb::desktop::app
