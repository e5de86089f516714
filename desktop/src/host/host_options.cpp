/*
 * Reads the host's own flags out of the argument list and skips the rest. The port may follow its
 * flag as the next argument or after '='; if it is given twice, the last one wins. The token is
 * looked at only when a flag has turned the test bridge on.
 */
#include "desktop/src/host/host_options.h"

#include <charconv>
#include <cstdlib>
#include <vector>

namespace qb::desktop::host {

std::expected<HostOptions, HostOptionsError> parse_host_options(std::span<const std::string> args,
                                                                const char* token) {
  HostOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--headless") {
      o.headless = true;
      o.test_bridge = true;
      continue;
    }
    std::string_view value;
    if (a == "--test-bridge-port") {
      if (i + 1 >= args.size())
        return std::unexpected(HostOptionsError{101, "--test-bridge-port needs a port"});
      value = args[++i];
    } else if (a.starts_with("--test-bridge-port=")) {
      value = a.substr(std::string_view("--test-bridge-port=").size());
    } else {
      continue;
    }
    unsigned port = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    // The whole value must be a number: "80x" stops at 'x' and fails. Parsing into unsigned lets
    // 70000 be refused here instead of wrapping to 4464 in the cast.
    if (ec != std::errc() || end != value.data() + value.size() || port > 65535 || value.empty()) {
      return std::unexpected(HostOptionsError{101, "invalid --test-bridge-port"});
    }
    o.test_bridge = true;
    o.test_bridge_port = static_cast<std::uint16_t>(port);
  }
  if (o.test_bridge) {
    // An unset variable counts as empty and so fails the length check.
    const std::string_view t = token ? token : "";
    if (t.size() < kMinTestBridgeTokenBytes) {
      return std::unexpected(HostOptionsError{101, "test bridge token too short"});
    }
    o.test_bridge_token = std::string(t);
  }
  return o;
}

std::expected<HostOptions, HostOptionsError> host_options_from_process(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_host_options(args, std::getenv(kTestBridgeTokenEnv));
}

}  // namespace qb::desktop::host
