#include "desktop/app/host_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <system_error>

#include "desktop/src/host/gtk/window_module.h"
#include "desktop/src/host/headless_host.h"

namespace qb::desktop::app {

namespace {

// The window's object beside the program's file (not beside its name: a restart runs
// /proc/self/exe, and the program may be reached through a link).
std::filesystem::path module_path() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return kQbWindowModuleFile;
  return exe.parent_path() / kQbWindowModuleFile;
}

}  // namespace

int run_host(host::HostConfig config) {
  if (!config.assets) config.assets = &host::app_assets();
  if (config.options.headless) return host::run_headless(std::move(config));
  const auto path = module_path();
  // RTLD_NOW: a symbol it lacks is found here, before anything of the window runs. The
  // object stays loaded for the life of the process (GTK cannot be unloaded).
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "window host: cannot load %s: %s\n", path.c_str(), why ? why : "unknown error");
    return 101;
  }
  auto run = reinterpret_cast<QbWindowModuleRun>(::dlsym(handle, kQbWindowModuleEntry));
  if (!run) {
    std::fprintf(stderr, "window host: %s has no %s\n", path.c_str(), kQbWindowModuleEntry);
    return 101;
  }
  return run(&config);
}

}  // namespace qb::desktop::app
