/*
 * Exercises the coroutine tools: blocking work on a pool, channels, one-shot replies, clocks with
 * timeouts, and detached tasks. Some tests use a Runtime with its own threads and wait in
 * block_on; others drive an io_context by hand on the test's thread. With a ManualClock the order
 * matters: spawn, poll so that the coroutines reach their waits, advance the clock, then poll
 * again so that the woken ones run. The coroutines write their results into locals of the test,
 * which must outlive them.
 */
#include "base/src/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <functional>
#include <thread>
#include <variant>

#include "base/src/channel.h"
#include "base/src/clock.h"

namespace qb::runtime_test {
namespace {

TEST(RunBlocking, RunsOnThePoolAndResumesWithTheResult) {
  Runtime rt(2, 2);
  std::thread::id pool_thread;
  auto main_id = std::this_thread::get_id();
  // The lambda is called at once and yields a task that reads its captures through the closure
  // object. That object is a temporary which lives until block_on returns, long enough for the
  // task.
  int v = block_on([&]() -> Task<int> {
    co_return co_await run_blocking(rt.blocking_pool(), [&] {
      pool_thread = std::this_thread::get_id();
      return 41 + 1;
    });
  }());
  EXPECT_EQ(v, 42);
  EXPECT_NE(pool_thread, main_id);
}

TEST(RunBlocking, PropagatesExceptions) {
  Runtime rt(1, 1);
  EXPECT_THROW(block_on([&]() -> Task<int> {
                 // The inner lambda only throws, so it needs its stated return type; a deduced one
                 // would be void and give co_return no int. The exception has to travel from the
                 // pool through the co_await and out of block_on.
                 co_return co_await run_blocking(rt.blocking_pool(),
                                                 []() -> int { throw std::runtime_error("disk on fire"); });
               }()),
               std::runtime_error);
}

TEST(Channel, BoundedTrySendAndOrderedDelivery) {
  asio::io_context io;
  // The io_context is never run here: the try_ calls must finish on the spot, without help from an
  // event loop.
  Channel<int> ch(io.get_executor(), 2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));  // full: dropped, never waits
  EXPECT_EQ(ch.try_receive(), 1);
  EXPECT_EQ(ch.try_receive(), 2);
  EXPECT_FALSE(ch.try_receive());
}

TEST(Channel, CloseDeliversWhatIsBufferedThenEnds) {
  Runtime rt(2, 1);
  Channel<int> ch(rt.executor(), 8);
  ASSERT_TRUE(ch.try_send(7));
  ch.close();
  EXPECT_FALSE(ch.try_send(8));
  auto got = block_on([&]() -> Task<std::vector<int>> {
    // An empty optional means closed and drained, which ends the loop. The 7 sent before the close
    // still comes first.
    std::vector<int> out;
    while (auto v = co_await ch.receive()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, std::vector<int>{7});
}

TEST(Channel, SendersOnManyThreadsAllArrive) {
  Runtime rt(4, 1);
  // Four places for 800 values force the senders to wait for room again and again.
  Channel<int> ch(rt.executor(), 4);
  constexpr int kPerSender = 200;
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    // The sender's number is captured by value, because the loop variable changes while the
    // threads start. Sender 3 sends 600 to 799, so together the four send each number from 0 to
    // 799 once.
    senders.emplace_back([&, s] {
      block_on([&]() -> Task<void> {
        for (int i = 0; i < kPerSender; ++i) EXPECT_TRUE(co_await ch.send(s * kPerSender + i));
      }());
    });
  }
  // Receiving must come before the joins: with nobody taking values, the senders would wait on a
  // full channel and join would not return.
  long sum = block_on([&]() -> Task<long> {
    long total = 0;
    for (int i = 0; i < 4 * kPerSender; ++i) total += *(co_await ch.receive());
    co_return total;
  }());
  for (auto& t : senders) t.join();
  const long n = 4 * kPerSender;
  // The sum is 800 * 799 / 2 = 319600. It does not depend on the order of arrival, which is not
  // fixed between threads.
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(Channel, TimedSendGivesUpWhenNoRoomInTime) {
  ManualClock clock;
  asio::io_context io;
  Channel<int> ch(io.get_executor(), 1);
  ASSERT_TRUE(ch.try_send(1));
  // Empty means that the send is still waiting, false that it gave up, true that the value went
  // in.
  std::optional<bool> result;
  asio::co_spawn(
      io, [&]() -> Task<void> { result = co_await ch.timed_send(2, clock, 10s); }, asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  // An io_context that has run out of work stays stopped until restart, and a later run_for would
  // return at once.
  io.restart();
  // Real time has passed but the manual clock has not moved, so the ten seconds cannot be over.
  EXPECT_FALSE(result);
  clock.advance(10s);
  io.run_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(ch.try_receive(), 1);
  // The value that timed out must not slip into the channel later, now that there is room.
  EXPECT_FALSE(ch.try_receive());
}

TEST(Channel, TimedSendSucceedsWhenRoomAppears) {
  ManualClock clock;
  asio::io_context io;
  Channel<int> ch(io.get_executor(), 1);
  ASSERT_TRUE(ch.try_send(1));
  std::optional<bool> result;
  asio::co_spawn(
      io, [&]() -> Task<void> { result = co_await ch.timed_send(2, clock, 10s); }, asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  io.restart();
  // Taking the 1 out makes the room. The clock is never advanced here, so only that can complete
  // the send.
  EXPECT_EQ(ch.try_receive(), 1);
  io.run_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(ch.try_receive(), 2);
}

TEST(OneShot, DeliversTheReply) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<std::string>(io.get_executor());
  // The reply is sent before anyone waits for it, so it must be kept until receive is called.
  EXPECT_TRUE(tx.send("done"));
  auto got = block_on([&]() -> Task<std::optional<std::string>> { co_return co_await rx.receive(); }());
  EXPECT_EQ(got, "done");
}

TEST(OneShot, DroppedSenderIsReportedAsAbsence) {
  asio::io_context io;
  auto pair = make_oneshot<int>(io.get_executor());
  { auto gone = std::move(pair.sender); }
  // The sender was destroyed in the block above; without a signal from that, this receive would
  // wait forever.
  auto got = block_on([&]() -> Task<std::optional<int>> { co_return co_await pair.receiver.receive(); }());
  EXPECT_FALSE(got);
}

TEST(OneShot, SendAfterReceiverIsGoneFails) {
  asio::io_context io;
  auto pair = make_oneshot<int>(io.get_executor());
  { auto gone = std::move(pair.receiver); }
  EXPECT_FALSE(pair.sender.send(1));
}

TEST(ManualClock, SleepersWakeOnlyWhenTheirDeadlinePasses) {
  ManualClock clock;
  asio::io_context io;
  std::vector<int> woke;
  // The deadlines are out of order, so waking in order of creation would show up as a wrong
  // sequence.
  for (int s : {60, 5, 30}) {
    asio::co_spawn(
        io,
        [&, s]() -> Task<void> {
          co_await clock.sleep_for(std::chrono::seconds(s));
          woke.push_back(s);
        },
        asio::detached);
  }
  // The sleeps start only when the coroutines run. Advancing the clock before this poll would let
  // the 29 seconds pass before any deadline was set.
  io.poll();
  EXPECT_EQ(clock.sleepers(), 3u);
  clock.advance(29s);
  io.poll();
  EXPECT_EQ(woke, std::vector<int>{5});
  // The clock now stands at exactly 60 seconds: reaching a deadline is enough to wake, and one
  // step that passes two deadlines wakes 30 before 60.
  clock.advance(31s);
  io.poll();
  EXPECT_EQ(woke, (std::vector<int>{5, 30, 60}));
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(clock.unix_seconds(), 1'700'000'060);
}

TEST(ManualClock, IntervalTicksOncePerPeriodWithoutReplayingMissedTicks) {
  // The clock is declared before the io_context and so is destroyed after it; the coroutine below
  // is still waiting on the clock when the test ends.
  ManualClock clock;
  asio::io_context io;
  int ticks = 0;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        Interval iv(clock, 3s);
        // Far more rounds than the test lets happen, so the count is limited by the clock and not
        // by the loop.
        for (int i = 0; i < 100; ++i) {
          co_await iv.tick();
          ++ticks;
        }
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(ticks, 1);  // the first tick is immediate
  clock.advance(3s);
  io.poll();
  EXPECT_EQ(ticks, 2);
  clock.advance(30s);  // a long stall yields one tick, not ten
  io.poll();
  EXPECT_EQ(ticks, 3);
  // The stall ended at 33 seconds, and one period later, at 36, the next tick is due as usual.
  clock.advance(3s);
  io.poll();
  EXPECT_EQ(ticks, 4);
}

TEST(ManualClock, WithTimeoutReportsWhichSideFinished) {
  ManualClock clock;
  asio::io_context io;
  // The outer optional tells whether the coroutine has finished, the inner one whether the
  // operation beat its timeout.
  std::optional<std::optional<int>> fast, slow;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        fast = co_await with_timeout(clock, 5s, [&]() -> Task<int> {
          co_await clock.sleep_for(1s);
          co_return 1;
        }());
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        slow = co_await with_timeout(clock, 5s, [&]() -> Task<int> {
          co_await clock.sleep_for(60s);
          co_return 2;
        }());
      },
      asio::detached);
  // A result that is itself a variant comes back whole, whichever alternative it holds.
  std::optional<std::optional<std::variant<int, std::string>>> alt;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        alt = co_await with_timeout(
            clock, 5s, []() -> Task<std::variant<int, std::string>> { co_return std::string("second"); }());
      },
      asio::detached);
  // An operation that absorbs its cancellation and answers anyway came too late all the same.
  std::optional<std::optional<int>> swallowed;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        swallowed = co_await with_timeout(clock, 5s, [&]() -> Task<int> {
          try {
            co_await clock.sleep_for(60s);
          } catch (const boost::system::system_error&) {
          }
          co_return 3;
        }());
      },
      asio::detached);
  io.poll();
  clock.advance(1s);
  io.poll();
  // One and four seconds make five, the limit given to each operation: the one-second sleep is
  // done by then, while the two of 60 seconds lose.
  clock.advance(4s);
  io.poll();
  // The outer optionals must be checked first, since the lines below dereference them.
  ASSERT_TRUE(fast && slow && alt && *alt && swallowed);
  EXPECT_FALSE(*swallowed);
  EXPECT_EQ(*fast, 1);
  EXPECT_FALSE(*slow);
  EXPECT_EQ(std::get<std::string>(**alt), "second");
  EXPECT_EQ(clock.sleepers(), 0u);  // the losing sleep was cancelled, not left behind
}

