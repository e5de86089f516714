// run_host with the window linked in (the host's test fixture).
#include "desktop/src/host/gtk/run_host.h"

#include "desktop/src/host/gtk/run_window.h"
#include "desktop/src/host/headless_host.h"

namespace qb::desktop::host {

int run_host(HostConfig config) {
  if (!config.assets) config.assets = &app_assets();
  if (config.options.headless) return run_headless(std::move(config));
  return run_window(std::move(config));
}

}  // namespace qb::desktop::host
