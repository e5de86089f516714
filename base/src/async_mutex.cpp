#include "base/src/async_mutex.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qb {

// A waiter is handed the lock through a one-slot channel, so a hand-over made before the
// waiter starts listening stays buffered and is not lost across threads.
struct AsyncMutex::Waiter {
  explicit Waiter(asio::any_io_executor ex) : wake(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool granted = false;  // guarded by the mutex's mu_
};

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard l(mu_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    w = std::make_shared<Waiter>(ex);
    waiters_.push_back(w);
  }
  boost::system::error_code ec;
  co_await w->wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    bool pass_on = false;
    {
      std::lock_guard l(mu_);
      if (w->granted) {
        pass_on = true;  // handed over while the wait was being cancelled
      } else {
        std::erase(waiters_, w);
      }
    }
    if (pass_on) unlock();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard l(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard l(mu_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // The lock passes straight to the first waiter and stays taken meanwhile.
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  w->granted = true;
  w->wake.try_send(boost::system::error_code{});
}

}  // namespace qb
