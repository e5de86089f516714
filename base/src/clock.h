// The one source of time for every delay, interval and timeout, so that tests can run
// minutes of timers in milliseconds with ManualClock. Both clocks are safe from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace qb {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Whole Unix seconds of the wall clock; 0 before 1970.
  virtual std::int64_t unix_seconds() const = 0;
  // Unix milliseconds of the wall clock; 0 before 1970.
  virtual std::uint64_t unix_millis() const = 0;
  // True once now() >= deadline; false when cancelled first, without throwing: a timeout
  // that loses its race is cancelled every time, and unwinding an exception for it costs
  // more than the race itself.
  virtual boost::asio::awaitable<bool> wait_until(TimePoint deadline) = 0;
  boost::asio::awaitable<bool> wait_for(Duration d) { return wait_until(now() + d); }
  // Completes once now() >= deadline. Cancellation throws operation_aborted.
  boost::asio::awaitable<void> sleep_until(TimePoint deadline);
  boost::asio::awaitable<void> sleep_for(Duration d) { return sleep_until(now() + d); }

  // The process-wide clock backed by the system.
  static Clock& real();
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
  std::int64_t unix_seconds() const override;
  std::uint64_t unix_millis() const override;
  boost::asio::awaitable<bool> wait_until(TimePoint deadline) override;
};

// Time stands still until advance(); sleepers whose deadline is reached wake up then.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t unix_start = 1'700'000'000);
  TimePoint now() const override;
  std::int64_t unix_seconds() const override;
  std::uint64_t unix_millis() const override;
  boost::asio::awaitable<bool> wait_until(TimePoint deadline) override;

  void advance(Duration d);
  // Number of coroutines currently asleep on this clock (tests wait for it).
  std::size_t sleepers() const;

 private:
  struct Waiter;
  mutable std::mutex mu_;
  TimePoint now_{};
  std::int64_t unix_start_;
  // Weak: a sleeping coroutine's frame owns its waiter, so the clock may outlive or
  // predecease the executors its sleepers run on.
  std::list<std::weak_ptr<Waiter>> waiters_;
};

// What a periodic tick does after it fell behind (its deadline passed before the ticker
// was back to wait for it).
enum class MissedTicks {
  // Stay on the grid of deadlines while less than a period behind; further behind, the
  // next deadline is one period after the late tick. Missed deadlines are not replayed.
  Skip,
  // Every missed deadline is replayed at once, one tick each, until the ticks are back on
  // their grid: a forwarder that measures its work per tick sees every tick it was owed.
  CatchUp,
  // The next deadline is one full period after the late tick, however little it was late:
  // a rate limit that never fires two ticks closer than a period.
  Delay,
};

// A periodic tick: the first tick() completes after `first_delay`, each later one one
// `period` after the previous deadline; a late tick is followed as `missed` says.
class Interval {
 public:
  Interval(Clock& clock, Duration period, Duration first_delay = Duration::zero(),
           MissedTicks missed = MissedTicks::Skip);
  boost::asio::awaitable<void> tick();

 private:
  Clock& clock_;
  Duration period_;
  MissedTicks missed_;
  TimePoint next_;
};

// For operations without a value: true when `op` finished first. Cancelling the whole race
// throws operation_aborted, as cancelling a sleep does.
boost::asio::awaitable<bool> with_timeout(Clock& clock, Duration limit, boost::asio::awaitable<void> op);

// The result of `op`, or none when `limit` passes first (the operation is cancelled).
// The race itself is the one compiled overload above, so that each result type adds
// only a small forwarding coroutine rather than a race of its own.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(Clock& clock, Duration limit,
                                                      boost::asio::awaitable<T> op) {
  // No captures: the frame of a capturing lambda coroutine would outlive its closure.
  auto into = [](std::optional<T>& out, boost::asio::awaitable<T> o) -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(o));
  };
  std::optional<T> out;
  const bool in_time = co_await with_timeout(clock, limit, into(out, std::move(op)));
  // An operation that swallows its cancellation still yields a value; it came too late.
  if (!in_time) out.reset();
  co_return out;
}

}  // namespace qb
