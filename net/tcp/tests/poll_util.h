// Waiting helpers shared by the swarm tests over real sockets.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>

#include "base/src/runtime.h"

namespace qb::net::testing {

// Polls `cond`, draining every node's events first, until it holds; false after `tries`
// polls `step` apart.
template <class Nodes>
Task<bool> eventually(Nodes& nodes, std::function<bool()> cond, int tries, std::chrono::milliseconds step) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < tries; ++i) {
    for (auto& n : nodes) n->drain();
    if (cond()) co_return true;
    t.expires_after(step);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return false;
}

}  // namespace qb::net::testing
