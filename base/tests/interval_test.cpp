#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

#include "base/src/clock.h"
#include "base/src/runtime.h"

namespace qb::interval_test {
namespace {

using Millis = std::chrono::milliseconds;

// Ticks an interval for ever on a private io_context and records when each tick came.
struct Ticker {
  ManualClock clock;
  asio::io_context io;
  std::vector<long> ticks_ms;

  Ticker(Duration period, Duration first_delay, MissedTicks missed) {
    asio::co_spawn(
        io,
        [](Ticker* t, Duration period, Duration first_delay, MissedTicks missed) -> Task<void> {
          Interval iv(t->clock, period, first_delay, missed);
          for (;;) {
            co_await iv.tick();
            t->ticks_ms.push_back(
                std::chrono::duration_cast<Millis>(t->clock.now().time_since_epoch()).count());
          }
        }(this, period, first_delay, missed),
        asio::detached);
    io.poll();
  }
  // Moves the clock to `at_ms` and runs everything that became ready.
  void to(long at_ms) {
    clock.advance(Millis(at_ms) - std::chrono::duration_cast<Millis>(clock.now().time_since_epoch()));
    io.restart();
    io.poll();
  }
};

TEST(Interval, LateTicksFollowTheChosenMode) {
  // One tick per second; the ticker is back late by 1.5 periods at 3.5 s and by less than
  // a period at 6.8 s (skip's grid) and 7.3 s (delay's).
  const std::vector<long> stops = {1000, 3500, 4000, 5000, 6000, 6800, 7300, 7500, 8000, 8300};
  struct Case {
    const char* what;
    MissedTicks mode;
    std::vector<long> ticks;
  };
  const std::vector<Case> cases = {
      // A long stall moves the grid to the late tick; a short one keeps it.
      {"skip", MissedTicks::Skip, {0, 1000, 3500, 5000, 6000, 6800, 7500}},
      // The tick owed for 3 s comes at once after the one owed for 2 s; the grid stays.
      {"catch-up", MissedTicks::CatchUp, {0, 1000, 3500, 3500, 4000, 5000, 6000, 7300, 8000}},
      // Every late tick moves the grid: never two ticks closer than a period.
      {"delay", MissedTicks::Delay, {0, 1000, 3500, 5000, 6000, 7300, 8300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ticker t(1s, Duration::zero(), c.mode);
    EXPECT_EQ(t.ticks_ms, std::vector<long>{0}) << "the first tick is immediate";
    for (long at : stops) t.to(at);
    EXPECT_EQ(t.ticks_ms, c.ticks);
  }
}

TEST(Interval, AFirstDelayComesBeforeTheFirstTickInEveryMode) {
  for (auto mode : {MissedTicks::Skip, MissedTicks::CatchUp, MissedTicks::Delay}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Ticker t(500ms, 2s, mode);
    EXPECT_TRUE(t.ticks_ms.empty());
    t.to(1999);
    EXPECT_TRUE(t.ticks_ms.empty());
    t.to(2000);
    t.to(2500);
    t.to(3000);
    EXPECT_EQ(t.ticks_ms, (std::vector<long>{2000, 2500, 3000})) << "on time, every mode keeps the grid";
  }
}

TEST(Interval, CatchingUpReplaysEveryMissedDeadlineOnce) {
  Ticker t(500ms, Duration::zero(), MissedTicks::CatchUp);
  t.to(2200);  // owed: 500, 1000, 1500, 2000
  EXPECT_EQ(t.ticks_ms, (std::vector<long>{0, 2200, 2200, 2200, 2200}));
  t.to(2499);
  EXPECT_EQ(t.ticks_ms.size(), 5u);
  t.to(2500);
  EXPECT_EQ(t.ticks_ms.back(), 2500);
  EXPECT_EQ(t.ticks_ms.size(), 6u);
}

}  // namespace
}  // namespace qb::interval_test