// What a clock's wait came to: its value, or the exception that left it.
struct WaitEnd {
  // Stays empty while the wait is pending and also when it ends with an exception, so an
  // unfinished wait is not mistaken for a false one.
  std::optional<bool> value;
  bool threw = false;
};

// The task is taken by value and moved into the co_await, since an awaitable can only be moved.
// The record is a reference and must live until the wait ends.
Task<void> record_wait(Task<bool> wait, WaitEnd& end) {
  try {
    end.value = co_await std::move(wait);
  } catch (const boost::system::system_error&) {
    end.threw = true;
  }
}

Task<void> record_sleep(Task<void> sleep, WaitEnd& end) {
  try {
    co_await std::move(sleep);
    end.value = true;
  } catch (const boost::system::system_error& e) {
    // Only a cancellation counts as thrown; any other error code leaves both fields untouched and
    // fails the checks.
    end.threw = e.code() == asio::error::operation_aborted;
  }
}

// Both clocks: a wait that loses a race ends quietly with false, one whose deadline comes
// ends with true, and a cancelled sleep still throws.
TEST(Clock, AWaitCancelledByARaceEndsWithFalseAndASleepThrows) {
  using namespace asio::experimental::awaitable_operators;
  struct Case {
    const char* name;
    Clock* clock;
    Duration due;                // the wait that is let run to its deadline
    std::function<void()> pass;  // lets that much time go by on the clock
  };
  ManualClock manual;
  asio::io_context io;
  SystemClock system;
  const std::vector<Case> cases = {
      {"manual", &manual, 5s, [&] { manual.advance(5s); }},
      {"system", &system, std::chrono::milliseconds(5), [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clock& clock = *c.clock;
    WaitEnd lost, came, slept;
    std::optional<std::size_t> winner;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          // The operator runs both sides and cancels the slower one. The left side returns at
          // once, so the 60-second wait always loses and the index of the result is 0.
          auto r = co_await ([]() -> Task<void> { co_return; }() || record_wait(clock.wait_for(60s), lost));
          winner = r.index();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          co_await ([]() -> Task<void> { co_return; }() || record_sleep(clock.sleep_for(60s), slept));
        },
        asio::detached);
    asio::co_spawn(io, record_wait(clock.wait_for(c.due), came), asio::detached);
    // In the second case the io_context is stopped from the first one's run, and the new
    // coroutines would not start.
    io.restart();
    // The waits must be under way before pass moves the manual clock; otherwise their deadlines
    // would be counted from the later time.
    io.poll();
    c.pass();
    io.restart();
    // Five seconds is an upper bound: the call returns once no work is left, after some
    // milliseconds for the system clock.
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(winner, 0u);
    EXPECT_EQ(lost.value, false);
    EXPECT_FALSE(lost.threw);
    EXPECT_EQ(came.value, true);
    EXPECT_TRUE(slept.threw);
    EXPECT_FALSE(slept.value);
  }
  EXPECT_EQ(manual.sleepers(), 0u);
}

