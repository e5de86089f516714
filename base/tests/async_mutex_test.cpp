/*
 * Checks mutual exclusion, arrival order, cancellation and guard lifetime of the coroutine mutex.
 * The ordering and cancellation tests run on one io_context in a single thread, which makes the
 * interleaving repeatable; the last test uses a four-thread pool to get real contention. A final
 * try_lock often serves as the probe that nothing still holds the lock.
 */
#include "base/src/async_mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

#include "base/src/channel.h"
#include "base/src/clock.h"

namespace qb::async_mutex_test {
namespace {

using namespace std::chrono_literals;

TEST(AsyncMutex, TryLockNeverWaitsAndTheGuardReleases) {
  AsyncMutex m;
  {
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_FALSE(m.try_lock());
    // The optional stays engaged with a moved-from guard; ownership now ends with `moved`, at the
    // close of the block.
    AsyncMutex::Guard moved = std::move(*g);
    EXPECT_FALSE(m.try_lock());
  }
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrderAcrossSuspension) {
  asio::io_context io;
  AsyncLocked<std::vector<int>> cell;
  ManualClock clock;
  // Nothing receives from this channel, so its capacity must cover the four sends made under the
  // lock.
  Channel<int> done(io.get_executor(), 8);
  // The first holder keeps the lock across a suspension; the others queue behind it.
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> Task<void> {
          auto g = co_await cell.lock();
          g->push_back(i);
          if (i == 0) {
            // Each post suspends with the guard still alive, which gives the other coroutines
            // their turn to reach lock() and queue.
            co_await asio::post(asio::use_awaitable);
            co_await asio::post(asio::use_awaitable);
          }
          co_await done.send(i);
        },
        asio::detached);
  }
  io.run();
  auto g = cell.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, (std::vector<int>{0, 1, 2, 3}));
}

TEST(AsyncMutex, ACancelledWaitNeitherTakesNorLosesTheLock) {
  asio::io_context io;
  AsyncMutex m;
  ManualClock clock;
  bool second_got_it = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        using namespace asio::experimental::awaitable_operators;
        auto held = m.try_lock();
        // This wait loses the race against an immediate timer and is cancelled.
        auto r = co_await (m.lock() || clock.sleep_for(0s));
        EXPECT_EQ(r.index(), 1u);
        // Released only after the wait was cancelled: a leftover queue entry would be handed the
        // lock here and the next lock() would never complete.
        held.reset();
        auto g = co_await m.lock();
        second_got_it = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(second_got_it);
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, LocksFromManyThreadsExcludeEachOther) {
  asio::thread_pool pool(4);
  AsyncMutex m;
  // Only the mutex protects these plain integers. `finished` is atomic because it is raised after
  // the last guard is gone.
  int inside = 0;
  int max_inside = 0;
  long total = 0;
  std::atomic<int> finished{0};
  for (int t = 0; t < 64; ++t) {
    asio::co_spawn(
        pool,
        [&]() -> Task<void> {
          for (int k = 0; k < 50; ++k) {
            auto g = co_await m.lock();
            max_inside = std::max(max_inside, ++inside);
            ++total;
            // The coroutine may resume on another pool thread while holding the lock, so ownership
            // must not depend on the thread.
            co_await asio::post(asio::use_awaitable);
            --inside;
          }
          ++finished;
        },
        asio::detached);
  }
  pool.join();
  EXPECT_EQ(finished.load(), 64);
  EXPECT_EQ(total, 64 * 50);
  EXPECT_EQ(max_inside, 1);
}

}  // namespace
}  // namespace qb::async_mutex_test
