// A wake-up signal for coroutines on one strand: waiters re-check their condition after
// each wake, so a notify with nobody waiting is harmless. Owned and used on one strand.
#pragma once

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/src/runtime.h"

namespace qb::p2p {

class Notify {
 public:
  explicit Notify(asio::any_io_executor ex) : timer_(ex) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  // Completes on the next notify_all (or cancellation of the awaiting coroutine).
  Task<void> wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void notify_all() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace qb::p2p