// Cancelling a whole race with a timeout is still a cancellation, never a timeout.
TEST(ManualClock, CancellingAWithTimeoutRaceThrowsRatherThanTimingOut) {
  ManualClock clock;
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<bool> in_time;
  bool aborted = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        try {
          in_time =
              co_await with_timeout(clock, 60s, [&]() -> Task<void> { co_await clock.sleep_for(600s); }());
        } catch (const boost::system::system_error& e) {
          aborted = e.code() == asio::error::operation_aborted;
        }
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  // One sleeper is the 60-second limit, the other the 600-second operation.
  EXPECT_EQ(clock.sleepers(), 2u);
  // A coroutine started by co_spawn reacts only to terminal cancellation by default, so a weaker
  // type would have no effect here.
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  // Still empty: with_timeout returned neither a result nor a timeout, it threw.
  EXPECT_FALSE(in_time);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(SpawnLogged, ExceptionEndsOnlyThatTask) {
  Runtime rt(2, 1);
  std::atomic<bool> other_ran{false};
  spawn_logged(rt.executor(), "[TEST]", []() -> Task<void> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
    // it the exception would leave the call itself and not the running task.
    throw std::runtime_error("boom");
    co_return;
  });
  auto [tx, rx] = make_oneshot<int>(rt.executor());
  // The sender sits behind a shared_ptr because a value captured by a non-mutable lambda is const
  // inside it, while the object pointed to is not.
  spawn_logged(rt.executor(), "[TEST]",
               [&, tx = std::make_shared<OneShotSender<int>>(std::move(tx))]() -> Task<void> {
                 // Set before the reply goes out, so it is sure to be visible once the reply has
                 // been received.
                 other_ran = true;
                 tx->send(1);
                 co_return;
               });
  // Waiting for the reply also keeps the test from ending before the second task has run.
  auto got = block_on([&]() -> Task<std::optional<int>> { co_return co_await rx.receive(); }());
  EXPECT_EQ(got, 1);
  EXPECT_TRUE(other_ran);
}

}  // namespace
}  // namespace qb::runtime_test
