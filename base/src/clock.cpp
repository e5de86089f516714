/*
 * Supplies time to coroutines from the system or from a clock moved by hand, and builds periodic
 * ticks and timeouts on either one. The waits rest on wait_until, which yields true once the
 * deadline is reached and false when the wait is cancelled; sleep_until turns that false into an
 * exception. On the manual clock a waiting coroutine registers itself in a list under the mutex,
 * and advance moves the time and wakes those that are due.
 */
#include "base/src/clock.h"

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace qb {

namespace asio = boost::asio;

Clock& Clock::real() {
  static SystemClock clock;
  return clock;
}

TimePoint SystemClock::now() const { return std::chrono::steady_clock::now(); }

std::int64_t SystemClock::unix_seconds() const {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A system clock set before 1970 reads as 0 rather than as a negative time.
  return s < 0 ? 0 : s;
}

std::uint64_t SystemClock::unix_millis() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

asio::awaitable<void> Clock::sleep_until(TimePoint deadline) {
  const bool came = co_await wait_until(deadline);
  if (!came) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<bool> SystemClock::wait_until(TimePoint deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The timer reports an error only when its wait was cancelled; a deadline already past completes
  // normally.
  co_return !ec;
}

// A sleeper is woken through a one-slot channel: a wake-up sent before the sleeper starts
// waiting stays buffered, so no wake-up is lost across threads.
struct ManualClock::Waiter {
  TimePoint deadline;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  Waiter(asio::any_io_executor ex, TimePoint d) : deadline(d), wake(ex, 1) {}
};

ManualClock::ManualClock(std::int64_t unix_start) : unix_start_(unix_start) {}

TimePoint ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::int64_t ManualClock::unix_seconds() const {
  std::lock_guard lock(mu_);
  return unix_start_ + std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
}

std::uint64_t ManualClock::unix_millis() const {
  std::lock_guard lock(mu_);
  // Milliseconds are added after scaling the start, so fractions of a second survive: a start of
  // 100 with 2500 ms on the clock gives 102500 here and 102 from unix_seconds.
  auto ms = unix_start_ * 1000 +
            std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  // The list holds weak references, so an entry whose sleeper is gone may linger and is not
  // counted.
  return static_cast<std::size_t>(
      std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w.expired(); }));
}

asio::awaitable<bool> ManualClock::wait_until(TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    // The check and the registration share one lock, so advance cannot pass the deadline between
    // them and miss this sleeper.
    if (now_ >= deadline) co_return true;
    w = std::make_shared<Waiter>(ex, deadline);
    waiters_.push_back(w);
  }
  boost::system::error_code ec;
  co_await w->wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  {
    std::lock_guard lock(mu_);
    // After a wake-up advance has already taken the entry out; a cancelled wait must remove its
    // own. Expired entries are swept along the way.
    waiters_.remove_if([&](const std::weak_ptr<Waiter>& x) { return x.lock() == w || x.expired(); });
  }
  co_return !ec;
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  std::vector<std::shared_ptr<Waiter>> due;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    auto w = it->lock();
    if (!w) {
      it = waiters_.erase(it);
    } else if (w->deadline <= now_) {
      // The strong reference keeps the waiter alive until its wake-up is sent, even if its
      // coroutine ends meanwhile.
      due.push_back(std::move(w));
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
  // Wake in deadline order, as real timers would fire.
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
  for (auto& w : due) w->wake.try_send(boost::system::error_code{});
}

Interval::Interval(Clock& clock, Duration period, Duration first_delay, MissedTicks missed)
    : clock_(clock), period_(period), missed_(missed), next_(clock.now() + first_delay) {}

asio::awaitable<void> Interval::tick() {
  // The deadline is absolute, so work done between ticks does not lengthen the period. A cancelled
  // sleep throws here and leaves next_ unchanged.
  co_await clock_.sleep_until(next_);
  const auto now = clock_.now();
  const bool late = now > next_;
  switch (missed_) {
    case MissedTicks::Skip:
      next_ += period_;
      // With a period of 10 and a tick due at 100, waking at 105 keeps the next at 110; waking at
      // 125 finds 110 already past and moves it to 135.
      if (next_ < now) next_ = now + period_;
      break;
    case MissedTicks::CatchUp:
      // Overdue ticks follow at once: due at 100 and woken at 125, the next deadlines are 110 and
      // 120, then 130.
      next_ += period_;
      break;
    case MissedTicks::Delay:
      // A late tick restarts the spacing from now: due at 100 and woken at 105, the next is 115.
      next_ = late ? now + period_ : next_ + period_;
      break;
  }
}

asio::awaitable<bool> with_timeout(Clock& clock, Duration limit, asio::awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever side wins, the other is cancelled; index 0 is the operation, index 1 the timer.
  auto r = co_await (std::move(op) || clock.wait_for(limit));
  // The race cancels its timer only when the operation won, and then the timer's result is
  // not the one returned; a cancelled timer here means the race itself was cancelled.
  if (r.index() == 1 && !std::get<1>(r)) throw boost::system::system_error(asio::error::operation_aborted);
  co_return r.index() == 0;
}

}  // namespace qb
