/*
 * Gives parse_host_options argument lists together with a token value and compares the options or
 * the error. Either --headless or --test-bridge-port turns the test bridge on, and the bridge then
 * demands a token that is long enough. The token is passed as a parameter, so these tests never
 * touch the real environment.
 */
#include "desktop/src/host/host_options.h"

#include <gtest/gtest.h>

namespace qb::desktop::host::host_options_test {
namespace {

TEST(HostOptions, ReadsTheBridgeFlagsAndTakesTheTokenFromTheEnvironment) {
  const std::string token(32, 't');
  // One character below the 32 of the accepted token, which fixes the limit from both sides. Both
  // strings must outlive the table, whose rows hold pointers into them.
  const std::string one_short(31, 'x');
  struct Case {
    std::vector<std::string> args;
    // Null stands for a variable that is not set.
    const char* token;
    bool ok;
    bool headless = false;
    bool bridge = false;
    int port = 0;
    std::string error = {};
  };
  // A port flag at the end of the list needs a port, but one with nothing behind its equals sign
  // has an invalid port. 65536 is one above the largest port, and 80x shows that the whole text
  // must be a number.
  const std::vector<Case> cases = {
      {{}, nullptr, true},
      {{"--data-dir", "/tmp/x"}, nullptr, true},
      {{"--headless"}, token.c_str(), true, true, true, 0},
      {{"--test-bridge-port", "4567"}, token.c_str(), true, false, true, 4567},
      {{"--test-bridge-port=0", "--headless"}, token.c_str(), true, true, true, 0},
      {{"--headless"}, nullptr, false, false, false, 0, "test bridge token too short"},
      {{"--test-bridge-port", "1"}, "short", false, false, false, 0, "test bridge token too short"},
      {{"--headless"}, one_short.c_str(), false, false, false, 0, "test bridge token too short"},
      {{"--test-bridge-port"}, token.c_str(), false, false, false, 0, "--test-bridge-port needs a port"},
      {{"--test-bridge-port", "65536"}, token.c_str(), false, false, false, 0, "invalid --test-bridge-port"},
      {{"--test-bridge-port", "-1"}, token.c_str(), false, false, false, 0, "invalid --test-bridge-port"},
      {{"--test-bridge-port", "80x"}, token.c_str(), false, false, false, 0, "invalid --test-bridge-port"},
      {{"--test-bridge-port="}, token.c_str(), false, false, false, 0, "invalid --test-bridge-port"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    auto r = parse_host_options(c.args, c.token);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().exit_status, 101);
      EXPECT_EQ(r.error().message, c.error);
      // A refused row has no options to compare.
      continue;
    }
    EXPECT_EQ(r->headless, c.headless);
    EXPECT_EQ(r->test_bridge, c.bridge);
    EXPECT_EQ(r->test_bridge_port, c.port);
    EXPECT_EQ(r->test_bridge_token, c.bridge ? token : "");
  }
}

}  // namespace
}  // namespace qb::desktop::host::host_options_test
