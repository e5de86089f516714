/*
 * Runs the host without a window and turns every request to end into one byte on a pipe. Stop
 * signals write 'q' and the core's restart callback writes 'r'; the main thread sleeps in poll
 * until the first byte comes, and that byte decides between returning 0 and running the program
 * again. Either way the bridge stops first and the shutdown hooks run after it.
 */
#include "desktop/src/host/headless_host.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/src/log.h"
#include "desktop/src/host/bridge_core.h"
#include "desktop/src/host/test_bridge.h"
#include "desktop/src/platform/system_open.h"

namespace qb::desktop::host {

namespace {

// Written by the signal handler and by the restart: 'q' to stop, 'r' to restart.
int g_wake_fd = -1;

// Does nothing but write, which is async-signal-safe; the real shutdown happens in run_headless.
void on_stop_signal(int) {
  const char c = 'q';
  if (g_wake_fd >= 0) [[maybe_unused]]
    auto n = ::write(g_wake_fd, &c, 1);
}

}  // namespace

void run_shutdown_hooks(const HostConfig& config) {
  for (const auto& hook : config.shutdown_hooks) {
    try {
      if (hook) hook();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shutdown hook failed: %s\n", e.what());
    }
  }
}

int run_headless(HostConfig config) {
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of the process that a restart starts.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "headless host: cannot make its pipe\n");
    return 101;
  }
  const int wake_write = pipe_fds[1];
  BridgeCore core(BridgeServices{config.dispatch,
                                 [](const std::string& url) -> std::expected<void, std::string> {
                                   auto r = platform::open_url_with_system(url);
                                   if (!r) return std::unexpected(r.error().text());
                                   return {};
                                 },
                                 config.data_dir});
  core.set_restart([wake_write] {
    const char c = 'r';
    [[maybe_unused]] auto n = ::write(wake_write, &c, 1);
  });
  TestBridgeConfig bc;
  bc.port = config.options.test_bridge_port;
  bc.token = config.options.test_bridge_token;
  bc.assets = config.assets;
  bc.policy.media_port = config.media_port;
  auto bridge = TestBridge::start(core, std::move(bc));
  if (!bridge) {
    std::fprintf(stderr, "%s\n", bridge.error().text().c_str());
    return 101;
  }
  std::printf("TEST-BRIDGE %s\n", (*bridge)->address().c_str());
  // Standard output into a pipe is buffered, so without the flush a waiting reader would not see
  // the address.
  std::fflush(stdout);

  // Set before the handlers are installed, so a signal during setup already leaves its byte in the
  // pipe.
  g_wake_fd = wake_write;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  HostSession session{
      core.app(), {fmt::format("http://127.0.0.1:{}", (*bridge)->port())}, (*bridge)->address()};
  if (config.setup) config.setup(session);

  char reason = 'q';
  for (;;) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      // A signal interrupts poll after its handler has written, so the next poll returns at once.
      if (errno == EINTR) continue;
      break;
    }
    if (::read(pipe_fds[0], &reason, 1) == 1) break;
  }
  (*bridge)->stop();
  if (reason == 'r') {
    log::info(kLogTarget, "[HOST] restarting");
  } else {
    log::info(kLogTarget, "[HOST] stopping");
  }
  run_shutdown_hooks(config);
  g_wake_fd = -1;
  // The hooks had to run before this, since a successful exec never returns.
  if (reason == 'r') {
    auto err = platform::exec_self(config.argv);
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 101;
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  return 0;
}

}  // namespace qb::desktop::host
