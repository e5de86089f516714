/*
 * Checks how the pool grows, shrinks, orders its work and stops. Latches hold tasks at known
 * points so that thread counts can be observed while work is blocked, and changes that happen on
 * other threads are awaited by polling with a generous limit. Short idle times are used where
 * threads must end, long ones where they must stay.
 */
#include "base/src/elastic_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <vector>

namespace qb::elastic_pool_test {
namespace {

using namespace std::chrono_literals;

// Polls `ready` until it holds, for at most 30 s.
bool eventually(const std::function<bool()>& ready) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (ready()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline, in case the condition came true during the final sleep.
  return ready();
}

TEST(ElasticPool, StartsThreadsAsWorkArrivesUpToItsBoundAndEndsThemWhenIdle) {
  ElasticPool pool("qb-elastic", 3, 200ms);
  EXPECT_EQ(pool.threads(), 0u);
  std::latch release(1);
  std::atomic<int> running = 0, most = 0, done = 0;
  for (int i = 0; i < 5; ++i) {
    pool.post([&] {
      const int now = ++running;
      // Raises `most` to `now` unless it is already as high. A failed exchange reloads `seen`, so
      // with now 2 and a rival storing 3 the loop ends without lowering the value.
      for (int seen = most.load(); seen < now && !most.compare_exchange_weak(seen, now);) {
      }
      release.wait();
      --running;
      ++done;
    });
  }
  // Three tasks block on the latch and fill the bound, which leaves the other two queued until the
  // release.
  ASSERT_TRUE(eventually([&] { return running == 3; }));
  EXPECT_EQ(pool.threads(), 3u);
  release.count_down();
  ASSERT_TRUE(eventually([&] { return done == 5; }));
  EXPECT_EQ(most, 3);
  // Idle threads end; the next work starts one again.
  ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }));
  std::promise<unsigned> ran;
  // The count is read inside the task, while its thread is certainly alive; read afterwards it
  // could already be zero.
  pool.post([&] { ran.set_value(pool.threads()); });
  auto threads = ran.get_future();
  ASSERT_EQ(threads.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(threads.get(), 1u);
}

TEST(ElasticPool, WorkRunsInArrivalOrder) {
  // With a single thread, `order` needs no lock, and waiting for the last task's promise makes it
  // readable here.
  ElasticPool pool("qb-elastic", 1, 10s);
  std::vector<int> order;
  std::promise<void> last;
  for (int i = 0; i < 50; ++i) pool.post([&order, i] { order.push_back(i); });
  pool.post([&] { last.set_value(); });
  ASSERT_EQ(last.get_future().wait_for(30s), std::future_status::ready);
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(ElasticPool, RunOnResumesOnTheCallersExecutorWithTheResultOrNoneWhenItThrows) {
  ElasticPool pool("qb-elastic", 2, 10s);
  asio::io_context io;
  const auto caller = std::this_thread::get_id();
  std::thread::id worker, resumed;
  std::optional<int> value;
  // The outer optional tells that run_on returned at all, the inner one that the work gave no
  // value.
  std::optional<std::optional<int>> thrown;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        value = co_await run_on(pool, [&] {
          worker = std::this_thread::get_id();
          return 42;
        });
        resumed = std::this_thread::get_id();
        thrown = co_await run_on(pool, []() -> int { throw std::runtime_error("no"); });
      },
      asio::detached);
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, caller);
  // io.run() is called on this thread, so resuming on the caller's executor means resuming here.
  EXPECT_EQ(resumed, caller);
  ASSERT_TRUE(thrown);
  EXPECT_EQ(*thrown, std::nullopt);
}

TEST(ElasticPool, StopFinishesTheRunningWorkAndDropsTheRest) {
  auto pool = std::make_unique<ElasticPool>("qb-elastic", 1, 10s);
  std::latch started(1), release(1);
  std::atomic<int> ran = 0;
  pool->post([&] {
    started.count_down();
    release.wait();
    ++ran;
  });
  pool->post([&] { ++ran; });
  // The first task must be running before the stop, or it could be dropped along with the second.
  started.wait();
  std::thread stopper([&] { pool->stop(); });
  // stop() cannot finish while the task waits on the latch. Releasing it before the pool is marked
  // stopped could let the worker take the second task.
  EXPECT_TRUE(eventually([&] { return pool->stopped(); }));
  release.count_down();
  stopper.join();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(pool->threads(), 0u);
  pool->post([&] { ++ran; });  // after the stop: dropped
  pool.reset();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace qb::elastic_pool_test
