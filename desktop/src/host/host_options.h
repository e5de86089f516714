// The window host's options from the command line and the environment: --headless (no
// window or display, the test bridge only) and --test-bridge-port P (default 0); the test
// bridge's token comes from QB_TEST_BRIDGE_TOKEN only, never from the command line, which
// any local user can read. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qb::desktop::host {

inline constexpr const char* kTestBridgeTokenEnv = "QB_TEST_BRIDGE_TOKEN";
inline constexpr std::size_t kMinTestBridgeTokenBytes = 32;

struct HostOptions {
  bool headless = false;
  bool test_bridge = false;  // on with either flag
  std::uint16_t test_bridge_port = 0;
  std::string test_bridge_token;
};

// Why the host cannot start, with the process's exit status.
struct HostOptionsError {
  int exit_status = 101;
  std::string message;
};

// `args` are the program's arguments after its name; arguments that are not the host's are
// left to others. `token` is the environment's value (null when unset).
std::expected<HostOptions, HostOptionsError> parse_host_options(std::span<const std::string> args,
                                                                const char* token);
// The same from main's argc/argv and the process environment.
std::expected<HostOptions, HostOptionsError> host_options_from_process(int argc, char** argv);

}  // namespace qb::desktop::host
