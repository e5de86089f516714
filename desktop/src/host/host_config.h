// What start-up hands the window host: the host's options, the command dispatcher, the
// setup hook and the shutdown hooks, and what the host tells the setup hook (the
// application handle and the page origins the media server must admit). Plain records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/src/host/app_handle.h"
#include "desktop/src/host/assets.h"
#include "desktop/src/host/host_options.h"

namespace qb::desktop::host {

// The page's one origin in the window.
inline constexpr const char* kPageOrigin = "quillbeam://app";

// What the setup hook gets, on the main thread, once the window (or in headless mode the
// test bridge) exists.
struct HostSession {
  std::shared_ptr<AppHandle> app;
  // The origins the media server admits, the window's page origin first; the test bridge's
  // origin (http://127.0.0.1:P) when it runs.
  std::vector<std::string> media_origins;
  std::string test_bridge_address;  // "http://127.0.0.1:P/" while the test bridge runs
};

struct HostConfig {
  HostOptions options;
  // The whole command line, program name first: the restart runs it again.
  std::vector<std::string> argv;
  std::filesystem::path data_dir;  // the web view's profile lives in its folder webview/
  std::uint16_t media_port = 0;    // named by the page policy
  // The command dispatcher (Dispatcher::invoke_handler): true when it took the call.
  std::function<bool(Call&)> dispatch;
  // Runs once on the main thread after the window or the bridge exists.
  std::function<void(const HostSession&)> setup;
  // Run in order before the process restarts or the host returns (start-up's log flush).
  std::vector<std::function<void()>> shutdown_hooks;
  // The page's files; the application's when null.
  const AssetTable* assets = nullptr;

  // For the host's own tests only; empty in the application.
  struct TestSeams {
    std::string start_path = "/";  // the page the window opens
    // Origins (e.g. "http://127.0.0.1:4000") a test page may frame and the window may be
    // led to, to show that their messages never reach the commands.
    std::vector<std::string> foreign_origins;
  } test;
};

}  // namespace qb::desktop::host
