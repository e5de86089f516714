// Helpers for coroutine tests: gtest's ASSERT_* cannot return from a coroutine.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <functional>

#include "base/src/runtime.h"

#define CO_ASSERT_TRUE(cond)                     \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

namespace qb::p2p::testing {

// Runs `body` on a strand of a private io_context until everything it started is done.
inline void run(std::function<Task<void>(asio::any_io_executor)> body) {
  asio::io_context io;
  auto ex = asio::make_strand(io);
  bool done = false;
  std::exception_ptr err;
  asio::co_spawn(ex, body(ex), [&](std::exception_ptr e) {
    err = e;
    done = true;
  });
  io.run();
  if (err) std::rethrow_exception(err);
  EXPECT_TRUE(done);
}

}  // namespace qb::p2p::testing
