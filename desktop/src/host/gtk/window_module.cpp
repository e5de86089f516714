/*
 * Exports one unmangled C entry that moves the caller's config into run_window.
 */
#include "desktop/src/host/gtk/window_module.h"

#include "desktop/src/host/gtk/run_window.h"

extern "C" __attribute__((visibility("default"))) int qb_window_module_run(
    qb::desktop::host::HostConfig* config) {
  return qb::desktop::host::run_window(std::move(*config));
}
