#include "desktop/src/swarm_task/bootstrap_reconnect.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>

#include "base/testing/test_support.h"

namespace qb::desktop::bootstrap_reconnect_test {
namespace {

using namespace std::chrono_literals;

// Loops over a handle whose command channel the test reads, on a clock the test moves.
struct ReconnectTest : ::testing::Test {
  ::qb::testing::TempDir dir;
  asio::io_context io;
  ManualClock clock;
  NetworkChannels ch = make_network_channels(io.get_executor());
  NetworkHandle handle{io.get_executor(), ch.commands, ch.downloads, ch.seeks, clock};
  Cell<NetworkStatus> status = make_cell<NetworkStatus>();

  void write_book(const std::string& text) { std::ofstream(dir / "bootstrap_nodes.txt") << text; }

  void start() {
    start_bootstrap_reconnect(dir.path(), status, handle);
    settle();
  }
  void settle() {
    io.restart();
    io.poll();
  }
  // Moves the clock by `d` and returns the addresses the loop queued dials to.
  std::vector<std::string> after(Duration d) {
    clock.advance(d);
    settle();
    std::vector<std::string> dialed;
    while (auto cmd = ch.commands.try_receive())
      if (auto* dial = std::get_if<net_cmd::Dial>(&*cmd)) dialed.push_back(dial->addr.to_string());
    settle();
    return dialed;
  }
};

TEST_F(ReconnectTest, RedialsThePublicBookLinesWithGrowingPauses) {
  write_book(
      "/ip4/198.51.100.7/tcp/4001\n"
      "/ip4/192.168.1.9/tcp/4001\n"
      "http://198.51.100.8:4002/\n"
      "/not-an-address\n"
      "http://\n");
  start();
  const std::vector<std::string> both = {"/ip4/198.51.100.7/tcp/4001", "/ip4/198.51.100.8/tcp/4002"};
  EXPECT_TRUE(after(4s).empty());
  EXPECT_EQ(after(1s), both);
  const std::vector<Duration> pauses = {10s, 20s, 40s, 60s, 60s};
  for (auto pause : pauses) {
    SCOPED_TRACE(pause.count());
    EXPECT_TRUE(after(pause - 1s).empty());
    EXPECT_EQ(after(1s), both);
  }
  // The book is read afresh at each attempt.
  write_book("/ip4/198.51.100.9/tcp/4001\n");
  EXPECT_EQ(after(60s), std::vector<std::string>{"/ip4/198.51.100.9/tcp/4001"});
  // An active relay ends it at its next check.
  status->with([](NetworkStatus& s) { s.relay_active = true; });
  EXPECT_TRUE(after(60s).empty());
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(ReconnectTest, EachLoopEndsAtItsFirstCheckAfterTheRelayIsBack) {
  write_book("/ip4/198.51.100.7/tcp/4001\n");
  start();
  EXPECT_EQ(after(5s).size(), 1u);
  start();  // a second bootstrap node lost
  EXPECT_EQ(clock.sleepers(), 2u);
  status->with([](NetworkStatus& s) { s.relay_active = true; });
  EXPECT_TRUE(after(5s).empty());  // the second loop's first check
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_TRUE(after(5s).empty());  // the first loop's pause was 10 s
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(ReconnectTest, AMissingOrPrivateBookDialsNothingAndGoesOn) {
  start();
  EXPECT_TRUE(after(5s).empty());
  write_book("/ip4/192.168.1.9/tcp/4001\n/ip4/10.0.0.1/tcp/4001\n");
  EXPECT_TRUE(after(10s).empty());
  EXPECT_EQ(clock.sleepers(), 1u);
}

}  // namespace
}  // namespace qb::desktop::bootstrap_reconnect_test
