// The window's shared object: GTK, WebKitGTK and the window code, loaded by the program only
// when a window is to be shown. It takes the program's own symbols (the program is linked to
// export them) and offers one C entry, looked up by name.
#pragma once

#include "desktop/src/host/host_config.h"

// The file's name, found in the program's own folder.
inline constexpr const char* kQbWindowModuleFile = "quillbeam-window.so";
inline constexpr const char* kQbWindowModuleEntry = "qb_window_module_run";

// run_window on *config (moved from); the status as for run_host.
extern "C" int qb_window_module_run(qb::desktop::host::HostConfig* config);
using QbWindowModuleRun = int (*)(qb::desktop::host::HostConfig*);
